// The simulated boot loader itself: it must miss no violation, and its
// command line must refuse what it cannot use.

#include "recordedengine.h"
#include "testimage.h"
#include "updatesession.h"

#include <QProcess>
#include <unistd.h>
#include <sys/stat.h>
#include <cstring>
#include <cerrno>
#include <csignal>
#include <QtTest>

// The first test talks to a simulator object in its own process; the others start the bootsim
// program and judge it from outside, by its exit code, its output and the links it makes.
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
        // The counterpart to the rows above: wireForm() adds the ending, so nothing is left over
        // when the line stops.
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
        // The simulator must have read all the bytes before the line ends, or it might miss the
        // leftover. It lives in this process, so the wait also runs the event loop it reads in.
        QTRY_COMPARE(device->bytesReceived(), qint64(bytes.size()));
        if (hangUp)
            device->hangUp();
        else
            device->endOfLine();
        const QStringList violations = device->violations();
        // Garbage may bring other violations too; just the one about the terminator is judged.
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
        // One more than the 65535 that the 16-bit chunk field of a connect answer can carry.
        QTest::newRow("chunk too large") << QStringList {QStringLiteral("--chunk"), QStringLiteral("65536")} << 2;
        QTest::newRow("unknown fault") << QStringList {QStringLiteral("--fault"), QStringLiteral("melt@data")} << 2;
        QTest::newRow("unknown reboot answer") << QStringList {QStringLiteral("--reboot-answer"), QStringLiteral("maybe")} << 2;
        QTest::newRow("round trip too long") << QStringList {"--round-trip", "100001"} << 2;
        QTest::newRow("round trip not a number") << QStringList {"--round-trip", "1ms"} << 2;
        QTest::newRow("unknown option") << QStringList {QStringLiteral("--turbo")} << 2;
        QTest::newRow("stray argument") << QStringList {QStringLiteral("now")} << 2;
        QTest::newRow("re-enumeration without a link") << QStringList {"--reenumerate", "100"} << 2;
        // A link is given here and in the next row, so that its absence cannot be the reason for
        // the refusal.
        QTest::newRow("re-enumeration with --once") << QStringList {"--reenumerate", "100", "--link", "x", "--once"} << 2;
        QTest::newRow("re-enumeration in negative time") << QStringList {"--reenumerate", "-1", "--link", "x"} << 2;
    }
    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QProcess bootsim;
        bootsim.start(QStringLiteral(BOOTSIM_PATH), arguments);
        // A row accepted by mistake would leave the program serving its port; the wait then runs
        // out and fails the test.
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

    // A USB board restarting: after the reboot command its boot loader's
    // port hangs up and its link goes; its application comes back on a new
    // port, the link leads there, and it never answers.
    void reenumeratesAfterItsReboot()
    {
        // Declared before the process and so destroyed after it: the folder outlives the program
        // that keeps a link in it.
        QTemporaryDir folder;
        const QString link = folder.filePath(QStringLiteral("slot"));
        QProcess bootsim;
        bootsim.start(QStringLiteral(BOOTSIM_PATH), {QStringLiteral("--link"), link, QStringLiteral("--reenumerate"), QStringLiteral("50")});
        QVERIFY(bootsim.waitForReadyRead(10000));
        const QString bootLoader = QString::fromUtf8(bootsim.readLine()).trimmed();
        QCOMPARE(QFileInfo(link).canonicalFilePath(), QFileInfo(bootLoader).canonicalFilePath());

        UpdateSession session;
        session.setImage(testImage(3000));
        QSignalSpy finished(&session, &UpdateSession::attemptFinished);
        QVERIFY(session.start(link));
        QVERIFY(finished.wait(10000));
        QVERIFY(finished.first().first().value<AttemptResult>().updated());

        QByteArray said;
        // The macro evaluates its expression more than once, so the output is gathered in `said`
        // and no read loses what an earlier one took.
        QTRY_VERIFY((said += bootsim.readAll()).contains("re-enumerated on "));
        // 17 is the length of the text searched for. The whole remainder is taken as the path, so
        // this relies on nothing else having been printed after it yet.
        const QString application = QString::fromUtf8(said.mid(said.indexOf("re-enumerated on ") + 17)).trimmed();
        QVERIFY(application != bootLoader);
        QCOMPARE(QFileInfo(link).canonicalFilePath(), QFileInfo(application).canonicalFilePath());
        // The same link now leads to the application's port. The session still has its default
        // step timeout, which the 10 s below must outlast.
        QVERIFY(session.start(link));
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.last().first().value<AttemptResult>().cause, AttemptCause::NoAnswer);

        bootsim.terminate();
        QVERIFY(bootsim.waitForFinished(10000));
        said += bootsim.readAll();
        // The one frame is the handshake of the second attempt. The newline in the pattern keeps a
        // count such as 10 from matching.
        QVERIFY2(said.contains("application frames received: 1\n"), said.constData());
        QVERIFY2(said.contains("updates completed: 1\n"), said.constData());
        QVERIFY2(said.contains("violations: none"), said.constData());
        QCOMPARE(bootsim.exitCode(), 0);
    }

    // Many devices served from one process stop at SIGINT with their
    // summary, each device letting go of the timer they share.
    void manyDevicesStopCleanly()
    {
        QProcess bootsim;
        bootsim.start(QStringLiteral(BOOTSIM_PATH), {QStringLiteral("--devices"), QStringLiteral("64")});
        QByteArray out;
        // Each device prints its port on a line of its own; waiting for 64 lines makes sure that
        // all are up before the signal.
        QTRY_VERIFY_WITH_TIMEOUT((out += bootsim.readAllStandardOutput()).count('\n') >= 64, 10000);
        ::kill(pid_t(bootsim.processId()), SIGINT);
        QVERIFY(bootsim.waitForFinished(10000));
        out += bootsim.readAllStandardOutput();
        QCOMPARE(bootsim.exitStatus(), QProcess::NormalExit);
        QVERIFY2(bootsim.exitCode() == 0, bootsim.readAllStandardError().constData());
        QVERIFY2(out.contains("bootsim: devices: 64\n"), out.constData());
        QVERIFY2(out.contains("bootsim: violations: none\n"), out.constData());
    }

    // A --link whose name is not UTF-8 is made under that very name, and
    // removed at the end.
    void linkUnderANameThatIsNotUtf8()
    {
        QTemporaryDir folder;
        // The bytes 0xff and 0xfe occur in no valid UTF-8 text, so a name decoded as UTF-8 on the
        // way would come out changed.
        const QByteArray link = QFile::encodeName(folder.path()) + "/slot-\xff\xfe";
        // Runs also when a check fails half-way; after a full run the link is already gone and the
        // call changes nothing.
        const auto cleanUp = qScopeGuard([&link] { ::unlink(link.constData()); });
        // QProcess would pass the name through the locale's encoding: the
        // shell reads its bytes from a file.
        const QString nameFile = folder.filePath(QStringLiteral("name"));
        {
            // The enclosing braces close the file, which flushes it, before the shell reads it.
            QFile file(nameFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(link);
        }
        QProcess bootsim;
        // The arguments after the script become its $0 and $1. The exec replaces the shell, so
        // processId() is the simulator's own and the SIGINT below reaches it. The quotes keep the
        // name one argument whatever bytes it holds.
        bootsim.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec \"$0\" --link \"$(cat \"$1\")\""),
                                                  QStringLiteral(BOOTSIM_PATH), nameFile});
        QVERIFY(bootsim.waitForReadyRead(10000));
        const QByteArray port = bootsim.readLine().trimmed();
        char target[256] = {};
        const ssize_t length = ::readlink(link.constData(), target, sizeof target - 1);
        QVERIFY2(length > 0, std::strerror(errno));
        QCOMPARE(QByteArray(target, int(length)), port);
        ::kill(pid_t(bootsim.processId()), SIGINT);
        QVERIFY(bootsim.waitForFinished(10000));
        QVERIFY2(bootsim.exitCode() == 0, bootsim.readAllStandardError().constData());
        struct stat gone {};
        // lstat() looks at the link itself. stat() would also fail on a link left behind with its
        // port gone, and could not tell that from a removed one.
        QCOMPARE(::lstat(link.constData(), &gone), -1);
    }
};

QTEST_GUILESS_MAIN(BootsimTest)
#include "tst_bootsim.moc"
