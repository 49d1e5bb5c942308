// The simulated boot loader itself: it must miss no violation, and its
// command line must refuse what it cannot use.

#include "recordedengine.h"

#include <QProcess>
#include <QtTest>

class BootsimTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Bytes that never got their terminator are a violation, whether the
    // line is closed by the simulator's hang-up or it simply stops.
    void leftoverBytesAreAViolation_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("hangUp");
        QTest::addColumn<bool>("violation");
        const QByteArray garbage = QByteArray::fromHex("8f00ff13377a7a0aa5") + QByteArray(300, 'x');
        QTest::newRow("garbage, then stop") << garbage << false << true;
        QTest::newRow("garbage, then hang-up") << garbage << true << true;
        QTest::newRow("half a frame, then stop") << Protocol::connectFrame().toBase64().left(6) << false << true;
        QTest::newRow("a whole frame, then stop") << Protocol::wireForm(Protocol::connectFrame().toBase64()) << false << false;
    }
    void leftoverBytesAreAViolation()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, hangUp);
        QFETCH(bool, violation);
        auto device = openDevice();
        QVERIFY(device);
        QSerialPort port(device->portPath());
        QVERIFY(port.open(QIODevice::ReadWrite));
        port.write(bytes);
        QVERIFY(port.waitForBytesWritten(1000));
        QTRY_COMPARE(device->bytesReceived(), qint64(bytes.size()));
        if (hangUp)
            device->hangUp();
        else
            device->endOfLine();
        const QStringList violations = device->violations();
        QCOMPARE(std::any_of(violations.begin(), violations.end(),
                             [](const QString &v) { return v.contains(QLatin1String("without a terminator")); }),
                 violation);
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("help") << QStringList {QStringLiteral("--help")} << 0;
        QTest::newRow("baud not a number") << QStringList {QStringLiteral("--baud"), QStringLiteral("fast")} << 2;
        QTest::newRow("negative baud") << QStringList {QStringLiteral("--baud"), QStringLiteral("-5")} << 2;
        QTest::newRow("chunk 0") << QStringList {QStringLiteral("--chunk"), QStringLiteral("0")} << 2;
        QTest::newRow("chunk too large") << QStringList {QStringLiteral("--chunk"), QStringLiteral("65536")} << 2;
        QTest::newRow("unknown fault") << QStringList {QStringLiteral("--fault"), QStringLiteral("melt@data")} << 2;
        QTest::newRow("unknown reboot answer") << QStringList {QStringLiteral("--reboot-answer"), QStringLiteral("maybe")} << 2;
        QTest::newRow("unknown option") << QStringList {QStringLiteral("--turbo")} << 2;
        QTest::newRow("stray argument") << QStringList {QStringLiteral("now")} << 2;
    }
    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QProcess bootsim;
        bootsim.start(QStringLiteral(BOOTSIM_PATH), arguments);
        QVERIFY(bootsim.waitForFinished(10000));
        QCOMPARE(bootsim.exitStatus(), QProcess::NormalExit);
        QCOMPARE(bootsim.exitCode(), exitCode);
        const QByteArray out = bootsim.readAllStandardOutput();
        if (exitCode == 0) {
            // Every option with a value shows its default.
            for (const char *option : {"--chunk", "--baud", "--reboot-answer", "--fault", "--link", "--stale-answer", "--once"}) {
                const int at = out.indexOf(option);
                QVERIFY2(at >= 0, option);
                QVERIFY2(out.indexOf("default", at) >= 0, option);
            }
        } else {
            QCOMPARE(out, QByteArray()); // no port was opened, so none printed
        }
    }
};

QTEST_GUILESS_MAIN(BootsimTest)
#include "tst_bootsim.moc"
