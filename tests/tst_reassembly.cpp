// Reassembly through a real QSerialPort on a pseudo-terminal: the test plays
// the device by hand on the master side, one write per read.

#include "engineprobe.h"
#include "ptypair.h"

#include <QSignalSpy>
#include <QtTest>

class ReassemblyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answerRecognisedAtTheRightRead_data()
    {
        QTest::addColumn<QList<QByteArray>>("reads");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray reboot("\x06\x0C\x06\x00", 4);
        QTest::newRow("one read") << QList<QByteArray> {"BgwGAA==*\r\n"} << reboot;
        QTest::newRow("two reads") << QList<QByteArray> {"BgwG", "AA==*\r\n"} << reboot;
        QTest::newRow("line feed alone") << QList<QByteArray> {"BgwGAA==*\r", "\n"} << reboot;
        QTest::newRow("only the trailer") << QList<QByteArray> {"*\r\n"} << QByteArray();
        QTest::newRow("line feed inside the text") << QList<QByteArray> {"Bgw\nGAA==*\r\n"} << reboot;
        QTest::newRow("two answers in one read")
                << QList<QByteArray> {"BgwGAA==*\r\nBAgEAA==*\r\n"}
                << QByteArray::fromBase64("BgwGAA==BAgEAA==");
    }
    void answerRecognisedAtTheRightRead()
    {
        QFETCH(QList<QByteArray>, reads);
        QFETCH(QByteArray, expected);

        PtyPair device;
        QVERIFY(device.open());
        EngineProbe engine;
        engine.port.setPortName(device.slavePath());
        QVERIFY(engine.port.open(QIODevice::ReadWrite));
        // lastCommand is still -1: every complete answer is rejected without a
        // check, so response keeps what reassembly decoded.
        QSignalSpy rejected(&engine, &Communication::sendIntermediatetError);

        QByteArray pending;
        for (int i = 0; i < reads.size(); ++i) {
            QVERIFY(device.writeAll(reads[i]));
            pending += reads[i];
            if (i + 1 < reads.size()) {
                QTRY_COMPARE(engine.rxBuffer, pending);
                QCOMPARE(rejected.count(), 0);
            }
        }
        QTRY_COMPARE(rejected.count(), 1);
        QCOMPARE(engine.response, expected);
        QVERIFY(engine.rxBuffer.isEmpty());
        if (expected.size() > 4)
            QCOMPARE(engine.response.size(), 9);
    }
};

QTEST_GUILESS_MAIN(ReassemblyTest)
#include "tst_reassembly.moc"
