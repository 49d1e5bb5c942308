#pragma once

// How long a boot loader took to answer, apart from the line's own time:
// the arithmetic behind the records' answer_ms_median and answer_ms_p95,
// free of clocks and ports so that a table can hold it to account.

#include <QVector>
#include <QtGlobal>

namespace AnswerTiming {

// Time on the line of `bytes` at `baud`, 8N1 (ten bits a byte); 0 when the
// rate is unknown (a line made in process).
qint64 lineTimeNs(qint64 bytes, qint32 baud);

// Bytes an answer of `answerBytes` takes on the line: its Base64 text, "*"
// and the two bytes after it.
qint64 answerWireBytes(int answerBytes);

// From the command's last byte on the line to the answer's last, both
// frames' own line time taken out: `writtenNs` is when the command of
// `commandWireBytes` was handed to the line, `answeredNs` when the answer of
// `answerBytes` was complete. Microseconds, never below 0.
qint32 answerMicroseconds(qint64 writtenNs, qint64 commandWireBytes, qint64 answeredNs, int answerBytes,
                          qint32 baud);

struct Summary
{
    double medianMs = -1; // -1 without answers
    double p95Ms = -1;
};

// The median (the mean of the middle two for an even count) and the 95th
// percentile (nearest rank) of answer times in microseconds, in any order.
Summary summarize(QVector<qint32> microseconds);

} // namespace AnswerTiming
