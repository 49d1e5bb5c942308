#pragma once

#include "linepair.h"
#include "protocol.h"
#include "updateevents.h"

#include <QtTest>

// The far end of a line inside the test's process, played by the test by
// hand: it takes the updater's frames one at a time and writes whatever bytes
// the case needs. The near end is what the session under test talks to.
// What a session is told about a line that has no system port behind it.
inline PortFacts lineFacts(const QString &name)
{
    PortFacts facts;
    facts.port = name;
    return facts;
}

class ScriptedDevice
{
public:
    QIODevice *hostEnd() { return line.hostEnd(); }

    // The next whole frame the updater wrote, decoded; empty if none came.
    QByteArray nextFrame(int timeoutMs = 5000)
    {
        int end = -1;
        (void)QTest::qWaitFor([&] {
            received += line.deviceEnd()->readAll();
            end = received.indexOf("*\n");
            return end >= 0;
        }, timeoutMs);
        if (end < 0)
            return QByteArray();
        QByteArray text = received.left(end);
        received.remove(0, end + 2);
        return QByteArray::fromBase64(text.replace('\n', QByteArray()));
    }

    // Bytes exactly as given, in one write.
    void write(const QByteArray &bytes) { line.deviceEnd()->write(bytes); }
    // An answer frame in the device's wire form.
    void answer(QByteArray frame)
    {
        Protocol::sealFrame(frame);
        write(frame.toBase64() + "*\r\n");
    }
    void answerShort(quint8 code, quint8 status = 0)
    {
        QByteArray frame(Protocol::shortAnswerSize, '\0');
        frame[2] = char(code);
        frame[3] = char(status);
        answer(frame);
    }
    void answerConnect(quint16 chunk)
    {
        QByteArray frame(Protocol::connectAnswerSize, '\0');
        qToLittleEndian<quint32>(deviceIdentityValue, frame.data() + 4);
        qToLittleEndian<quint16>(chunk, frame.data() + 8);
        answer(frame);
    }
    // Whether the near end has taken everything that was written to it.
    bool drained() { return line.hostEnd()->bytesAvailable() == 0; }

private:
    LinePair line;
    QByteArray received;
};
