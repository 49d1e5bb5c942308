// What the line itself can do to an update: frames larger than the driver's
// queue, answers left over from an earlier run, frames that need longer than
// the request timeout to cross the line, and a line that goes dead.

#include "recordedengine.h"
#include "testimage.h"

#include <QSerialPort>
#include <QtTest>

using Sim = BootloaderSimulator;

namespace {

QString updated(const QString &port)
{
    return QStringLiteral("success: Device on port: ") + port + QStringLiteral(" successfully updated.");
}

} // namespace

class LineFaultsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Unpaced, a frame of a large chunk fills the tty's queue at once; the
    // rest must follow as the line drains, never end the attempt. Several
    // transfers, since the driver takes a different share each time.
    void bigFramesOnAnUnpacedLine_data()
    {
        QTest::addColumn<int>("chunk");
        QTest::newRow("16384") << 16384;
        QTest::newRow("65535") << 65535;
    }
    void bigFramesOnAnUnpacedLine()
    {
        QFETCH(int, chunk);
        const QByteArray image = testImage(300000);
        for (int run = 0; run < 4; ++run) {
            auto device = openDevice(quint16(chunk), Sim::RebootAnswer::Ok);
            QVERIFY(device);
            RecordedEngine engine;
            engine.update(image, {device->portPath()});
            QCOMPARE(engine.recorder.all().last(), updated(device->portPath()));
            QCOMPARE(device->image(), image);
            QCOMPARE(device->violations(), QStringList());
        }
    }

    // A device still answering a run that was killed leaves its answer in
    // the line; the next run must not take it for the handshake's answer.
    void answerQueuedBeforeTheOpenIsDiscarded()
    {
        auto device = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(device);
        device->sendStaleAnswer();
        QTRY_VERIFY(device->bytesSent() > 0);

        const QByteArray image = testImage(5000);
        RecordedEngine engine;
        engine.update(image, {device->portPath()});
        QCOMPARE(engine.recorder.of(QStringLiteral("intermediate")).count(QStringLiteral("Update failed.")), 0);
        QCOMPARE(engine.recorder.all().last(), updated(device->portPath()));
        QCOMPARE(device->image(), image);
    }

    // The device's time to answer starts when the frame has crossed the
    // line. Here a frame needs about 0.45 s of a 460800 baud line against a
    // request timeout of 0.2 s, as 64 KiB frames do against the program's
    // one second.
    void frameLongerOnTheLineThanTheTimeout()
    {
        auto device = openDevice(16384, Sim::RebootAnswer::Ok);
        QVERIFY(device);
        device->setBaudRate(460800);
        const QByteArray image = testImage(20000);
        RecordedEngine engine(200);
        engine.update(image, {device->portPath()});
        QCOMPARE(engine.recorder.all().last(), updated(device->portPath()));
        QCOMPARE(device->image(), image);
        QCOMPARE(device->dataFrameSizes(), (QList<int> {16384, 20000 - 16384}));
    }

    // A line that goes dead mid-transfer must not be read again and again:
    // a handful of texts, then the attempt ends at the timer as before.
    void hangUpStopsReading()
    {
        auto dying = openDevice(256);
        QVERIFY(dying);
        dying->addFault(plannedFault(Sim::FaultKind::HangUp, Sim::Phase::Data, 2));
        const QString port = dying->portPath();
        RecordedEngine engine;
        engine.update(testImage(3000), {port});

        // On a pty: the open's NoError, four refused modem-line ioctls, and
        // the failed read.
        QVERIFY2(engine.recorder.of(QStringLiteral("intermediate")).size() <= 8,
                 qPrintable(engine.recorder.of(QStringLiteral("intermediate")).mid(0, 8).join(QLatin1Char('\n'))));
        const QStringList all = engine.recorder.all();
        QCOMPARE(all.mid(all.size() - 2),
                 (QStringList {QStringLiteral("info: Operation timeout for port: ") + port + QLatin1Char('.'),
                               QStringLiteral("error: Cannot find device to flash.")}));
        QVERIFY(engine.engine.session().isQuiet());
    }

    // Which port errors mean the line is gone. Whether a dead line reads as a
    // resource error or a read error depends on the errno a read of nothing
    // leaves behind, so each is tried here directly.
    void errorsThatEndReading_data()
    {
        QTest::addColumn<QSerialPort::SerialPortError>("error");
        QTest::addColumn<bool>("closes");
        QTest::newRow("resource") << QSerialPort::ResourceError << true;
        QTest::newRow("read") << QSerialPort::ReadError << true;
        QTest::newRow("write") << QSerialPort::WriteError << true;
        QTest::newRow("no error") << QSerialPort::NoError << false;
        QTest::newRow("unsupported ioctl") << QSerialPort::UnsupportedOperationError << false;
    }
    void errorsThatEndReading()
    {
        QFETCH(QSerialPort::SerialPortError, error);
        QFETCH(bool, closes);
        PtyPair line;
        QVERIFY(line.open());
        UpdateSession session;
        auto *port = session.findChild<QSerialPort *>();
        QVERIFY(port);
        port->setPortName(line.slavePath());
        QVERIFY(port->open(QIODevice::ReadWrite));
        emit port->errorOccurred(error);
        QCOMPARE(port->isOpen(), !closes);
    }

    // The program itself waits a full second for every answer.
    void programKeepsOneSecond()
    {
        Communication probe;
        QCOMPARE(Communication::defaultRequestTimeoutMs, 1000);
        QCOMPARE(probe.requestTimeout(), 1000);
    }
};

QTEST_GUILESS_MAIN(LineFaultsTest)
#include "tst_linefaults.moc"
