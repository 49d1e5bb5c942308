// naviro2flash --watch: slots are symbolic links that the test makes and
// removes, as a hub's /dev/serial/by-path entries come and go; the devices
// behind them are simulated boot loaders in this process.

#include "flashprocess.h"
#include "recordedengine.h"
#include "terminalscreen.h"
#include "testimage.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <pwd.h>
#include <fcntl.h>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>

using Sim = BootloaderSimulator;

// The programs under test are built as this test is (UBSan goes with ASan).
#if defined(__SANITIZE_ADDRESS__)
#define UPDATER_UNDER_SANITIZERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UPDATER_UNDER_SANITIZERS 1
#endif
#endif

// A station in its own process, its output collected as it comes.
struct RunningStation
{
    FlashProcess flash;

    void start(const QStringList &arguments)
    {
        collect();
        flash.start(arguments);
    }
    // naviro2flash started by `program` (which runs it with `arguments`).
    void startThrough(const QString &program, const QStringList &arguments)
    {
        collect();
        flash.process.start(program, arguments);
    }
    void collect()
    {
        QObject::connect(&flash.process, &QProcess::readyReadStandardOutput, &flash.process,
                         [this] { flash.out += flash.process.readAllStandardOutput(); });
        QObject::connect(&flash.process, &QProcess::readyReadStandardError, &flash.process,
                         [this] { flash.err += flash.process.readAllStandardError(); });
    }
    void signal(int signalNumber) { ::kill(pid_t(flash.process.processId()), signalNumber); }
    bool said(const QByteArray &text) const { return flash.out.contains(text) || flash.err.contains(text); }
};

class StationTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString image;
    const QByteArray imageBytes = testImage(6000);

    static QList<QJsonObject> recordsIn(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? FlashProcess::jsonLines(file.readAll()) : QList<QJsonObject>();
    }
    QString path(const QString &name) const { return dir.filePath(name); }
    // A slot's link goes with its board: a link left to a closed
    // pseudo-terminal would lead, once the system gives its number to
    // another program's terminal (another test's board), to a board that
    // this test's station never made, and it would flash it.
    static bool plug(const Sim &device, const QString &slot)
    {
        if (!QFile::link(device.portPath(), slot))
            return false;
        const QString target = device.portPath();
        QObject::connect(&device, &Sim::closing, [slot, target] {
            if (QFileInfo(slot).symLinkTarget() == target)
                QFile::remove(slot);
        });
        return true;
    }
    static bool unplug(const QString &slot) { return QFile::remove(slot); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // The stations' slot locks, in the test's own folder.
        qputenv("NAVIRO2FLASH_LOCK_DIR", QFile::encodeName(path(QStringLiteral("locks"))));
        // What the stations keep of their slots across their restarts.
        qunsetenv("STATE_DIRECTORY");
        qputenv("XDG_STATE_HOME", QFile::encodeName(path(QStringLiteral("state"))));
        image = path(QStringLiteral("image.bin"));
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(imageBytes);
    }

    // The window and the console are two front ends of one station: from
    // one station file, the same boards give the same records, and each
    // stops on SIGTERM with status 0.
    void sameRecordsFromWindowAndConsole()
    {
        QList<QMap<QString, QJsonObject>> runs;
        for (const bool window : {false, true}) {
            const QString tag = window ? QStringLiteral("window") : QStringLiteral("console");
            const QString slotA = path(QStringLiteral("same-%1-a").arg(tag)), slotB = path(QStringLiteral("same-%1-b").arg(tag));
            const QString records = path(QStringLiteral("same-%1.jsonl").arg(tag));
            const QString table = path(QStringLiteral("same-%1-table.json").arg(tag));
            const QString config = path(QStringLiteral("same-%1.conf").arg(tag));
            QFile file(config);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QStringLiteral("station = line 9\nimage = %1\nrecord = %2\nslot = A=%3\nslot = B=%4\n")
                               .arg(image, records, slotA, slotB).toUtf8());
            file.close();
            RunningStation station;
            const QStringList common {QStringLiteral("--config"), config, QStringLiteral("--state"), table};
            station.startThrough(window ? QStringLiteral(NAVIRO2STATION_PATH) : QStringLiteral(NAVIRO2FLASH_PATH),
                                 window ? common : QStringList {QStringLiteral("--watch")} + common);
            QVERIFY(station.flash.process.waitForStarted());
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(table), 10000); // published from the start
            auto good = openDevice(1024, Sim::RebootAnswer::Ok);
            auto silent = openDevice();
            QVERIFY(good && silent);
            silent->setSilent(true);
            QVERIFY(plug(*good, slotA) && plug(*silent, slotB));
            QTRY_COMPARE_WITH_TIMEOUT(recordsIn(records).size(), 2, 15000);
            station.signal(SIGTERM);
            QVERIFY(station.flash.finish(15000));
            QVERIFY2(station.flash.exitCode() == 0, station.flash.err.constData());
            QVERIFY(!QFile::exists(table)); // withdrawn at the stop
            QMap<QString, QJsonObject> bySlot;
            for (QJsonObject record : recordsIn(records)) {
                // What differs by nature: the time, the port's own path, the
                // timing of the answers.
                for (const char *key : {"started", "record_id", "previous_sha256", "port", "location", "seconds",
                                        "answer_ms_median", "answer_ms_p95"})
                    record.remove(QLatin1String(key));
                bySlot.insert(record.value(QLatin1String("slot")).toString(), record);
            }
            runs.append(bySlot);
        }
        QCOMPARE(runs.at(0).value(QStringLiteral("A")).value(QLatin1String("result")).toString(), QStringLiteral("updated"));
        QCOMPARE(runs.at(0).value(QStringLiteral("B")).value(QLatin1String("result")).toString(), QStringLiteral("no-device"));
        QCOMPARE(runs.at(0).value(QStringLiteral("A")).value(QLatin1String("station")).toString(), QStringLiteral("line 9"));
        QCOMPARE(runs.at(1), runs.at(0));
    }

    // Ten boards, one after the other into one slot: each is taken out a
    // while after its update and the next is plugged in a second later. Ten
    // updates, ten records, one handshake each.
    void chainOfBoardsInOneSlot()
    {
        const QString slot = path(QStringLiteral("chain-slot"));
        const QString records = path(QStringLiteral("chain.jsonl"));
        RunningStation station;
        // A window of 0.3 s instead of 5 keeps the test short; the rule is the same.
        station.start({QStringLiteral("--watch"), QStringLiteral("--port"), QStringLiteral("A=") + slot, QStringLiteral("--image"),
                       image, QStringLiteral("--record"), records, QStringLiteral("--restart-window"), QStringLiteral("0.3")});
        QVERIFY(station.flash.process.waitForStarted());
        QTRY_VERIFY(station.said("station: watching A="));

        std::vector<std::unique_ptr<Sim>> boards;
        for (int i = 0; i < 10; ++i) {
            boards.push_back(openDevice(1024, Sim::RebootAnswer::Ok));
            QVERIFY(boards.back());
            QVERIFY(plug(*boards.back(), slot));
            QTRY_COMPARE_WITH_TIMEOUT(recordsIn(records).size(), i + 1, 10000);
            QTest::qWait(450); // the operator takes it out after the window...
            QVERIFY(unplug(slot));
            QTest::qWait(350); // ...and plugs the next a moment later, past the window again
        }
        station.signal(SIGTERM);
        QVERIFY(station.flash.finish(10000));
        QCOMPARE(station.flash.exitCode(), 0);
        const QList<QJsonObject> lines = recordsIn(records);
        QCOMPARE(lines.size(), 10);
        for (int i = 0; i < 10; ++i) {
            QCOMPARE(lines.at(i).value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
            QCOMPARE(lines.at(i).value(QStringLiteral("location")).toString(), boards.at(size_t(i))->portPath());
            QCOMPARE(boards.at(size_t(i))->image(), imageBytes);
            QCOMPARE(boards.at(size_t(i))->commandLog().count(CmdConnect), 1);
        }
        // Off a terminal: one line per event, with the time and the slot.
        const QRegularExpression event(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d A: PASS: updated, 6000 bytes"),
                                       QRegularExpression::MultilineOption);
        QCOMPARE(QString::fromUtf8(station.flash.out).count(event), 10);
        QVERIFY(!station.flash.out.contains('\x1b'));
    }

    // A brisk operator's shift on eight slots: each board restarts into its
    // application (gone for a moment, back silent on the slot's link), is
    // pulled 0.8 s after its record and the next one goes in 0.4 s later,
    // well inside the restart window (2 s here instead of 5, to keep the test
    // short). Every board is flashed once, every restart gets one handshake
    // frame and no record, and the devices show no serial number, so nothing
    // but the handshake tells them apart.
    void briskOperatorShift()
    {
        const int slotCount = 8;
        const int boardsPerSlot = 5;
        const QString records = path(QStringLiteral("brisk.jsonl"));
        QStringList arguments {QStringLiteral("--watch"), QStringLiteral("--image"), image, QStringLiteral("--record"), records,
                               QStringLiteral("--restart-window"), QStringLiteral("2")};
        for (int i = 0; i < slotCount; ++i)
            arguments << QStringLiteral("--port") << QStringLiteral("S%1=").arg(i) + path(QStringLiteral("brisk-%1").arg(i));
        RunningStation station;
        station.start(arguments);
        QVERIFY(station.flash.process.waitForStarted());
        QTRY_VERIFY(station.said("station: watching S0="));

        // Each board is a bootsim of its own that re-enumerates as a USB
        // board does: at the reboot command its port hangs up and its link
        // goes; 100 ms later its silent application is on a new
        // pseudo-terminal and the link leads there.
        std::vector<std::unique_ptr<QProcess>> boards;
        QVector<QProcess *> inSlot(slotCount, nullptr);
        QVector<int> plugged(slotCount, 0);
        int recordsSeen = 0;
        // plugNext(slot): the operator puts the next board into the slot.
        std::function<void(int)> plugNext = [&](int slot) {
            if (plugged[slot] == boardsPerSlot)
                return;
            ++plugged[slot];
            boards.push_back(std::make_unique<QProcess>());
            QProcess *board = boards.back().get();
            inSlot[slot] = board;
            board->start(QStringLiteral(BOOTSIM_PATH), {QStringLiteral("--link"), path(QStringLiteral("brisk-%1").arg(slot)),
                                                        QStringLiteral("--reenumerate"), QStringLiteral("100")});
        };
        for (int i = 0; i < slotCount; ++i)
            plugNext(i);
        // The operator's pending moves end with this test, before what they use.
        QObject operatorHands;
        QTimer operatorEye;
        connect(&operatorEye, &QTimer::timeout, this, [&] {
            const QList<QJsonObject> lines = recordsIn(records);
            for (int i = recordsSeen; i < lines.size(); ++i) {
                const int slot = lines.at(i).value(QStringLiteral("slot")).toString().mid(1).toInt();
                // Pulled 0.8 s after the result (the board and its link are
                // gone), the next one in 0.4 s later.
                QTimer::singleShot(800, &operatorHands, [&, slot] {
                    inSlot[slot]->terminate();
                    QTimer::singleShot(400, &operatorHands, [&, slot] { plugNext(slot); });
                });
            }
            recordsSeen = lines.size();
        });
        operatorEye.start(50);
        QTRY_COMPARE_WITH_TIMEOUT(recordsIn(records).size(), slotCount * boardsPerSlot, 120000);
        // The last restarts are asked too: every board's application has had
        // its handshake before the station stops.
        operatorEye.stop();
        QTRY_VERIFY_WITH_TIMEOUT(station.flash.out.count("the updated board restarted") >= slotCount * boardsPerSlot, 10000);
        station.signal(SIGTERM);
        QVERIFY(station.flash.finish(10000));
        QCOMPARE(station.flash.exitCode(), 0);

        const QList<QJsonObject> lines = recordsIn(records);
        QCOMPARE(lines.size(), slotCount * boardsPerSlot);
        for (const QJsonObject &line : lines)
            QCOMPARE(line.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        const QByteArray sha = QCryptographicHash::hash(imageBytes, QCryptographicHash::Sha256).toHex();
        for (const auto &board : boards) {
            if (board->state() != QProcess::NotRunning) {
                board->terminate();
                QVERIFY(board->waitForFinished(10000));
            }
            QCOMPARE(board->exitCode(), 0);
            const QByteArray report = board->readAllStandardOutput();
            QVERIFY2(report.contains("bootsim: updates completed: 1\n"), report.constData());
            QVERIFY2(report.contains("bootsim: image sha256: " + sha), report.constData());
            QVERIFY2(report.contains("bootsim: violations: none"), report.constData());
            // The restarted application was asked once, with the handshake.
            QVERIFY2(report.contains("bootsim: application frames received: 1\n"), report.constData());
        }
        QVERIFY(station.said("station: stopped: 40 updated, 0 failed, 0 without a boot loader, 0 interrupted, 0 without a record"));
    }

    // The device restarts the moment it has the image and comes back on a
    // new node while the link still changes: asked with one handshake frame,
    // silent, so not flashed, not recorded, one line printed. Then a station stopped mid-update exits 0 with an
    // interrupted record, and nothing reaches the device after the signal
    // but the frame already on its way.
    void restartOntoANewNodeAndStopMidUpdate()
    {
        const QString slot = path(QStringLiteral("restart-slot"));
        const QString records = path(QStringLiteral("restart.jsonl"));
        RunningStation station;
        // A window of 1 s: the board's application is back within
        // milliseconds, and the next board need not wait 5 s to be new.
        station.start({QStringLiteral("--watch"), QStringLiteral("--port"), slot, QStringLiteral("--image"), image,
                       QStringLiteral("--record"), records, QStringLiteral("--restart-window"), QStringLiteral("1")});
        QVERIFY(station.flash.process.waitForStarted());
        QTRY_VERIFY(station.said("station: watching"));

        auto device = openDevice(1024, Sim::RebootAnswer::None);
        auto restarted = openDevice(); // the application, on its new node
        QVERIFY(device && restarted);
        restarted->setSilent(true);
        connect(device.get(), &Sim::rebooted, this, [&] {
            unplug(slot);
            plug(*restarted, slot);
        });
        QVERIFY(plug(*device, slot));
        QTRY_COMPARE_WITH_TIMEOUT(recordsIn(records).size(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(station.said("the updated board restarted"), 10000);
        QTest::qWait(300);
        QCOMPARE(restarted->commandLog(), QList<int> {CmdConnect});
        QCOMPARE(recordsIn(records).size(), 1);
        QCOMPARE(recordsIn(records).first().value(QStringLiteral("result")).toString(), QStringLiteral("updated"));

        // The operator takes it out; a slow board comes in and is stopped.
        QVERIFY(unplug(slot));
        auto slow = openDevice(1024);
        QVERIFY(slow);
        slow->setBaudRate(115200);
        QTest::qWait(1100); // past the restart window
        QVERIFY(plug(*slow, slot));
        QTRY_VERIFY_WITH_TIMEOUT(slow->dataFrameSizes().size() >= 2, 10000);
        station.signal(SIGTERM);
        const int framesAtSignal = slow->commandLog().size();
        QVERIFY(station.flash.finish(10000));
        QCOMPARE(station.flash.exitCode(), 0);
        QTest::qWait(200);
        QVERIFY2(slow->commandLog().size() <= framesAtSignal + 1,
                 qPrintable(QStringLiteral("%1 frames at the signal, %2 after").arg(framesAtSignal).arg(slow->commandLog().size())));
        const QList<QJsonObject> lines = recordsIn(records);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.last().value(QStringLiteral("result")).toString(), QStringLiteral("interrupted"));
        QVERIFY(station.said("station: stopped: 1 updated, 0 failed, 0 without a boot loader, 1 interrupted, 0 without a record"));
    }

    // logrotate renames the record file and sends SIGHUP: the next record
    // goes to a new file under the old name.
    // Rotation without the signal (a station run in a terminal): the next
    // record goes to a new file too. And a reopen that fails keeps the old
    // file: a later SIGHUP, once the path can be made again, reopens it.
    void hangUpReopensTheRecordFile_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("SIGHUP") << QStringLiteral("signal");
        QTest::newRow("no signal") << QStringLiteral("none");
        QTest::newRow("SIGHUP failing, then working") << QStringLiteral("fail-then-signal");
    }
    void hangUpReopensTheRecordFile()
    {
        QFETCH(QString, how);
        const QString slot = path(QStringLiteral("rotate-slot-") + how);
        const QString records = path(QStringLiteral("rotate-%1.jsonl").arg(how));
        const QString rotated = records + QStringLiteral(".1");
        RunningStation station;
        station.start({QStringLiteral("--watch"), QStringLiteral("--port"), slot, QStringLiteral("--image"), image,
                       QStringLiteral("--record"), records, QStringLiteral("--restart-window"), QStringLiteral("0")});
        QVERIFY(station.flash.process.waitForStarted());
        QTRY_VERIFY(station.said("station: watching"));
        auto first = openDevice(1024, Sim::RebootAnswer::Ok);
        auto second = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(first && second);
        QVERIFY(plug(*first, slot));
        QTRY_COMPARE_WITH_TIMEOUT(recordsIn(records).size(), 1, 10000);
        QVERIFY(unplug(slot));

        QVERIFY(QFile::rename(records, rotated));
        if (how == QLatin1String("fail-then-signal")) {
            // The path cannot be made: a folder stands there for a moment.
            QVERIFY(QDir().mkdir(records));
            station.signal(SIGHUP);
            QTRY_VERIFY_WITH_TIMEOUT(station.said("cannot reopen the record file"), 5000);
            QVERIFY(QDir().rmdir(records));
        }
        if (how != QLatin1String("none")) {
            station.signal(SIGHUP);
            QTRY_VERIFY_WITH_TIMEOUT(station.said("record file reopened"), 5000);
        }
        QVERIFY(plug(*second, slot));
        QTRY_COMPARE_WITH_TIMEOUT(recordsIn(records).size(), 1, 10000);
        QCOMPARE(recordsIn(rotated).size(), 1);
        QCOMPARE(recordsIn(records).first().value(QStringLiteral("location")).toString(), second->portPath());
        QCOMPARE(station.flash.process.state(), QProcess::Running);
        station.signal(SIGINT);
        QVERIFY(station.flash.finish(10000));
        QCOMPARE(station.flash.exitCode(), 0);
    }

    // A record that cannot be written: said at once with the system's
    // reason, no new device is taken, and the summary counts it.
    void recordsThatCannotBeWritten()
    {
        const QString a = path(QStringLiteral("full-a")), b = path(QStringLiteral("full-b"));
        RunningStation station;
        station.start({QStringLiteral("--watch"), QStringLiteral("--port"), a, QStringLiteral("--port"), b,
                       QStringLiteral("--image"), image, QStringLiteral("--record"), QStringLiteral("/dev/full")});
        QVERIFY(station.flash.process.waitForStarted());
        QTRY_VERIFY(station.said("station: watching"));
        auto first = openDevice(1024, Sim::RebootAnswer::Ok);
        auto second = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(first && second);
        QVERIFY(plug(*first, a));
        QTRY_VERIFY_WITH_TIMEOUT(station.flash.err.contains("No space left on device"), 10000);
        QVERIFY(station.flash.err.contains("no new device is taken"));
        QVERIFY(plug(*second, b));
        QTest::qWait(2500); // a look of the fallback timer included
        QCOMPARE(second->bytesReceived(), 0);
        station.signal(SIGTERM);
        QVERIFY(station.flash.finish(10000));
        QCOMPARE(station.flash.exitCode(), 1);
        QVERIFY(station.said("1 without a record"));
        // Not lost with the process: on stderr, for the journal.
        QVERIFY2(station.flash.err.contains("1 record(s) not written to /dev/full"), station.flash.err.constData());
        QVERIFY(station.flash.err.contains("\"result\":\"updated\""));
    }

    // A record disk that stops answering (a frozen filesystem, a dead NFS
    // server) while a board's record is being written: a SIGTERM still ends
    // the station within a few seconds, not zero, with the record that was
    // never written on standard error. (Waited for up to 10 s here: the
    // station used to take 15 s and more.)
    void stopWhileTheRecordDiskHangs()
    {
#ifdef UPDATER_UNDER_SANITIZERS
        QSKIP("a preloaded library comes before the sanitizers' runtime");
#endif
        const QString slot = path(QStringLiteral("hung-disk-slot"));
        const QString records = path(QStringLiteral("hung-disk.jsonl"));
        RunningStation station;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(HUNGDISK_PATH));
        environment.insert(QStringLiteral("NAVIRO2_TEST_HUNG_FILE"), QStringLiteral("/hung-disk.jsonl"));
        station.flash.process.setProcessEnvironment(environment);
        station.start({QStringLiteral("--watch"), QStringLiteral("--port"), QStringLiteral("A=") + slot,
                       QStringLiteral("--image"), image, QStringLiteral("--record"), records});
        QVERIFY(station.flash.process.waitForStarted());
        QTRY_VERIFY(station.said("station: watching"));
        auto board = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(board && plug(*board, slot));
        QTRY_VERIFY_WITH_TIMEOUT(board->completedSessions() == 1, 20000);
        station.signal(SIGTERM);
        QVERIFY2(station.flash.finish(10000), station.flash.err.constData());
        QCOMPARE(station.flash.exitCode(), 1);
        QVERIFY2(station.flash.err.contains("1 record(s) not written to " + records.toUtf8()), station.flash.err.constData());
        QVERIFY(station.flash.err.contains("\"result\":\"updated\""));
        unplug(slot);
    }

    // The operator's table on a terminal of 60 columns: a long slot name is
    // cut, and no row of the table ever wraps.
    void screenOnANarrowTerminal()
    {
        const QString slot = path(QStringLiteral("pci-0000:00:14.0-usb-0:1.4.3:1.0-port0-a-very-long-slot-name"));
        const int columns = 60;
        TerminalScreen terminal;
        QVERIFY(terminal.open(columns));
        RunningStation station;
        terminal.attach(station.flash.process, QStringLiteral("xterm"));
        station.start({QStringLiteral("--watch"), QStringLiteral("--port"), slot, QStringLiteral("--image"), image, QStringLiteral("--bell")});
        QVERIFY(station.flash.process.waitForStarted());
        auto device = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(device);
        device->setBaudRate(460800);
        QTRY_VERIFY(terminal.written().contains("waiting"));
        QVERIFY(plug(*device, slot));
        QTRY_VERIFY_WITH_TIMEOUT(terminal.written().contains("PASS at "), 10000);
        station.signal(SIGTERM);
        QVERIFY(station.flash.finish(10000));
        QCOMPARE(station.flash.exitCode(), 0);
        QVERIFY(terminal.written().contains('\a'));
        QVERIFY(terminal.written().contains("flashing "));
        // Event lines are a log and may be as long as they are; every other
        // line is a row of the table.
        const QRegularExpression eventLine(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d \\S"));
        int rows = 0;
        for (const QString &line : terminal.lines()) {
            if (line.isEmpty() || eventLine.match(line).hasMatch())
                continue;
            ++rows;
            QVERIFY2(line.size() < columns, qPrintable(line));
        }
        QVERIFY(rows > 3);
    }

    // A slot under a file can never appear: a usage error. Two slots that
    // lead to one node are one too.
    void slotsThatCannotBe_data()
    {
        QTest::addColumn<QStringList>("ports");
        QTest::addColumn<QByteArray>("said");
        QTest::newRow("under a file") << QStringList {path(QStringLiteral("image.bin/slot"))} << QByteArray("is not a folder");
        QTest::newRow("two names, one node")
                << QStringList {QStringLiteral("A=") + path(QStringLiteral("one")), QStringLiteral("B=") + path(QStringLiteral("one"))}
                << QByteArray("slots A and B lead to one node");
    }
    void slotsThatCannotBe()
    {
        QFETCH(QStringList, ports);
        QFETCH(QByteArray, said);
        const QString records = path(QStringLiteral("never-made.jsonl"));
        QStringList arguments {QStringLiteral("--watch"), QStringLiteral("--image"), image, QStringLiteral("--record"), records};
        for (const QString &port : ports)
            arguments << QStringLiteral("--port") << port;
        FlashProcess flash;
        flash.start(arguments);
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 2);
        QVERIFY2(flash.err.contains(said), flash.err.constData());
        // A usage error makes nothing.
        QVERIFY(!QFile::exists(records));
    }

    // Two slots whose links lead to one node when the station starts (a
    // udev rule that matched twice): the station runs, says so, and flashes
    // neither until they part; then the board is flashed once, in its slot.
    void linksToOneNodeAtTheStart()
    {
        auto board = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(board);
        const QString a = path(QStringLiteral("converged-a"));
        const QString b = path(QStringLiteral("converged-b"));
        QVERIFY(plug(*board, a) && plug(*board, b));
        const QString records = path(QStringLiteral("converged.jsonl"));
        RunningStation station;
        station.start({QStringLiteral("--watch"), QStringLiteral("--image"), image, QStringLiteral("--record"), records,
                       QStringLiteral("--port"), QStringLiteral("A=") + a, QStringLiteral("--port"), QStringLiteral("B=") + b});
        QVERIFY(station.flash.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(station.said("SKIPPED: leads to the same node as another slot"), 10000);
        QCOMPARE(station.flash.process.state(), QProcess::Running);
        QCOMPARE(board->completedSessions(), 0);
        QVERIFY(unplug(b));
        QTRY_VERIFY_WITH_TIMEOUT(recordsIn(records).size() == 1, 20000);
        QCOMPARE(recordsIn(records).first().value(QLatin1String("slot")).toString(), QStringLiteral("A"));
        QCOMPARE(recordsIn(records).first().value(QLatin1String("result")).toString(), QStringLiteral("updated"));
        station.signal(SIGTERM);
        QVERIFY(station.flash.finish(10000));
        QCOMPARE(station.flash.exitCode(), 0);
        QCOMPARE(board->completedSessions(), 1);
        // Its link goes with it.
        board.reset();
        QVERIFY(!QFileInfo(a).isSymLink());
    }

    // A second station on a slot that one watches (by its path, by the node
    // of the board in it, by a link that leads through it) is refused at its
    // start, naming the first; once the first is gone, even killed, the slot
    // can be taken.
    void oneStationPerSlot_data()
    {
        QTest::addColumn<bool>("byNode");
        QTest::addColumn<bool>("byLink");
        QTest::newRow("the same path") << false << false;
        QTest::newRow("the node of the board in it") << true << false;
        QTest::newRow("a link to its link") << false << true;
    }
    void oneStationPerSlot()
    {
        QFETCH(bool, byNode);
        QFETCH(bool, byLink);
        const QString slot = path(QStringLiteral("locked-slot-%1-%2").arg(byNode).arg(byLink));
        const QString secondName = slot + QStringLiteral("-by-rule");
        // The slot's own link is not there (no board): the chain still leads through it.
        if (byLink)
            QVERIFY(QFile::link(slot, secondName));
        std::unique_ptr<Sim> board;
        if (byNode) {
            board = openDevice(1024, Sim::RebootAnswer::Ok);
            QVERIFY(board && plug(*board, slot));
        }
        const QStringList first {QStringLiteral("--watch"), QStringLiteral("--port"), QStringLiteral("A=") + slot,
                                 QStringLiteral("--image"), image};
        auto holder = std::make_unique<RunningStation>();
        holder->start(first);
        QVERIFY(holder->flash.process.waitForStarted());
        QTRY_VERIFY(holder->said("station: watching A="));
        // Without a record file nothing is kept: it says so.
        QTRY_VERIFY(holder->said("no record file is given"));

        const QString records = path(QStringLiteral("second-station-%1-%2.jsonl").arg(byNode).arg(byLink));
        FlashProcess second;
        second.start({QStringLiteral("--watch"), QStringLiteral("--port"), byNode ? board->portPath() : byLink ? secondName : slot,
                      QStringLiteral("--image"), image, QStringLiteral("--record"), records});
        QVERIFY(second.finish());
        QCOMPARE(second.exitCode(), 2);
        const QByteArray pid = QByteArray::number(holder->flash.process.processId());
        QVERIFY2(second.err.contains("is watched by another station (naviro2flash, pid " + pid + ")"), second.err.constData());
        QVERIFY(!QFile::exists(records));
        QCOMPARE(holder->flash.process.state(), QProcess::Running);

        holder->signal(SIGKILL);
        QVERIFY(holder->flash.finish());
        holder.reset();
        RunningStation next;
        next.start(first);
        QVERIFY(next.flash.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(next.said("station: watching A="), 10000);
        next.signal(SIGTERM);
        QVERIFY(next.flash.finish(10000));
        QCOMPARE(next.flash.exitCode(), 0);
        // The lock files stay, held by nobody, and any station user may take
        // them (a root station's lock does not keep the service out).
        const QFileInfoList locks = QDir(path(QStringLiteral("locks"))).entryInfoList(QDir::Files);
        QVERIFY(!locks.isEmpty());
        for (const QFileInfo &lock : locks)
            QVERIFY2(lock.permissions() & QFile::ReadOther, qPrintable(lock.fileName()));
    }

    // Two stations on one record file would mix their records and share
    // one delivery journal: the second is refused, naming the first, by
    // any name of the file.
    void oneStationPerRecordFile()
    {
        const QString records = path(QStringLiteral("shared-records.jsonl"));
        const QString other = path(QStringLiteral("shared-records-link.jsonl"));
        QFile made(records);
        QVERIFY(made.open(QIODevice::WriteOnly));
        made.close();
        QVERIFY(QFile::link(records, other));
        RunningStation first;
        first.start({QStringLiteral("--watch"), QStringLiteral("--port"), QStringLiteral("A=") + path(QStringLiteral("rec-slot-a")),
                     QStringLiteral("--image"), image, QStringLiteral("--record"), records});
        QVERIFY(first.flash.process.waitForStarted());
        QTRY_VERIFY(first.said("station: watching A="));
        FlashProcess second;
        second.start({QStringLiteral("--watch"), QStringLiteral("--port"), QStringLiteral("B=") + path(QStringLiteral("rec-slot-b")),
                      QStringLiteral("--image"), image, QStringLiteral("--record"), other});
        QVERIFY(second.finish());
        QCOMPARE(second.exitCode(), 2);
        const QByteArray pid = QByteArray::number(first.flash.process.processId());
        QVERIFY2(second.err.contains("is another station's (naviro2flash, pid " + pid + ")"), second.err.constData());
        first.signal(SIGTERM);
        QVERIFY(first.flash.finish(10000));
        QCOMPARE(first.flash.exitCode(), 0);
    }

    // A station run by hand as root and killed leaves the slot to the
    // service's own user: the lock goes with its holder, whoever it was, in
    // a lock folder shared as /run/lock is (sticky, writable by all).
    void lockOfAnotherUserWhoDied()
    {
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (::geteuid() != 0 || setpriv.isEmpty() || !::getpwnam("nobody"))
            QSKIP("needs root, util-linux's setpriv and the user nobody");
        QTemporaryDir shared;
        QVERIFY(shared.isValid());
        QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 0755) == 0);
        const QString locks = shared.filePath(QStringLiteral("locks"));
        const QString state = shared.filePath(QStringLiteral("state"));
        for (const QString &folder : {locks, state}) {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 01777) == 0);
        }
        const QString sharedImage = shared.filePath(QStringLiteral("image.bin"));
        QVERIFY(QFile::copy(image, sharedImage));
        QVERIFY(::chmod(QFile::encodeName(sharedImage).constData(), 0644) == 0);
        const QString slot = shared.filePath(QStringLiteral("slot"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("NAVIRO2FLASH_LOCK_DIR"), locks);
        environment.insert(QStringLiteral("XDG_STATE_HOME"), state);
        const QStringList station {QStringLiteral(NAVIRO2FLASH_PATH), QStringLiteral("--watch"), QStringLiteral("--port"),
                                   QStringLiteral("A=") + slot, QStringLiteral("--image"), sharedImage};

        auto root = std::make_unique<RunningStation>();
        root->flash.process.setProcessEnvironment(environment);
        root->startThrough(station.first(), station.mid(1));
        QTRY_VERIFY(root->said("station: watching A="));
        root->signal(SIGKILL);
        QVERIFY(root->flash.finish(10000));
        root.reset();

        RunningStation service;
        service.flash.process.setProcessEnvironment(environment);
        service.startThrough(setpriv, QStringList {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                                   QStringLiteral("--clear-groups")}
                                              + station);
        QTRY_VERIFY2(service.said("station: watching A=") || service.flash.process.state() == QProcess::NotRunning,
                     service.flash.err.constData());
        QVERIFY2(service.said("station: watching A="), service.flash.err.constData());
        service.signal(SIGTERM);
        QVERIFY(service.flash.finish(10000));
        QCOMPARE(service.flash.exitCode(), 0);
    }

    // One board under two names (a hub position's by-path link and the link
    // a udev rule makes), each watched by a station of its own: one flashes
    // it, the other leaves it alone without a record. Once it is taken out,
    // its node is free again: the next board there, which gets the same node
    // name, is flashed by the station whose slot it is in.
    void twoStationsOneBoard()
    {
        const QString byPath = path(QStringLiteral("one-board-by-path"));
        const QString byRule = path(QStringLiteral("one-board-by-rule"));
        const QStringList records {path(QStringLiteral("one-board-1.jsonl")), path(QStringLiteral("one-board-2.jsonl"))};
        const auto allRecords = [&] { return recordsIn(records.at(0)) + recordsIn(records.at(1)); };
        auto first = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(first && plug(*first, byPath) && plug(*first, byRule));
        std::vector<std::unique_ptr<RunningStation>> stations;
        const QStringList names {QStringLiteral("A=") + byPath, QStringLiteral("B=") + byRule};
        for (int i = 0; i < 2; ++i) {
            stations.push_back(std::make_unique<RunningStation>());
            stations.back()->start({QStringLiteral("--watch"), QStringLiteral("--port"), names.at(i), QStringLiteral("--image"),
                                    image, QStringLiteral("--record"), records.at(i), QStringLiteral("--restart-window"),
                                    QStringLiteral("0.3")});
        }
        QTRY_COMPARE_WITH_TIMEOUT(allRecords().size(), 1, 10000);
        QTRY_VERIFY(stations.at(0)->said("SKIPPED: its board") || stations.at(1)->said("SKIPPED: its board"));
        QCOMPARE(first->commandLog().count(CmdConnect), 1);

        QVERIFY(unplug(byPath) && unplug(byRule));
        const QString node = first->portPath();
        first.reset();
        // Past the restart window the slot is empty, and the node is free for
        // whichever board gets that name next. (A station's lock on a name is
        // the byte of the shared lock file at the name's hash.)
        const auto nodeFree = [this, &node] {
            const int fd = ::open(QFile::encodeName(path(QStringLiteral("locks/naviro2flash-slots.lock"))).constData(),
                                  O_RDWR | O_CLOEXEC);
            if (fd < 0)
                return false;
            quint64 hash = 0;
            std::memcpy(&hash, QCryptographicHash::hash(QFile::encodeName(node), QCryptographicHash::Sha256).constData(),
                        sizeof hash);
            struct flock range {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            range.l_start = off_t(hash & 0x3fffffffffffffffULL);
            range.l_len = 1;
            const bool free = ::fcntl(fd, F_GETLK, &range) == 0 && range.l_type == F_UNLCK;
            ::close(fd);
            return free;
        };
        QTRY_VERIFY_WITH_TIMEOUT(nodeFree(), 10000);
        const int recordedByB = recordsIn(records.at(1)).size();
        auto second = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(second && plug(*second, byRule));
        QTRY_COMPARE_WITH_TIMEOUT(recordsIn(records.at(1)).size(), recordedByB + 1, 10000);
        QCOMPARE(allRecords().size(), 2);
        QCOMPARE(second->commandLog().count(CmdConnect), 1);
        for (const QJsonObject &record : allRecords())
            QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        for (const auto &station : stations) {
            station->signal(SIGTERM);
            QVERIFY(station->flash.finish(10000));
            QCOMPARE(station->flash.exitCode(), 0);
        }
    }

    // Thirty slots under a hard limit of 40 descriptors: the station's locks
    // take one between them, and every board that cannot be opened yet (the
    // node, the claim on it, Qt's lock file) waits and is flashed once
    // another lets go; none is recorded as failed or busy.
    void shortageWaitsNeverFails()
    {
#ifdef UPDATER_UNDER_SANITIZERS
        QSKIP("the sanitizers' check of a virtual call needs a descriptor of its own, and reports a false fault without one");
#endif
        const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
        if (prlimit.isEmpty())
            QSKIP("util-linux's prlimit is not installed");
        const int boards = 30;
        QProcess bootsim;
        bootsim.start(QStringLiteral(BOOTSIM_PATH), {QStringLiteral("--devices"), QString::number(boards),
                                                     QStringLiteral("--reboot-answer"), QStringLiteral("ok")});
        QByteArray ports;
        QTRY_VERIFY_WITH_TIMEOUT((ports += bootsim.readAllStandardOutput()).count('\n') >= boards, 10000);
        const QString records = path(QStringLiteral("shortage.jsonl"));
        QStringList arguments {QStringLiteral("--nofile=40:40"), QStringLiteral(NAVIRO2FLASH_PATH), QStringLiteral("--watch"),
                               QStringLiteral("--image"), image, QStringLiteral("--record"), records};
        const QList<QByteArray> lines = ports.split('\n');
        for (int i = 0; i < boards; ++i)
            arguments << QStringLiteral("--port") << QStringLiteral("S%1=").arg(i) + QString::fromUtf8(lines.at(i));
        RunningStation station;
        station.startThrough(prlimit, arguments);
        QTRY_COMPARE_WITH_TIMEOUT(recordsIn(records).size(), boards, 30000);
        station.signal(SIGTERM);
        QVERIFY(station.flash.finish(10000));
        QCOMPARE(station.flash.exitCode(), 0);
        for (const QJsonObject &record : recordsIn(records))
            QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        ::kill(pid_t(bootsim.processId()), SIGINT);
        QVERIFY(bootsim.waitForFinished(10000));
        QVERIFY2(bootsim.readAllStandardOutput().contains("updates completed: 30\n"), "");
    }

    // The station raises its soft descriptor limit to the hard one, and
    // warns at its start when even that may not hold its slots at once.
    void descriptorLimitRaisedOrWarned_data()
    {
        QTest::addColumn<QString>("limit");
        QTest::addColumn<QByteArray>("soft");
        QTest::addColumn<bool>("warned");
        QTest::newRow("soft below hard") << QStringLiteral("--nofile=24:4096") << QByteArray("4096") << false;
        QTest::newRow("hard too low") << QStringLiteral("--nofile=24:24") << QByteArray("24") << true;
    }
    void descriptorLimitRaisedOrWarned()
    {
        QFETCH(QString, limit);
        QFETCH(QByteArray, soft);
        QFETCH(bool, warned);
        const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
        if (prlimit.isEmpty())
            QSKIP("util-linux's prlimit is not installed");
        QStringList arguments {limit, QStringLiteral(NAVIRO2FLASH_PATH), QStringLiteral("--watch"), QStringLiteral("--image"), image};
        for (int i = 0; i < 6; ++i)
            arguments << QStringLiteral("--port") << path(QStringLiteral("fd-slot-%1").arg(i));
        RunningStation station;
        station.startThrough(prlimit, arguments);
        QVERIFY(station.flash.process.waitForStarted());
        QTRY_VERIFY(station.said("station: watching"));
        QFile limits(QStringLiteral("/proc/%1/limits").arg(station.flash.process.processId()));
        QVERIFY(limits.open(QIODevice::ReadOnly));
        QByteArray openFiles;
        for (const QByteArray &line : limits.readAll().split('\n'))
            if (line.startsWith("Max open files"))
                openFiles = line.simplified();
        QCOMPARE(openFiles.split(' ').value(3), soft);
        QCOMPARE(station.flash.err.contains("warning: 6 ports at once may need"), warned);
        station.signal(SIGTERM);
        QVERIFY(station.flash.finish(10000));
        QCOMPARE(station.flash.exitCode(), 0);
    }

    // SIGUSR1 (the service's reload, and so a package upgrade) drains the
    // station: the board under way is finished and recorded as updated, and
    // the station then exits 0 by itself.
    void drainBeforeAnUpgrade()
    {
        const QString slot = path(QStringLiteral("drain-slot"));
        const QString records = path(QStringLiteral("drain.jsonl"));
        const QString bigImage = path(QStringLiteral("drain-image.bin"));
        const QByteArray bytes = testImage(120000);
        {
            QFile file(bigImage);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        RunningStation station;
        station.start({QStringLiteral("--watch"), QStringLiteral("--port"), QStringLiteral("A=") + slot, QStringLiteral("--image"),
                       bigImage, QStringLiteral("--record"), records});
        QVERIFY(station.flash.process.waitForStarted());
        QTRY_VERIFY(station.said("station: watching A="));
        auto board = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(board);
        board->setBaudRate(460800);
        QVERIFY(plug(*board, slot));
        QTRY_VERIFY_WITH_TIMEOUT(board->dataFrameSizes().size() >= 2, 10000);
        station.signal(SIGUSR1);
        QVERIFY(station.flash.finish(30000));
        QCOMPARE(station.flash.exitCode(), 0);
        QVERIFY2(station.said("station: draining"), station.flash.out.constData());
        QCOMPARE(board->image(), bytes);
        const QList<QJsonObject> written = recordsIn(records);
        QCOMPARE(written.size(), 1);
        QCOMPARE(written.first().value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
    }

    // The operator's screen of a station run as a service: the table is
    // there from the start (an idle station too), a monitor lays it out for
    // its own terminal (40 columns, 8 rows: the header, then as many slots
    // as fit and how many are not shown); a station that is killed is said
    // to be gone, with when it was last seen (a monitor run once exits 1),
    // and a station that starts again in its place is followed.
    void monitorOfAStation()
    {
        const QString state = path(QStringLiteral("monitored.txt"));
        QStringList arguments {QStringLiteral("--watch"), QStringLiteral("--image"), image, QStringLiteral("--state"), state};
        for (int i = 0; i < 12; ++i)
            arguments << QStringLiteral("--port") << QStringLiteral("S%1=").arg(i) + path(QStringLiteral("monitored-%1").arg(i));
        auto station = std::make_unique<RunningStation>();
        station->start(arguments);
        QVERIFY(station->flash.process.waitForStarted());
        QTRY_VERIFY(station->said("station: watching"));

        FlashProcess once;
        once.start({QStringLiteral("--monitor"), QStringLiteral("-1"), QStringLiteral("--state"), state});
        QVERIFY(once.finish());
        QCOMPARE(once.exitCode(), 0);
        QVERIFY2(once.out.contains("S11  waiting"), once.out.constData());

        TerminalScreen terminal;
        QVERIFY(terminal.open(40, 8));
        RunningStation monitor;
        terminal.attach(monitor.flash.process, QStringLiteral("xterm"));
        monitor.start({QStringLiteral("--monitor"), QStringLiteral("--state"), state});
        QVERIFY(monitor.flash.process.waitForStarted());
        QTRY_VERIFY(terminal.written().contains("more slots not shown"));
        for (const QString &line : terminal.lines())
            QVERIFY2(line.size() < 40, qPrintable(line));
        QVERIFY(terminal.written().contains("PASS 0"));

        const QByteArray pid = QByteArray::number(station->flash.process.processId());
        station->signal(SIGKILL);
        QVERIFY(station->flash.finish());
        station.reset();
        // Cut to the terminal's width: the start of the sentence.
        QTRY_VERIFY(terminal.written().contains("the station that published"));
        FlashProcess after;
        after.start({QStringLiteral("--monitor"), QStringLiteral("-1"), QStringLiteral("--state"), state});
        QVERIFY(after.finish());
        QCOMPARE(after.exitCode(), 1);
        QVERIFY2(after.err.contains("(pid " + pid + ") is gone; last seen at"), after.err.constData());

        RunningStation again;
        again.start(arguments);
        QTRY_VERIFY(again.said("station: watching"));
        const QByteArray newPid = "pid " + QByteArray::number(again.flash.process.processId());
        QTRY_VERIFY(terminal.written().contains(newPid));
        QCOMPARE(monitor.flash.process.state(), QProcess::Running);
        monitor.signal(SIGINT);
        QVERIFY(monitor.flash.finish(10000));
        QCOMPARE(monitor.flash.exitCode(), 0);
        again.signal(SIGTERM);
        QVERIFY(again.flash.finish(10000));
    }

    // A station started again never takes a board it did not see pass for
    // one that did, and never loses one it left half-flashed: four starts
    // of one station on one slot, each stopped by a signal.
    void restartsThatNeverLie()
    {
        const QString slot = path(QStringLiteral("restarts-slot"));
        const QString records = path(QStringLiteral("restarts.jsonl"));
        const QStringList arguments {QStringLiteral("--watch"), QStringLiteral("--port"), QStringLiteral("A=") + slot,
                                     QStringLiteral("--image"), image, QStringLiteral("--record"), records,
                                     QStringLiteral("--station"), QStringLiteral("restarts"),
                                     QStringLiteral("--restart-window"), QStringLiteral("0.3")};
        const auto startStation = [&](RunningStation &station) {
            station.start(arguments);
            return station.flash.process.waitForStarted() && QTest::qWaitFor([&] { return station.said("station: watching A="); });
        };
        const auto stopStation = [](RunningStation &station, int signalNumber) {
            station.signal(signalNumber);
            return station.flash.finish(10000);
        };
        const auto results = [&] {
            QStringList seen;
            for (const QJsonObject &record : recordsIn(records))
                seen.append(record.value(QStringLiteral("result")).toString());
            return seen;
        };

        // 1. A board passes; it stays in its slot, untouched, over a
        // restart: not asked again, not recorded again, though the record
        // file was rotated away in between.
        auto passed = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(passed && plug(*passed, slot));
        {
            RunningStation first;
            QVERIFY(startStation(first));
            QTRY_COMPARE_WITH_TIMEOUT(results(), QStringList {"updated"}, 10000);
            QVERIFY(stopStation(first, SIGINT));
        }
        QVERIFY(QFile::rename(records, records + QStringLiteral(".1")));
        {
            RunningStation second;
            QVERIFY(startStation(second));
            QTRY_VERIFY(second.said("A: the board that passed here at"));
            QVERIFY(stopStation(second, SIGINT));
        }
        QCOMPARE(passed->commandLog().count(CmdConnect), 1);
        QCOMPARE(results(), QStringList {});

        // 2. It is taken out; a board that never answers is put in before
        // the next start: a new board, recorded as such.
        QVERIFY(unplug(slot));
        passed.reset();
        QTest::qWait(400); // past the restart window: no restart of that board
        auto silent = openDevice();
        QVERIFY(silent);
        silent->setSilent(true);
        QVERIFY(plug(*silent, slot));
        RunningStation third;
        QVERIFY(startStation(third));
        QTRY_VERIFY2_WITH_TIMEOUT(results().size() == 1, (third.flash.out + third.flash.err).constData(), 10000);
        QCOMPARE(results(), QStringList {"no-device"});

        // 3. The station is killed while a board is being flashed.
        QVERIFY(unplug(slot));
        silent.reset();
        auto slow = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(slow);
        slow->setBaudRate(19200);
        QVERIFY(plug(*slow, slot));
        QTRY_VERIFY2_WITH_TIMEOUT(slow->commandLog().count(CmdData) >= 1, (third.flash.out + third.flash.err).constData(), 10000);
        QVERIFY(stopStation(third, SIGKILL));
        QVERIFY(slow->completedSessions() == 0);
        QVERIFY(unplug(slot));
        const QString halfFlashed = slow->portPath();
        slow.reset();
        auto quiet = openDevice();
        QVERIFY(quiet);
        quiet->setSilent(true);
        QVERIFY(plug(*quiet, slot));

        // 4. The next start records the interrupted board, then asks what
        // is there now.
        RunningStation fourth;
        QVERIFY(startStation(fourth));
        QTRY_COMPARE_WITH_TIMEOUT(results(), (QStringList {"no-device", "interrupted", "no-device"}), 10000);
        const QJsonObject interrupted = recordsIn(records).at(1);
        QCOMPARE(interrupted.value(QStringLiteral("slot")).toString(), QStringLiteral("A"));
        QCOMPARE(interrupted.value(QStringLiteral("location")).toString(), halfFlashed);
        QVERIFY(stopStation(fourth, SIGINT));
        QCOMPARE(fourth.flash.exitCode(), 0);
    }

    // The table is the station's own: a second station given the same
    // --state is refused while the first runs, takes it over once the
    // first is dead, and a station removes it at its stop only while it is
    // still its own. A name that is not UTF-8 is used as it is.
    void tableIsItsStationsOwn()
    {
        const QByteArray base = QFile::encodeName(dir.path()) + "/table-\xff-";
        const QByteArray table = base + "state";
        const auto exists = [&table] {
            struct stat info {};
            return ::stat(table.constData(), &info) == 0;
        };
        const auto cleanUp = qScopeGuard([&] { ::unlink(table.constData()); });
        // QProcess would pass its arguments through the locale's encoding:
        // the shell reads the name's bytes from a file and passes them on.
        const QString baseFile = path(QStringLiteral("table-base-name"));
        {
            QFile file(baseFile);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(base);
        }
        const auto startWithTable = [&](RunningStation &station, const QString &slot) {
            const QByteArray script = "exec \"$0\" --watch --image \"$2\" --port \"$3\" --state \"$(cat \"$1\")state\"";
            station.startThrough(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromLatin1(script),
                                                             QStringLiteral(NAVIRO2FLASH_PATH), baseFile, image, path(slot)});
        };
        auto first = std::make_unique<RunningStation>();
        startWithTable(*first, QStringLiteral("table-slot-1"));
        QTRY_VERIFY(first->said("station: watching"));
        QTRY_VERIFY(exists());

        RunningStation second;
        startWithTable(second, QStringLiteral("table-slot-2"));
        QVERIFY(second.flash.finish(10000));
        QCOMPARE(second.flash.exitCode(), 2);
        const QByteArray pid = QByteArray::number(first->flash.process.processId());
        QVERIFY2(second.flash.err.contains("a running station publishes there (pid " + pid + ")"), second.flash.err.constData());
        QVERIFY(exists());

        first->signal(SIGKILL);
        QVERIFY(first->flash.finish(10000));
        first.reset();
        QVERIFY(exists()); // left behind by the killed station

        RunningStation third;
        startWithTable(third, QStringLiteral("table-slot-2"));
        QTRY_VERIFY(third.said("station: watching"));
        third.signal(SIGTERM);
        QVERIFY(third.flash.finish(10000));
        QCOMPARE(third.flash.exitCode(), 0);
        QVERIFY(!exists());
    }

    // The factory's hooks and a scanner from one station file, in the window
    // and on the console alike: each board waits for its label from the
    // scanner's FIFO; the check-in refuses slot B's board (not flashed, its
    // record says why), and the check-out, down for the whole first run,
    // delivers both records after a restart, once each, with the label, who
    // ran the line and the lot.
    void factoryHooksFromWindowAndConsole_data()
    {
        QTest::addColumn<bool>("window");
        QTest::newRow("console") << false;
        QTest::newRow("window") << true;
    }
    void factoryHooksFromWindowAndConsole()
    {
        QFETCH(bool, window);
        const QString tag = window ? QStringLiteral("window") : QStringLiteral("console");
        const QString slotA = path(QStringLiteral("hooks-%1-a").arg(tag)), slotB = path(QStringLiteral("hooks-%1-b").arg(tag));
        const QString records = path(QStringLiteral("hooks-%1.jsonl").arg(tag));
        const QString config = path(QStringLiteral("hooks-%1.conf").arg(tag));
        const QString down = path(QStringLiteral("hooks-%1-mes-down").arg(tag));
        const QString delivered = path(QStringLiteral("hooks-%1-delivered").arg(tag));
        const QString checkIn = path(QStringLiteral("hooks-%1-in").arg(tag));
        const QString checkOut = path(QStringLiteral("hooks-%1-out").arg(tag));
        const QString scanner = path(QStringLiteral("hooks-%1-scanner").arg(tag));
        QCOMPARE(::mkfifo(QFile::encodeName(scanner).constData(), 0600), 0);
        const auto scan = [&scanner](const QByteArray &label) {
            int fd = -1;
            // Written once the station reads the FIFO, as a scanner's program would.
            QTRY_VERIFY((fd = ::open(QFile::encodeName(scanner).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0);
            QCOMPARE(::write(fd, label.constData(), size_t(label.size())), ssize_t(label.size()));
            ::close(fd);
        };
        const auto script = [](const QString &file, const QString &body) {
            QFile out(file);
            return out.open(QIODevice::WriteOnly) && out.write(("#!/bin/sh\n" + body + '\n').toUtf8()) > 0
                    && out.setPermissions(out.permissions() | QFile::ExeOwner);
        };
        QVERIFY(script(checkIn, QStringLiteral("[ \"$NAVIRO2_SLOT\" = B ] && { echo \"fixture B is under repair\"; exit 1; }\nexit 0")));
        QVERIFY(script(checkOut, QStringLiteral("[ -e '%1' ] && { echo 'MES not reachable' >&2; exit 7; }\n"
                                                "{ printf '%s %s ' \"$NAVIRO2_SLOT\" \"$NAVIRO2_OPERATOR\"; cat; } >>'%2'")
                                         .arg(down, delivered)));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("station = line 9\nimage = %1\nrecord = %2\nslot = A=%3\nslot = B=%4\n"
                                  "operator = Ana Díaz\nlot = L-77\ncheck-in = '%5'\ncheck-out = '%6' --json\nhook-timeout = 5\n"
                                  "scan = %7\nrequire-scan = yes\n")
                           .arg(image, records, slotA, slotB, checkIn, checkOut, scanner).toUtf8());
        file.close();
        QVERIFY(QFile(down).open(QIODevice::WriteOnly));
        const auto start = [&](RunningStation &station) {
            const QStringList common {QStringLiteral("--config"), config, QStringLiteral("--state"),
                                      path(QStringLiteral("hooks-%1-table.json").arg(tag))};
            station.startThrough(window ? QStringLiteral(NAVIRO2STATION_PATH) : QStringLiteral(NAVIRO2FLASH_PATH),
                                 window ? common : QStringList {QStringLiteral("--watch")} + common);
            return station.flash.process.waitForStarted();
        };
        {
            RunningStation station;
            QVERIFY(start(station));
            auto a = openDevice(1024, Sim::RebootAnswer::Ok);
            auto b = openDevice(1024, Sim::RebootAnswer::Ok);
            QVERIFY(a && b);
            QVERIFY(plug(*a, slotA));
            // A board without its label is not touched; its slot says so.
            const auto tableSays = [&tag, this](const QByteArray &text) {
                QFile table(path(QStringLiteral("hooks-%1-table.json").arg(tag)));
                return table.open(QIODevice::ReadOnly) && table.readAll().contains(text);
            };
            QTRY_VERIFY_WITH_TIMEOUT(tableSays("\"needs-scan\""), 10000);
            QCOMPARE(a->commandLog().size(), 0);
            scan("LBL-A\n");
            QTRY_VERIFY2_WITH_TIMEOUT(recordsIn(records).size() == 1, station.flash.err.constData(), 15000);
            QVERIFY(plug(*b, slotB));
            scan("LBL-B\n");
            QTRY_VERIFY2_WITH_TIMEOUT(recordsIn(records).size() == 2, station.flash.err.constData(), 15000);
            QCOMPARE(a->image(), imageBytes);
            QCOMPARE(b->commandLog().size(), 0); // nothing reached the refused board
            QVERIFY(unplug(slotA) && unplug(slotB));
            station.signal(SIGTERM);
            QVERIFY(station.flash.finish(15000));
            QVERIFY2(station.flash.exitCode() == 0, station.flash.err.constData());
            if (!window)
                QVERIFY2(station.said("check-out failed (MES not reachable)"), station.flash.out.constData());
        }
        QMap<QString, QJsonObject> bySlot;
        for (const QJsonObject &record : recordsIn(records))
            bySlot.insert(record.value(QLatin1String("slot")).toString(), record);
        QCOMPARE(bySlot.value(QStringLiteral("A")).value(QLatin1String("result")).toString(), QStringLiteral("updated"));
        QCOMPARE(bySlot.value(QStringLiteral("B")).value(QLatin1String("result")).toString(), QStringLiteral("refused"));
        QCOMPARE(bySlot.value(QStringLiteral("B")).value(QLatin1String("message")).toString(),
                 QStringLiteral("fixture B is under repair"));
        QCOMPARE(bySlot.value(QStringLiteral("A")).value(QLatin1String("scanned")).toString(), QStringLiteral("LBL-A"));
        QCOMPARE(bySlot.value(QStringLiteral("B")).value(QLatin1String("scanned")).toString(), QStringLiteral("LBL-B"));
        for (const QJsonObject &record : qAsConst(bySlot)) {
            QCOMPARE(record.value(QLatin1String("operator")).toString(), QStringLiteral("Ana Díaz"));
            QCOMPARE(record.value(QLatin1String("lot")).toString(), QStringLiteral("L-77"));
        }
        QVERIFY(!QFile::exists(delivered));

        // The factory's system is back; the station is started again.
        QVERIFY(QFile::remove(down));
        RunningStation again;
        QVERIFY(start(again));
        const auto deliveredLines = [&delivered] {
            QFile in(delivered);
            return in.open(QIODevice::ReadOnly) ? in.readAll().count('\n') : 0;
        };
        QTRY_COMPARE_WITH_TIMEOUT(deliveredLines(), 2, 15000);
        again.signal(SIGTERM);
        QVERIFY(again.flash.finish(15000));
        QVERIFY2(again.flash.exitCode() == 0, again.flash.err.constData());
        QFile deliveredFile(delivered);
        QVERIFY(deliveredFile.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = deliveredFile.readAll().split('\n');
        QFile recordFile(records);
        QVERIFY(recordFile.open(QIODevice::ReadOnly));
        const QList<QByteArray> written = recordFile.readAll().split('\n');
        QCOMPARE(lines.size(), 3); // two, and nothing after the last newline
        for (int i = 0; i < 2; ++i)
            QCOMPARE(lines.at(i), QJsonDocument::fromJson(written.at(i)).object().value(QLatin1String("slot")).toString().toUtf8()
                                          + " Ana Díaz " + written.at(i));
    }

    // At boot with an empty hub, the folder of the slots does not exist yet:
    // the station waits for it, and flashes the first board plugged there.
    // Run as a service, its table is what naviro2flash --monitor shows.
    void slotFolderAppearsLater()
    {
        const QString folder = path(QStringLiteral("by-path-later"));
        const QString records = path(QStringLiteral("later.jsonl"));
        const QString state = path(QStringLiteral("station.txt"));
        RunningStation station;
        station.start({QStringLiteral("--watch"), QStringLiteral("--port"), QStringLiteral("A=") + folder + QStringLiteral("/slot"),
                       QStringLiteral("--image"), image, QStringLiteral("--record"), records, QStringLiteral("--state"), state});
        QVERIFY(station.flash.process.waitForStarted());
        QTRY_VERIFY(station.said("station: watching A="));
        QVERIFY(QDir().mkpath(folder));
        auto board = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(board);
        QVERIFY(plug(*board, folder + QStringLiteral("/slot")));
        QTRY_COMPARE_WITH_TIMEOUT(recordsIn(records).size(), 1, 10000);
        QCOMPARE(recordsIn(records).first().value(QStringLiteral("slot")).toString(), QStringLiteral("A"));
        QCOMPARE(board->image(), imageBytes);

        // What --monitor -1 prints, and its exit code.
        const auto monitor = [&](QByteArray *out) {
            FlashProcess shown;
            shown.start({QStringLiteral("--monitor"), QStringLiteral("-1"), QStringLiteral("--state"), state});
            shown.finish();
            if (out)
                *out = shown.out;
            return shown.exitCode();
        };
        QByteArray table;
        QTRY_VERIFY_WITH_TIMEOUT(monitor(&table) == 0 && table.contains("PASS 1"), 5000);
        QVERIFY2(QRegularExpression(QStringLiteral("\\nA  PASS at \\d\\d:\\d\\d:\\d\\d; remove the device  answers \\d+\\.\\d ms\\n"))
                         .match(QString::fromUtf8(table)).hasMatch(),
                 table.constData());
        QVERIFY2(table.contains("6000 bytes"), table.constData());

        station.signal(SIGTERM);
        QVERIFY(station.flash.finish(10000));
        QCOMPARE(station.flash.exitCode(), 0);
        // Stopped: nothing is published any more.
        QCOMPARE(monitor(nullptr), 1);
    }
};

QTEST_GUILESS_MAIN(StationTest)
#include "tst_station.moc"
