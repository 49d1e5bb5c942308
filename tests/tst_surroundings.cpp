// naviro2flash in the surroundings a user meets on the first day: a paused
// terminal, a record pipe that nobody reads, standard streams that are closed,
// an image name that is a pipe or a device. Each run updates a simulated
// device in the test's own process mid-transfer, and only a person's stop
// may end it early.

#include "flashprocess.h"
#include "recordedengine.h"
#include "testimage.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using Sim = BootloaderSimulator;

class SurroundingsTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QString writeImage(const QByteArray &bytes)
    {
        const QString path = dir.filePath(QStringLiteral("image.bin"));
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
        return path;
    }

    // naviro2flash started by a shell, so that the case can shape its
    // standard streams; `redirections` is shell syntax.
    void startThroughShell(FlashProcess &flash, const QStringList &arguments, const QString &redirections)
    {
        flash.process.setProgram(QStringLiteral("/bin/sh"));
        flash.process.setArguments(QStringList {QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$@\" ") + redirections,
                                                QStringLiteral(NAVIRO2FLASH_PATH)}
                                   + arguments);
        flash.process.start();
    }

    static QList<QJsonObject> recordsIn(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return FlashProcess::jsonLines(file.readAll());
    }

private Q_SLOTS:
    // A terminal paused with Ctrl-S (or a stalled reader of the pipe that
    // stdout is) stops the lines, never the device: it is updated while the
    // output stays paused. A stop is still heard at once.
    void pausedOutput_data()
    {
        QTest::addColumn<bool>("interrupt");
        QTest::newRow("paused to the end") << false;
        QTest::newRow("paused, then SIGINT") << true;
    }
    void pausedOutput()
    {
        QFETCH(bool, interrupt);
        auto device = openDevice(1024);
        QVERIFY(device);
        device->setBaudRate(460800);
        PtyPair terminal;
        QVERIFY(terminal.open());
        const int slave = ::open(QFile::encodeName(terminal.slavePath()).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(slave >= 0);
        const QByteArray image = testImage(150000);

        FlashProcess flash;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
        flash.process.setProcessEnvironment(environment);
        flash.process.setStandardOutputFile(terminal.slavePath());
        flash.process.setStandardErrorFile(terminal.slavePath());
        flash.start({QStringLiteral("--port"), device->portPath(), QStringLiteral("--image"), writeImage(image), QStringLiteral("-v")});
        QTRY_VERIFY_WITH_TIMEOUT(device->dataFrameSizes().size() >= 2, 10000);
        QCOMPARE(::tcflow(slave, TCOOFF), 0);
        terminal.readAvailable();
        if (interrupt) {
            QTRY_VERIFY_WITH_TIMEOUT(device->dataFrameSizes().size() >= 20, 10000);
            ::kill(pid_t(flash.process.processId()), SIGINT);
            const int framesAtSignal = device->dataFrameSizes().size();
            QVERIFY(flash.finish(10000));
            QCOMPARE(flash.exitCode(), 130);
            QVERIFY(device->dataFrameSizes().size() <= framesAtSignal + 1);
            QCOMPARE(device->completedSessions(), 0);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(device->completedSessions(), 1, 20000);
            QVERIFY(flash.finish(10000));
            QCOMPARE(flash.exitCode(), 0);
            QCOMPARE(device->image(), image);
        }
        ::tcflow(slave, TCOON);
        ::close(slave);
    }

    // The record file is a FIFO: without a reader nothing is opened and the
    // run says so at once; with a reader that stops reading, the device is
    // updated anyway and the run ends saying the record did not arrive.
    void recordsIntoAFifo_data()
    {
        QTest::addColumn<bool>("reader");
        QTest::newRow("nobody reads") << false;
        QTest::newRow("the reader stalls") << true;
    }
    void recordsIntoAFifo()
    {
        QFETCH(bool, reader);
        auto device = openDevice(1024);
        QVERIFY(device);
        const QString fifo = dir.filePath(reader ? QStringLiteral("stalled.fifo") : QStringLiteral("lonely.fifo"));
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        int readEnd = -1;
        int fillEnd = -1;
        if (reader) {
            // A reader that holds the pipe open and never reads, and a pipe
            // already full.
            readEnd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
            QVERIFY(readEnd >= 0);
            fillEnd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            QVERIFY(fillEnd >= 0);
            const QByteArray filler(4096, 'x');
            while (::write(fillEnd, filler.constData(), size_t(filler.size())) > 0) {
            }
        }
        FlashProcess flash;
        flash.start({QStringLiteral("--port"), device->portPath(), QStringLiteral("--image"), writeImage(testImage(5000)),
                     QStringLiteral("--record"), fifo});
        QVERIFY(flash.finish(20000));
        QCOMPARE(flash.exitCode(), 3);
        if (reader) {
            QCOMPARE(device->completedSessions(), 1);
            QVERIFY2(flash.err.contains("never reached"), flash.err.constData());
        } else {
            QCOMPARE(device->bytesReceived(), 0);
            QVERIFY2(flash.err.contains("no program is reading the pipe"), flash.err.constData());
        }
        for (int fd : {readEnd, fillEnd})
            if (fd >= 0)
                ::close(fd);
    }

    // Started with standard streams closed: the record file gets exactly its
    // record, nothing of the messages, and the update runs whole.
    void closedStandardStreams_data()
    {
        QTest::addColumn<QString>("redirections");
        QTest::addColumn<bool>("json");
        QTest::newRow("stdin closed") << QStringLiteral("<&-") << false;
        QTest::newRow("stdout closed") << QStringLiteral(">&-") << false;
        QTest::newRow("stderr closed") << QStringLiteral("2>&-") << false;
        QTest::newRow("stdout a full disk, --json") << QStringLiteral(">/dev/full") << true;
        QTest::newRow("stdout and stderr closed") << QStringLiteral(">&- 2>&-") << false;
        QTest::newRow("all three closed") << QStringLiteral("<&- >&- 2>&-") << false;
    }
    void closedStandardStreams()
    {
        QFETCH(QString, redirections);
        QFETCH(bool, json);
        // Two ports: the first is silent, so that a message is written (to
        // stderr) before the good port is reached.
        auto silent = openDevice(1024);
        auto device = openDevice(1024);
        QVERIFY(silent && device);
        silent->setSilent(true);
        const QString records = dir.filePath(QStringLiteral("closed-%1.jsonl").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
        const QByteArray image = testImage(5000);
        QStringList arguments {QStringLiteral("--port"), silent->portPath(), QStringLiteral("--port"), device->portPath(),
                               QStringLiteral("--image"), writeImage(image), QStringLiteral("--record"), records};
        if (json)
            arguments.append(QStringLiteral("--json"));
        FlashProcess flash;
        startThroughShell(flash, arguments, redirections);
        QVERIFY(flash.finish(20000));
        QCOMPARE(device->image(), image);
        QFile file(records);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        const QList<QJsonObject> lines = FlashProcess::jsonLines(written);
        QCOMPARE(written.count('\n'), 1);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        // A record that cannot reach stdout under --json is said to be lost.
        QCOMPARE(flash.exitCode(), json ? 3 : 0);
    }

    // An image named by a FIFO or a terminal is refused without opening it:
    // no wait for a writer, and no modem lines raised on the device.
    void imageThatIsNoFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << QStringLiteral("fifo");
        QTest::newRow("serial device") << QStringLiteral("device");
    }
    void imageThatIsNoFile()
    {
        QFETCH(QString, kind);
        auto device = openDevice(1024);
        QVERIFY(device);
        QString image = device->portPath();
        if (kind == QLatin1String("fifo")) {
            image = dir.filePath(QStringLiteral("image.fifo"));
            QVERIFY(::mkfifo(QFile::encodeName(image).constData(), 0600) == 0);
        }
        FlashProcess flash;
        flash.start({QStringLiteral("--port"), device->portPath(), QStringLiteral("--image"), image});
        QVERIFY(flash.finish(10000));
        QCOMPARE(flash.exitCode(), 3);
        QVERIFY2(flash.err.contains("not a regular file"), flash.err.constData());
        QCOMPARE(device->bytesReceived(), 0);
    }
};

QTEST_GUILESS_MAIN(SurroundingsTest)
#include "tst_surroundings.moc"
