// Reassembly through the line: the test plays the device by hand and writes
// the handshake's answer in pieces, one write per read.

#include "scripteddevice.h"
#include "updatesession.h"

#include <QSignalSpy>
#include <QtTest>

class ReassemblyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answerRecognisedAtTheRightRead_data()
    {
        QByteArray answer(Protocol::connectAnswerSize, '\0');
        qToLittleEndian<quint32>(deviceIdentityValue, answer.data() + 4);
        qToLittleEndian<quint16>(256, answer.data() + 8);
        Protocol::sealFrame(answer);
        const QByteArray text = answer.toBase64(); // 16 characters, no padding
        QByteArray textWithFeed = text;
        textWithFeed.insert(5, '\n');

        QTest::addColumn<QList<QByteArray>>("reads");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("one read") << QList<QByteArray> {text + "*\r\n"} << true;
        QTest::newRow("two reads") << QList<QByteArray> {text.left(6), text.mid(6) + "*\r\n"} << true;
        QTest::newRow("line feed alone") << QList<QByteArray> {text + "*\r", "\n"} << true;
        QTest::newRow("only the trailer") << QList<QByteArray> {"*\r\n"} << false;
        QTest::newRow("line feed inside the text") << QList<QByteArray> {textWithFeed + "*\r\n"} << true;
        // Both are decoded as one text of 22 bytes, which no check accepts.
        QTest::newRow("two answers in one read") << QList<QByteArray> {text + "*\r\n" + text + "*\r\n"} << false;
        // Bytes beyond a terminator hide it until a read ends three bytes after a '*'.
        QTest::newRow("terminator not at the end") << QList<QByteArray> {text + "*\r\nXY", "Z*\r\n"} << false;
    }
    void answerRecognisedAtTheRightRead()
    {
        QFETCH(QList<QByteArray>, reads);
        QFETCH(bool, accepted);

        ScriptedDevice device;
        UpdateSession session;
        session.setImage(QByteArray(10, 'x'));
        QSignalSpy accepts(&session, &UpdateSession::handshakeAccepted);
        QSignalSpy rejects(&session, &UpdateSession::answerRejected);
        QVERIFY(session.start(device.hostEnd(), lineFacts(QStringLiteral("line"))));
        QCOMPARE(int(uchar(device.nextFrame().at(2))), int(CmdConnect));

        for (int i = 0; i < reads.size(); ++i) {
            device.write(reads[i]);
            if (i + 1 < reads.size()) {
                QTRY_VERIFY(device.drained());
                QCOMPARE(accepts.count() + rejects.count(), 0);
            }
        }
        QTRY_COMPARE(accepts.count() + rejects.count(), 1);
        QCOMPARE(accepts.count(), accepted ? 1 : 0);
        session.stop();
    }
};

QTEST_GUILESS_MAIN(ReassemblyTest)
#include "tst_reassembly.moc"
