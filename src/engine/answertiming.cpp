/*
 * Takes the two frames' line time out of the span between a command and its answer, and reduces
 * many such times to a median and a 95th percentile in milliseconds.
 */
#include "answertiming.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace AnswerTiming {

qint64 lineTimeNs(qint64 bytes, qint32 baud)
{
    return baud > 0 ? bytes * 10 * 1000000000LL / baud : 0;
}

qint64 answerWireBytes(int answerBytes)
{
    // Base64 works in groups of three, so the count is rounded up: 4 bytes make 8 characters, 11
    // with the three extra bytes.
    return qint64(answerBytes + 2) / 3 * 4 + 3;
}

qint32 answerMicroseconds(qint64 writtenNs, qint64 commandWireBytes, qint64 answeredNs, int answerBytes,
                          qint32 baud)
{
    const qint64 commandOnLineNs = writtenNs + lineTimeNs(commandWireBytes, baud);
    const qint64 took = answeredNs - commandOnLineNs - lineTimeNs(answerWireBytes(answerBytes), baud);
    return qint32(std::clamp<qint64>(took / 1000, 0, std::numeric_limits<qint32>::max()));
}

Summary summarize(QVector<qint32> microseconds)
{
    Summary summary;
    if (microseconds.isEmpty())
        return summary;
    std::sort(microseconds.begin(), microseconds.end());
    const int count = microseconds.size();
    const auto ms = [&](int index) { return double(microseconds.at(qBound(0, index, count - 1))) / 1000.0; };
    summary.medianMs = count % 2 ? ms(count / 2) : (ms(count / 2 - 1) + ms(count / 2)) / 2.0;
    // The rank becomes an index: 10 answers give ceil(9.5) - 1 = 9, the largest.
    summary.p95Ms = ms(int(std::ceil(0.95 * count)) - 1);
    return summary;
}

} // namespace AnswerTiming
