// The station's orchestration in one process (tests/support/stationrig.h):
// its clock, what its slots show and the system's port list are played by
// the test, and every port it opens is a simulated boot loader. No restart
// window is sat out: the clock moves when the test says so.

#include "fakehooks.h"
#include "liveprocess.h"
#include "slotlocks.h"
#include "stationmemory.h"
#include "stationrig.h"

#include <QSaveFile>
#include <QScopeGuard>
#include <QSemaphore>

#include <atomic>

Q_DECLARE_METATYPE(HookResult)

class TestStationFlow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void briskOperator_data();
    void briskOperator();
    void backInTheBootLoader_data();
    void backInTheBootLoader();
    void linksThatConverge();
    void linksConvergeWhileOneFlashes();
    void swapIntoADoneSlotWhileRecordsCannotBeWritten();
    void recordDiskThatHangs();
    void operatorStopsAndRetries_data();
    void operatorStopsAndRetries();
    void staleSlotLockAfterAKill();
    void locksThatCannotBeTaken_data();
    void locksThatCannotBeTaken();
    void restartOntoANewNodeBeforeTheAttemptEnded();
    void portsAppearingAndLeaving();
    void portListChangesHeard();
    void imageReplacedOnDisk_data();
    void imageReplacedOnDisk();
    void earlyRefusedOpen_data();
    void earlyRefusedOpen();
    void stoppedBeforeTheFirstFrame();
    void restartedStationRemembers_data();
    void restartedStationRemembers();
    void interruptedByAStationThatDied();
    void memoryHoldsForItsStationAndBoot_data();
    void memoryHoldsForItsStationAndBoot();
    void tableAsAMonitorFindsIt_data();
    void tableAsAMonitorFindsIt();
    void tableFromTheStart();
    void tablePerStation();
    void tableTenTimesASecond();
    void drainFinishesWhatIsUnderWay();
    void outOfDescriptors_data();
    void outOfDescriptors();
    void passStaysThroughASlowRestart_data();
    void passStaysThroughASlowRestart();
    void tableOnAShortTerminal_data();
    void tableOnAShortTerminal();
    void radioLinksAreNoBoards();
    void ownFolderAtOnce();
    void checkIn_data();
    void checkIn();
    void checkInBesideTheOthers();
    void scannedLabels();
    void labelsAreOneBoardsEach();
    void drainTakenBack();
    void oneActionForTheOperator_data();
    void oneActionForTheOperator();
    void boardLeavesDuringItsCheckIn_data();
    void boardLeavesDuringItsCheckIn();
};

// Four slots, five boards each: every board is pulled 2 s after its record
// and the next plugged 1 s later, inside the restart window of the last
// update, while the updated board's application shows up on a node of its
// own 100 ms after its reboot command.
void TestStationFlow::briskOperator_data()
{
    QTest::addColumn<bool>("serialNumbers");
    QTest::newRow("no serial numbers") << false;
    QTest::newRow("serial numbers") << true;
}

void TestStationFlow::briskOperator()
{
    QFETCH(bool, serialNumbers);
    const QStringList slotNames {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D")};
    const int rounds = 5;
    StationRig rig(slotNames);
    QVERIFY(rig.start());

    std::vector<std::unique_ptr<Board>> boards;
    for (int round = 0; round < rounds; ++round) {
        const int first = int(boards.size());
        for (const QString &slot : slotNames) {
            auto board = std::make_unique<Board>();
            if (serialNumbers)
                board->serial = QStringLiteral("SN-%1-%2").arg(slot).arg(round);
            const QString node = QStringLiteral("/dev/ttyUSB-%1%2").arg(slot).arg(round);
            board->restartNode = node + QStringLiteral("-app");
            rig.system.plug(board.get(), node, StationRig::slotPath(slot));
            boards.push_back(std::move(board));
        }
        rig.station->look();
        // Every board of the round updated and running its application.
        RIG_VERIFY(rig, std::all_of(boards.begin() + first, boards.end(),
                                             [](const auto &board) { return board->running; })
                                         && rig.idle());
        QCOMPARE(rig.recorded().size(), int(boards.size()));
        // The restarted applications are seen and asked once each.
        rig.advance(100);
        RIG_VERIFY(rig, std::all_of(boards.begin() + first, boards.end(),
                                [](const auto &board) { return board->applicationHandshakes() == 1; })
                    && rig.idle());
        for (const QString &slot : slotNames) {
            QVERIFY2(rig.row(slot).contains(QLatin1String("PASS at")), qPrintable(rig.row(slot)));
            QVERIFY2(rig.row(slot).contains(QLatin1String("restarted")), qPrintable(rig.row(slot)));
        }
        rig.advance(2000);
        for (const QString &slot : slotNames)
            rig.system.pull(StationRig::slotPath(slot));
        rig.advance(1);
        rig.advance(999);
    }

    const QList<QJsonObject> records = rig.recorded();
    QCOMPARE(records.size(), int(boards.size()));
    // Every field of a station's record, none missing (a missing one would
    // read as 0 or "" below); how soon after the slot's last update comes
    // with the boards that came within its window (all but the first round)
    // and were not known by their serial numbers to be other boards.
    QStringList fields {"started", "record_id", "previous_sha256", "station", "slot", "port", "location", "by_path", "serial_number", "usb_id",
                        "image", "image_label", "image_size", "image_sha256", "expected_sha256", "result", "cause",
                        "message", "bytes_acknowledged", "percent", "chunk_size", "seconds", "answer_ms_median",
                        "answer_ms_p95", "tool_version"};
    fields.sort();
    QSet<QString> ids; // each record its own
    for (int i = 0; i < records.size(); ++i) {
        const QJsonObject &record = records.at(i);
        ids.insert(record.value(QLatin1String("record_id")).toString());
        QStringList keys = record.keys();
        QCOMPARE(keys.removeAll(QStringLiteral("seconds_since_slot_update")), serialNumbers || i < slotNames.size() ? 0 : 1);
        QCOMPARE(keys, fields);
        QCOMPARE(record.value(QLatin1String("result")).toString(), QStringLiteral("updated"));
    }
    ids.remove(QString());
    QCOMPARE(ids.size(), records.size());
    for (const auto &board : boards) {
        QCOMPARE(board->bootLoaderHandshakes(), 1);
        QCOMPARE(board->updates(), 1);
        QVERIFY(board->received(rig.image));
        QCOMPARE(board->applicationHandshakes(), 1);
    }
    QCOMPARE(rig.flasher.count(FlashResult::Updated), int(boards.size()));
    QCOMPARE(rig.flasher.total(), int(boards.size()));
}

// The board just updated comes back in its boot loader: with its serial
// number it is that board (recorded as a failure, not flashed again);
// without one it could be the next board and is flashed.
void TestStationFlow::backInTheBootLoader_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QStringList>("results");
    QTest::addColumn<int>("updates");
    QTest::newRow("serial number shown") << QStringLiteral("SN-7") << QStringList {"updated", "failed"} << 1;
    QTest::newRow("no serial number") << QString() << QStringList {"updated", "updated"} << 2;
}

void TestStationFlow::backInTheBootLoader()
{
    QFETCH(QString, serial);
    QFETCH(QStringList, results);
    QFETCH(int, updates);
    StationRig rig({QStringLiteral("A")});
    QVERIFY(rig.start());
    Board board;
    board.serial = serial;
    board.afterReboot = Board::AfterReboot::BootLoader;
    board.bootLoaderReturns = 1;
    board.restartNode = QStringLiteral("/dev/ttyACM1");
    rig.system.plug(&board, QStringLiteral("/dev/ttyACM0"), StationRig::slotPath(QStringLiteral("A")));
    // The station asks what is in the slot as soon as the update has ended.
    rig.station->look();
    RIG_COMPARE(rig, rig.recorded().size(), 2);
    RIG_VERIFY(rig, rig.idle());

    const QList<QJsonObject> records = rig.recorded();
    QStringList seen;
    for (const QJsonObject &record : records)
        seen.append(record.value(QLatin1String("result")).toString());
    QCOMPARE(seen, results);
    QCOMPARE(board.updates(), updates);
    QCOMPARE(board.bootLoaderHandshakes(), 2);
    const QJsonObject second = records.at(1);
    QCOMPARE(second.value(QLatin1String("slot")).toString(), QStringLiteral("A"));
    QVERIFY(second.contains(QLatin1String("seconds_since_slot_update")));
    // On the station's clock: no more than the second attempt's own time.
    const double since = second.value(QLatin1String("seconds_since_slot_update")).toDouble();
    QVERIFY2(since >= 0.0 && since <= 0.2, qPrintable(QString::number(since)));
    if (!serial.isEmpty()) {
        QVERIFY2(second.value(QLatin1String("message")).toString().contains(QLatin1String("back in the boot loader")),
                 qPrintable(second.value(QLatin1String("message")).toString()));
        // Asked, and let go after its handshake: not one byte of the image.
        QCOMPARE(board.bootLoaderLines.last()->commandLog(), QList<int> {0});
        QVERIFY(rig.row(QStringLiteral("A")).startsWith(QLatin1String("A  FAIL at")));
        // Published as values: its urgency on a short screen, when and why.
        const QJsonObject slot = rig.published(QStringLiteral("A"));
        QCOMPARE(slot.value(QLatin1String("urgency")).toInt(), 1);
        QCOMPARE(slot.value(QLatin1String("state")).toString(), QStringLiteral("done"));
        QVERIFY(slot.value(QLatin1String("cause")).toString().contains(QLatin1String("back in the boot loader")));
        QVERIFY(!slot.value(QLatin1String("failed_at")).toString().isEmpty());
        QCOMPARE(slot.value(QLatin1String("board")).toString(), serial);
    }
}

// Two slots whose links come to lead to one node: which board is in which
// slot is unknown, so neither is flashed, and nothing is recorded, until
// they part again.
void TestStationFlow::linksThatConverge()
{
    StationRig rig({QStringLiteral("A"), QStringLiteral("B")});
    QVERIFY(rig.start());
    Board board;
    rig.system.plug(&board, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    rig.system.links.insert(StationRig::slotPath(QStringLiteral("B")), QStringLiteral("/dev/ttyUSB0"));
    rig.advance(10);
    rig.advance(10);
    // No job was started (a job opens its port only once the loop runs).
    QVERIFY(rig.idle());
    QCOMPARE(rig.system.opens, 0);
    QVERIFY2(rig.row(QStringLiteral("A")).contains(QLatin1String("SKIPPED")), qPrintable(rig.table()));
    QVERIFY2(rig.row(QStringLiteral("B")).contains(QLatin1String("SKIPPED")), qPrintable(rig.table()));
    QVERIFY(rig.recorded().isEmpty());

    rig.system.links.remove(StationRig::slotPath(QStringLiteral("B")));
    rig.advance(10);
    RIG_COMPARE(rig, board.updates(), 1);
    RIG_COMPARE(rig, rig.recorded().size(), 1);
    QCOMPARE(rig.recorded().first().value(QLatin1String("slot")).toString(), QStringLiteral("A"));
    QCOMPARE(board.bootLoaderHandshakes(), 1);
}

// While records cannot be written, no new board is flashed, also one that
// is swapped straight into a slot whose update is done; once they can be
// written again, the waiting record goes first and the board is flashed.
// A slot comes to lead to the node of a board another slot is flashing:
// that update goes on and says so; only the newcomer is skipped.
void TestStationFlow::linksConvergeWhileOneFlashes()
{
    StationRig rig({QStringLiteral("A"), QStringLiteral("B")});
    QVERIFY(rig.start());
    Board board;
    rig.system.plug(&board, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    rig.station->look();
    rig.system.links.insert(StationRig::slotPath(QStringLiteral("B")), QStringLiteral("/dev/ttyUSB0"));
    rig.station->look();
    QVERIFY2(rig.row(QStringLiteral("A")).contains(QLatin1String("flashing")), qPrintable(rig.table()));
    QVERIFY2(rig.row(QStringLiteral("B")).contains(QLatin1String("SKIPPED")), qPrintable(rig.table()));
    RIG_COMPARE(rig, rig.recorded().size(), 1);
    QCOMPARE(rig.recorded().first().value(QLatin1String("slot")).toString(), QStringLiteral("A"));
    QCOMPARE(rig.recorded().first().value(QLatin1String("result")).toString(), QStringLiteral("updated"));
}

void TestStationFlow::swapIntoADoneSlotWhileRecordsCannotBeWritten()
{
#ifndef Q_OS_LINUX
    QSKIP("a device that is always full is /dev/full");
#else
    QTemporaryDir links;
    const QString recordPath = links.filePath(QStringLiteral("records.jsonl"));
    const QString goodFile = links.filePath(QStringLiteral("records-good.jsonl"));
    QVERIFY(QFile::link(QStringLiteral("/dev/full"), recordPath));
    StationRig rig({QStringLiteral("A")}, recordPath);
    QVERIFY(rig.start());
    Board first;
    first.serial = QStringLiteral("SN-1");
    first.hangsUpAtReboot = false; // stays where it is: the slot is Done
    rig.system.plug(&first, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    rig.station->look();
    RIG_COMPARE(rig, first.updates(), 1);
    RIG_VERIFY(rig, rig.idle() && rig.flasher.recordsBlocked());
    QCOMPARE(rig.flasher.recordsMissing(), 1);

    // Swapped between two looks: another board on the same node.
    Board second;
    second.serial = QStringLiteral("SN-2");
    rig.system.plug(&second, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    rig.advance(3000);
    QVERIFY2(rig.idle(), qPrintable(rig.table()));
    rig.advance(3000);
    QVERIFY(rig.idle());
    QVERIFY2(rig.table().contains(QLatin1String("NOT TAKING DEVICES")), qPrintable(rig.table()));

    // The path now names a file that can be written, and the station is
    // told to reopen it (SIGHUP); the next look takes devices again.
    QVERIFY(QFile::remove(recordPath));
    QVERIFY(QFile::link(goodFile, recordPath));
    rig.flasher.reopenRecords();
    rig.advance(10);
    RIG_COMPARE(rig, second.updates(), 1);
    RIG_VERIFY(rig, rig.idle());
    const QList<QJsonObject> records = readRecords(goodFile);
    QCOMPARE(records.size(), 2);
    QCOMPARE(records.at(0).value(QLatin1String("serial_number")).toString(), QStringLiteral("SN-1"));
    QCOMPARE(records.at(1).value(QLatin1String("serial_number")).toString(), QStringLiteral("SN-2"));
    QCOMPARE(rig.flasher.recordsMissing(), 0);
#endif
}

// A record disk that hangs (an NFS share gone away, a frozen filesystem):
// records are written on a thread of their own, so the boards go on being
// flashed, the table says that records wait and no new board is taken, a
// stop is not held up, and the records reach the file, in order, once the
// disk is back.
void TestStationFlow::recordDiskThatHangs()
{
    QSemaphore diskBack;
    std::atomic<int> syncs {0};
    std::atomic<bool> onBoardsThread {false};
    StationRig rig({QStringLiteral("A"), QStringLiteral("B")});
    const auto letGo = qScopeGuard([&] { diskBack.release(100); });
    QThread *const boards = QThread::currentThread();
    rig.syncRecord = [&](QFile &file, QString *error) {
        if (QThread::currentThread() == boards)
            onBoardsThread = true; // would hold every board up: not waited on here
        else
            diskBack.acquire();
        ++syncs;
        return NativeFile::sync(file, error);
    };
    QVERIFY(rig.start());
    Board first, second;
    first.serial = QStringLiteral("SN-1");
    second.serial = QStringLiteral("SN-2");
    first.hangsUpAtReboot = second.hangsUpAtReboot = false;
    rig.system.plug(&first, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    rig.system.plug(&second, QStringLiteral("/dev/ttyUSB1"), StationRig::slotPath(QStringLiteral("B")));
    rig.station->look();
    RIG_VERIFY(rig, first.updates() == 1 && second.updates() == 1 && rig.flasher.running() == 0);
    // The disk does not answer for as long as the station allows it.
    rig.system.clock.advanceTo(rig.system.now + Flasher::overdueMs);
    QVERIFY2(!onBoardsThread, "a record was written on the boards' thread");
    QCOMPARE(rig.flasher.recordsMissing(), 2);
    RIG_VERIFY(rig, rig.table().contains(QLatin1String("NOT TAKING DEVICES")));
    QVERIFY2(rig.table().contains(QLatin1String("NOT RECORDED 2")), qPrintable(rig.table()));

    QSignalSpy stopped(rig.station.get(), &Station::stopped);
    rig.station->stop();
    RIG_COMPARE(rig, stopped.count(), 1);
    QVERIFY(!rig.flasher.finishRecords(100)); // the disk still hangs: given up, not waited on for ever
    QCOMPARE(rig.flasher.waitingRecords().size(), 2);

    diskBack.release(2);
    QVERIFY(rig.flasher.finishRecords(10000));
    QCOMPARE(syncs.load(), 2);
    QStringList serials;
    for (const QJsonObject &record : rig.recorded())
        serials.append(record.value(QLatin1String("serial_number")).toString());
    QCOMPARE(serials.size(), 2);
    QVERIFY2(serials.contains(QStringLiteral("SN-1")) && serials.contains(QStringLiteral("SN-2")), qPrintable(serials.join(' ')));
}

// The operator's hand on one slot: Stop ends the update under way, which is
// recorded as stopped by the operator (before its first frame too: the
// operator asked for it), and the board is not taken again by itself; Retry
// takes the board that waits as a new arrival. The other slot is untouched.
void TestStationFlow::operatorStopsAndRetries_data()
{
    QTest::addColumn<bool>("midTransfer");
    QTest::newRow("before the first frame") << false;
    QTest::newRow("in the middle of the image") << true;
}

void TestStationFlow::operatorStopsAndRetries()
{
    QFETCH(bool, midTransfer);
    StationRig rig({QStringLiteral("A"), QStringLiteral("B")});
    QVERIFY(rig.start());
    Board board, other;
    board.hangsUpAtReboot = other.hangsUpAtReboot = false;
    QVERIFY(!rig.station->stopSlot(0)); // nothing under way
    QVERIFY(!rig.station->retrySlot(0)); // no board waits
    bool stopped = false;
    if (midTransfer) {
        connect(&rig.flasher, &Flasher::progress, &rig.flasher, [&](FlashJob *, qint64 acknowledged, qint64 total) {
            if (!stopped && acknowledged > 0 && acknowledged < total)
                stopped = rig.station->stopSlot(0);
        });
    }
    rig.system.plug(&board, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    rig.system.plug(&other, QStringLiteral("/dev/ttyUSB1"), StationRig::slotPath(QStringLiteral("B")));
    rig.station->look();
    if (!midTransfer)
        stopped = rig.station->stopSlot(0);
    RIG_VERIFY(rig, rig.idle() && other.updates() == 1);
    QVERIFY(stopped);
    QCOMPARE(board.updates(), 0);
    RIG_COMPARE(rig, rig.recorded().size(), 2);
    QJsonObject stoppedRecord;
    for (const QJsonObject &record : rig.recorded())
        if (record.value(QLatin1String("slot")).toString() == QLatin1String("A"))
            stoppedRecord = record;
    QCOMPARE(stoppedRecord.value(QLatin1String("result")).toString(), QStringLiteral("interrupted"));
    QCOMPARE(stoppedRecord.value(QLatin1String("message")).toString(), QStringLiteral("stopped by the operator"));
    QCOMPARE(rig.station->views().first().phase, SlotView::Phase::Failed);
    QVERIFY(Station::canRetry(rig.station->views().first()));

    rig.advance(3000); // not taken again by itself
    QVERIFY(rig.idle());
    QCOMPARE(rig.recorded().size(), 2);

    QVERIFY(rig.station->retrySlot(0));
    RIG_VERIFY(rig, board.updates() == 1 && rig.idle());
    RIG_COMPARE(rig, rig.recorded().size(), 3);
    QCOMPARE(rig.recorded().last().value(QLatin1String("result")).toString(), QStringLiteral("updated"));
    QCOMPARE(rig.station->views().first().phase, SlotView::Phase::Passed);
    QCOMPARE(other.updates(), 1);
}

// Without slots: a board that does not answer the reboot command is still
// in its attempt (the restart wait) when its application appears on a new
// port. That port is judged only once the attempt has ended, and is then
// known for the updated board: not asked, not recorded.
void TestStationFlow::restartOntoANewNodeBeforeTheAttemptEnded()
{
    StationRig rig(QStringList {});
    QVERIFY(rig.start());
    Board board;
    board.serial = QStringLiteral("SN-42");
    board.hangsUpAtReboot = false;
    board.restartNode = QStringLiteral("/dev/ttyACM1");
    // Long enough that the attempt is seen waiting for the restart.
    rig.flasher.setStepTimeout(1000);
    rig.system.plug(&board, QStringLiteral("/dev/ttyACM0"));
    rig.advance(10);
    RIG_VERIFY(rig, board.running);
    // The attempt is waiting for the restart; the new port is there.
    QVERIFY(!rig.idle());
    rig.advance(10);
    QCOMPARE(board.applicationHandshakes(), 0);
    RIG_VERIFY(rig, rig.idle());
    rig.advance(10);
    rig.advance(10);
    RIG_COMPARE(rig, rig.recorded().size(), 1);
    QCOMPARE(rig.recorded().first().value(QLatin1String("result")).toString(), QStringLiteral("updated"));
    QCOMPARE(board.applicationHandshakes(), 0);
    QCOMPARE(rig.flasher.total(), 1);
}

// Without slots (and on Windows, where there is no folder of nodes to watch)
// the station follows the system's port list: a port there at the start is
// never touched, each port that appears is a slot of its own, and a port
// that leaves and comes back with another board is flashed again.
void TestStationFlow::portsAppearingAndLeaving()
{
    StationRig rig(QStringList {});
    Board modem; // not ours, and there before the station
    rig.system.plug(&modem, QStringLiteral("COM1"));
    QVERIFY(rig.start());
    rig.advance(10);

    Board first;
    first.restartNode = QStringLiteral("COM3"); // its application keeps the port
    rig.system.plug(&first, QStringLiteral("COM3"));
    rig.advance(10);
    RIG_COMPARE(rig, rig.recorded().size(), 1);
    RIG_VERIFY(rig, rig.idle());
    QVERIFY2(rig.row(QStringLiteral("COM3")).contains(QLatin1String("PASS at")), qPrintable(rig.table()));

    // Pulled; the next board on the same port, long after the restart window.
    rig.system.nodes.remove(QStringLiteral("COM3"));
    rig.advance(10);
    Board second;
    rig.advance(2 * StationRig::windowMs);
    QVERIFY2(rig.row(QStringLiteral("COM3")).contains(QLatin1String("waiting")), qPrintable(rig.table()));
    rig.system.plug(&second, QStringLiteral("COM3"));
    rig.advance(10);
    RIG_COMPARE(rig, rig.recorded().size(), 2);
    RIG_VERIFY(rig, rig.idle());

    QCOMPARE(modem.bootLoaderHandshakes() + modem.applicationHandshakes(), 0);
    QVERIFY(rig.row(QStringLiteral("COM1")).isEmpty());
    for (const QJsonObject &record : rig.recorded()) {
        QCOMPARE(record.value(QLatin1String("result")).toString(), QStringLiteral("updated"));
        QCOMPARE(record.value(QLatin1String("slot")).toString(), QStringLiteral("COM3"));
    }
    QCOMPARE(first.updates(), 1);
    QCOMPARE(second.updates(), 1);
}

// The image's file replaced on disk under a running station (a package's
// upgrade renames a new program over the old one): the station says so, in
// its table and its published summary, and takes no new board; what it
// flashed before keeps its record.
void TestStationFlow::imageReplacedOnDisk_data()
{
    QTest::addColumn<bool>("boardAtOnce");
    QTest::newRow("seen by itself") << false;
    // Put in the moment after the replacement, before any slow look.
    QTest::newRow("a board put in at once") << true;
}

void TestStationFlow::imageReplacedOnDisk()
{
    QFETCH(bool, boardAtOnce);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = dir.filePath(QStringLiteral("naviro2flash"));
    QFile first(program);
    QVERIFY(first.open(QIODevice::WriteOnly) && first.write("old program") > 0);
    first.close();
    StationRig rig(QStringList {QStringLiteral("A"), QStringLiteral("B")});
    rig.station->setImageSources({program});
    QVERIFY(rig.start());
    Board before;
    rig.system.plug(&before, QStringLiteral("ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    RIG_VERIFY(rig, rig.until([&] { return rig.recorded().size() == 1 && rig.idle(); }));

    // A new file renamed over the old one, as a package manager writes it.
    QSaveFile upgrade(program);
    QVERIFY(upgrade.open(QIODevice::WriteOnly) && upgrade.write("the new program") > 0);
    QVERIFY(upgrade.commit());
    Board after;
    if (boardAtOnce) {
        rig.system.plug(&after, QStringLiteral("ttyUSB1"), StationRig::slotPath(QStringLiteral("B")));
        rig.station->look();
        QVERIFY(!rig.station->restartNeeded().isEmpty());
    }
    RIG_VERIFY(rig, rig.until([&] { return !rig.station->restartNeeded().isEmpty(); }, 2 * PublishedTable::heartbeatMs));
    QVERIFY2(rig.table().contains(QLatin1String("RESTART NEEDED: ")), qPrintable(rig.table()));
    QVERIFY(!rig.station->summary().restartNeeded.isEmpty());

    if (!boardAtOnce)
        rig.system.plug(&after, QStringLiteral("ttyUSB1"), StationRig::slotPath(QStringLiteral("B")));
    rig.advance(10);
    QVERIFY(!rig.until([&] { return rig.recorded().size() > 1; }, 10000));
    QCOMPARE(after.bootLoaderHandshakes(), 0);
    QCOMPARE(before.updates(), 1);
}

// Where the system says when its port list changes (Windows' registry of
// serial ports), the list is read when it says so and at a slow look now and
// then, not on every look: a board that appears is flashed as soon as the
// change is heard, and one whose change went unheard at the slow look.
void TestStationFlow::portListChangesHeard()
{
    StationRig rig(QStringList {});
    rig.system.notifies = true;
    QVERIFY(rig.start());
    QVERIFY(rig.system.portsChanged);
    const int readsAtStart = rig.system.listReads;
    for (int i = 0; i < 10; ++i)
        rig.advance(10);
    QCOMPARE(rig.system.listReads, readsAtStart);

    Board first;
    rig.system.plug(&first, QStringLiteral("COM3"));
    rig.system.portsChanged();
    RIG_VERIFY(rig, rig.until([&] { return rig.recorded().size() == 1 && rig.idle(); }, 1000));
    QCOMPARE(first.updates(), 1);

    Board unheard;
    rig.system.plug(&unheard, QStringLiteral("COM4"));
    rig.advance(10);
    QCOMPARE(rig.recorded().size(), 1);
    RIG_VERIFY(rig, rig.until([&] { return rig.recorded().size() == 2 && rig.idle(); }, Station::notifiedLookMs + 1000));
    QCOMPARE(unheard.updates(), 1);
}

// The node exists a moment before udev has given it its group and mode: an
// open refused within the first second is tried again, a few times.
void TestStationFlow::earlyRefusedOpen_data()
{
    QTest::addColumn<int>("refusals");
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("opens");
    QTest::newRow("refused twice, then open") << 2 << QStringLiteral("updated") << 3;
    QTest::newRow("refused for good") << 1000 << QStringLiteral("no-device") << 6;
}

void TestStationFlow::earlyRefusedOpen()
{
    QFETCH(int, refusals);
    QFETCH(QString, result);
    QFETCH(int, opens);
    StationRig rig({QStringLiteral("A")});
    QVERIFY(rig.start());
    Board board;
    board.hangsUpAtReboot = false; // its restart is not what is counted
    rig.system.plug(&board, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    rig.system.nodes[QStringLiteral("/dev/ttyUSB0")].refusals = refusals;
    rig.station->look();
    RIG_COMPARE(rig, rig.recorded().size(), 1);
    RIG_VERIFY(rig, rig.idle());
    const QJsonObject record = rig.recorded().first();
    QCOMPARE(record.value(QLatin1String("result")).toString(), result);
    QCOMPARE(rig.system.opens, opens);
    if (result != QLatin1String("updated"))
        QCOMPARE(record.value(QLatin1String("cause")).toString(), QStringLiteral("open-failed"));
}

// The stop flag goes up (a signal) as a board's job starts: it ends before
// its first frame. Nothing reached the board, so it is neither counted nor
// recorded as interrupted, and no board is started after it.
void TestStationFlow::stoppedBeforeTheFirstFrame()
{
    StationRig rig({QStringLiteral("A")});
    std::atomic<bool> stop {false};
    rig.flasher.setStopFlag(&stop);
    QVERIFY(rig.start());
    Board board;
    rig.system.plug(&board, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    rig.station->look();
    // Up between the job's start and its first frame.
    stop = true;
    RIG_VERIFY(rig, rig.system.opens == 1 && rig.idle());
    rig.advance(10);
    QCOMPARE(rig.system.opens, 1);
    QCOMPARE(board.bootLoaderHandshakes(), 0);
    QCOMPARE(rig.flasher.untried(), 1);
    QCOMPARE(rig.flasher.total(), 0);
    QVERIFY(rig.recorded().isEmpty());
    QVERIFY2(!rig.row(QStringLiteral("A")).contains(QLatin1String("FAIL")), qPrintable(rig.table()));
}

// A drain (before an upgrade): the board under way is finished and
// recorded as updated, a board plugged meanwhile is not started, and the
// station stops once the last update has ended.
void TestStationFlow::drainFinishesWhatIsUnderWay()
{
    StationRig rig({QStringLiteral("A"), QStringLiteral("B")});
    QVERIFY(rig.start());
    QSignalSpy stopped(rig.station.get(), &Station::stopped);
    Board first;
    rig.system.plug(&first, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    rig.station->look();
    QVERIFY(!rig.idle());
    rig.station->drain();
    QVERIFY2(rig.table().contains(QLatin1String("DRAINING")), qPrintable(rig.table()));
    Board second;
    rig.system.plug(&second, QStringLiteral("/dev/ttyUSB1"), StationRig::slotPath(QStringLiteral("B")));
    rig.advance(10);
    RIG_COMPARE(rig, stopped.count(), 1);
    QVERIFY(rig.flasher.finishRecords(5000)); // as a front end does once its station stopped
    QCOMPARE(first.updates(), 1);
    QCOMPARE(second.bootLoaderHandshakes(), 0);
    const QList<QJsonObject> records = rig.recorded();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().value(QLatin1String("result")).toString(), QStringLiteral("updated"));
}

// A station started again (a crash, a service restart, an upgrade) keeps
// the PASS of the board that passed before only for that board: the same
// node, untouched since (not asked again), or a node that appeared within
// the restart window after it (asked; silence is its application). A board
// put in later, or a memory that another station wrote, is a new board: a
// silent one is a failure with its record.
namespace {
enum class AfterTheStop {
    StillThere,         // the board that passed sits on its node, untouched
    RestartedMeanwhile, // it re-enumerated while no station ran
    SilentBoardLater,   // taken out; a silent board put in three days later
    NewBoardLater,      // taken out; a board in its boot loader put in
    AnotherStation,     // the memory is another station's
    AnotherImage,       // the board that passed, untouched; the station restarted with another image
    DamagedMemory,      // the board that passed, untouched; its memory zero-filled by a power cut
};
}
Q_DECLARE_METATYPE(AfterTheStop)
Q_DECLARE_METATYPE(SlotMemory::Kind)
Q_DECLARE_METATYPE(PublishedTable::Found)
Q_DECLARE_METATYPE(SlotView::Remedy)
Q_DECLARE_METATYPE(FlashResult)
Q_DECLARE_METATYPE(AttemptCause)

void TestStationFlow::restartedStationRemembers_data()
{
    QTest::addColumn<AfterTheStop>("afterTheStop");
    QTest::addColumn<int>("handshakes");
    QTest::addColumn<QStringList>("results");
    QTest::addColumn<QString>("row");
    QTest::newRow("the board that passed, untouched") << AfterTheStop::StillThere << 0 << QStringList {"updated"}
                                                      << "PASS at %1 before the restart; remove the device";
    QTest::newRow("it restarted while no station ran") << AfterTheStop::RestartedMeanwhile << 1 << QStringList {"updated"}
                                                       << "PASS at %1 before the restart, restarted";
    QTest::newRow("a silent board three days later") << AfterTheStop::SilentBoardLater << 1
                                                     << QStringList {"updated", "no-device"} << "FAIL at";
    QTest::newRow("a board in its boot loader") << AfterTheStop::NewBoardLater << 2 << QStringList {"updated", "updated"}
                                                << "remove the device";
    QTest::newRow("another station's memory") << AfterTheStop::AnotherStation << 1
                                              << QStringList {"updated", "no-device"} << "FAIL at";
    // The board passed with the old image: it is asked, as any new board.
    QTest::newRow("another image since") << AfterTheStop::AnotherImage << 1 << QStringList {"updated", "no-device"}
                                         << "FAIL at";
    QTest::newRow("a damaged memory") << AfterTheStop::DamagedMemory << 1 << QStringList {"updated", "no-device"}
                                      << "FAIL at";
}

void TestStationFlow::restartedStationRemembers()
{
    QFETCH(AfterTheStop, afterTheStop);
    QFETCH(int, handshakes);
    QFETCH(QStringList, results);
    QFETCH(QString, row);
    const QString slot = StationRig::slotPath(QStringLiteral("A"));
    const QString node = QStringLiteral("/dev/ttyACM0");
    QTemporaryDir folder;
    const QString recordPath = folder.filePath(QStringLiteral("records.jsonl"));
    const QString memory = folder.filePath(QStringLiteral("memory"));
    Board board;
    Board next;
    next.running = afterTheStop == AfterTheStop::SilentBoardLater;
    QMap<QString, FakeSystem::Node> nodes;
    QMap<QString, QString> links;
    qint64 stoppedAt = 0;
    int nodesMade = 0;
    QString passedAt;
    {
        StationRig before({QStringLiteral("A")}, recordPath);
        before.keepMemoryIn(memory);
        QVERIFY(before.start());
        before.system.plug(&board, node, slot);
        before.station->look();
        // Its application comes back on a node of its own and is asked.
        RIG_VERIFY(before, before.row(QStringLiteral("A")).contains(QLatin1String("restarted")));
        QCOMPARE(before.recorded().size(), 1);
        passedAt = before.published(QStringLiteral("A")).value(QLatin1String("passed_at")).toString();
        nodes = before.system.nodes;
        links = before.system.links;
        stoppedAt = before.system.now;
        nodesMade = before.system.nodesMade;
    }

    // The world goes on while no station runs.
    SaidLines lines;
    if (afterTheStop == AfterTheStop::DamagedMemory) {
        const QFileInfoList files = QDir(memory).entryInfoList(QDir::Files);
        QCOMPARE(files.size(), 1);
        QFile file(files.first().filePath());
        QVERIFY(file.open(QIODevice::ReadWrite));
        const qint64 size = file.size();
        QCOMPARE(file.write(QByteArray(int(size), '\0')), size);
    }
    StationRig after({QStringLiteral("A")}, recordPath, &lines,
                     afterTheStop == AfterTheStop::AnotherImage ? StationRig::defaultImageBytes + 1 : StationRig::defaultImageBytes);
    after.keepMemoryIn(memory, afterTheStop == AfterTheStop::AnotherStation ? QStringLiteral("another") : QString());
    after.system.nodes = nodes;
    after.system.links = links;
    after.system.nodesMade = nodesMade;
    after.system.now = stoppedAt + 1000;
    switch (afterTheStop) {
    case AfterTheStop::StillThere:
    case AfterTheStop::AnotherStation:
    case AfterTheStop::AnotherImage:
    case AfterTheStop::DamagedMemory:
        break;
    case AfterTheStop::RestartedMeanwhile:
        after.system.pull(slot);
        after.system.plug(&board, node, slot);
        break;
    case AfterTheStop::SilentBoardLater:
    case AfterTheStop::NewBoardLater:
        after.system.pull(slot);
        after.system.now += 3 * 24 * 3600 * 1000LL;
        after.system.plug(&next, node, slot);
        break;
    }
    after.system.now += 500;
    QVERIFY(after.start());
    RIG_VERIFY(after, after.idle());
    QCOMPARE(after.system.opens, handshakes);
    QStringList seen;
    for (const QJsonObject &record : after.recorded())
        seen.append(record.value(QLatin1String("result")).toString());
    QCOMPARE(seen, results);
    if (row.contains(QLatin1String("%1")))
        row = row.arg(passedAt);
    QVERIFY2(after.row(QStringLiteral("A")).contains(row), qPrintable(after.table()));
    const QString said = lines.all.join(QLatin1Char('\n'));
    if (afterTheStop == AfterTheStop::DamagedMemory)
        QVERIFY2(said.contains(QLatin1String("cannot be read")), qPrintable(said));
    if (afterTheStop == AfterTheStop::AnotherImage)
        QVERIFY2(said.contains(QLatin1String("got another image")), qPrintable(said));
}

// A station killed while a board was being flashed (the OOM killer, a
// crash, a stop timeout's SIGKILL): the next start records that board as
// interrupted, with how far it got, and asks whatever is in the slot now as
// a new board.
void TestStationFlow::interruptedByAStationThatDied()
{
    QTemporaryDir folder;
    const QString memoryFolder = folder.filePath(QStringLiteral("memory"));
    const QString slot = StationRig::slotPath(QStringLiteral("A"));
    {
        StationMemory memory(memoryFolder, QString());
        SlotMemory underWay;
        underWay.kind = SlotMemory::Kind::UnderWay;
        underWay.slot = QStringLiteral("A");
        underWay.path = slot;
        underWay.pid = 999999; // no such process
        underWay.device.serialNumber = QStringLiteral("B-2");
        underWay.location = QStringLiteral("/dev/ttyACM3");
        underWay.started = QDateTime::currentDateTimeUtc().addSecs(-10);
        underWay.startedMs = 1000;
        underWay.writtenMs = 7000;
        underWay.bytesAcknowledged = 154 * 1024;
        underWay.totalBytes = 588 * 1024;
        QString error;
        QVERIFY2(memory.write(underWay, &error), qPrintable(error));
    }
    StationRig rig({QStringLiteral("A")});
    rig.keepMemoryIn(memoryFolder);
    Board halfFlashed;
    halfFlashed.running = true; // what it runs now says nothing
    rig.system.plug(&halfFlashed, QStringLiteral("/dev/ttyACM3"), slot);
    QVERIFY(rig.start());
    RIG_VERIFY(rig, rig.idle() && rig.recorded().size() == 2);
    const QList<QJsonObject> records = rig.recorded();
    const QJsonObject interrupted = records.at(0);
    QCOMPARE(interrupted.value(QLatin1String("result")).toString(), QStringLiteral("interrupted"));
    QCOMPARE(interrupted.value(QLatin1String("slot")).toString(), QStringLiteral("A"));
    QCOMPARE(interrupted.value(QLatin1String("serial_number")).toString(), QStringLiteral("B-2"));
    QCOMPARE(interrupted.value(QLatin1String("location")).toString(), QStringLiteral("/dev/ttyACM3"));
    QCOMPARE(interrupted.value(QLatin1String("percent")).toInt(), 26);
    QCOMPARE(interrupted.value(QLatin1String("seconds")).toDouble(), 6.0);
    QCOMPARE(records.at(1).value(QLatin1String("result")).toString(), QStringLiteral("no-device"));
    // Recorded once: the next start finds nothing under way.
    StationRig again({QStringLiteral("A")}, rig.recordFile);
    again.keepMemoryIn(memoryFolder);
    QVERIFY(again.start());
    QCOMPARE(again.recorded().size(), 2);
}

// What a station reads back of a slot: only what a station of its name
// wrote; a PASS only from this boot (nodes and the clock begin again with
// the next), an unfinished update from any.
void TestStationFlow::memoryHoldsForItsStationAndBoot_data()
{
    QTest::addColumn<SlotMemory::Kind>("written");
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("boot");
    QTest::addColumn<SlotMemory::Kind>("read");
    const SlotMemory::Kind passed = SlotMemory::Kind::Passed;
    const SlotMemory::Kind underWay = SlotMemory::Kind::UnderWay;
    const SlotMemory::Kind none = SlotMemory::Kind::None;
    QTest::newRow("a PASS, this station, this boot") << passed << "line-3" << "boot-1" << passed;
    QTest::newRow("a PASS, another station") << passed << "line-4" << "boot-1" << none;
    QTest::newRow("a PASS, the boot before") << passed << "line-3" << "boot-0" << none;
    QTest::newRow("under way, the boot before") << underWay << "line-3" << "boot-0" << underWay;
    QTest::newRow("under way, another station") << underWay << "line-4" << "boot-1" << none;
}

void TestStationFlow::memoryHoldsForItsStationAndBoot()
{
    QFETCH(SlotMemory::Kind, written);
    QFETCH(QString, station);
    QFETCH(QString, boot);
    QFETCH(SlotMemory::Kind, read);
    QTemporaryDir folder;
    const QString slot = StationRig::slotPath(QStringLiteral("A"));
    SlotMemory memory;
    memory.kind = written;
    memory.slot = QStringLiteral("A");
    memory.path = slot;
    memory.device.nodeId = QStringLiteral("136:3");
    memory.endedMs = 5000;
    QString error;
    QVERIFY2(StationMemory(folder.path(), station, boot).write(memory, &error), qPrintable(error));
    const StationMemory reader(folder.path(), QStringLiteral("line-3"), QStringLiteral("boot-1"));
    const SlotMemory back = reader.read(slot);
    QCOMPARE(back.kind, read);
    if (read == SlotMemory::Kind::Passed) {
        QCOMPARE(back.device.nodeId, memory.device.nodeId);
        QCOMPARE(back.endedMs, memory.endedMs);
    }
    QCOMPARE(reader.read(StationRig::slotPath(QStringLiteral("B"))).kind, SlotMemory::Kind::None);
}

// What a monitor makes of what it finds where a table should be, in the
// operator's words: a live station, one that has not answered for longer
// than three heartbeats, one gone, or no table at all.
void TestStationFlow::tableAsAMonitorFindsIt_data()
{
    QTest::addColumn<QByteArray>("content"); // %pid and %published are filled in; empty: no file
    QTest::addColumn<int>("ageMs");
    QTest::addColumn<PublishedTable::Found>("found");
    QTest::addColumn<QString>("says");
    const QByteArray table = R"({"pid":%pid,"host":"%host","published":"%published","head":["head"],"slots":[]})";
    QTest::newRow("live") << table << 1000 << PublishedTable::Found::Live << QString();
    QTest::newRow("not answering") << table << 10000 << PublishedTable::Found::Silent << "has not answered for 10 s";
    QTest::newRow("gone") << QByteArray(table).replace("%pid", "999999") << 1000 << PublishedTable::Found::Gone
                          << "(pid 999999) is gone; last seen at";
#ifdef Q_OS_LINUX
    // A station is known by its process and when that started, not by its
    // program's name: another line's station, or one run through a link,
    // runs under another name; a number given to a new process since is gone.
    const QByteArray child = R"({"pid":%child,"pid_start":"%childstart","host":"%host","published":"%published","head":["head"],"slots":[]})";
    QTest::newRow("live under another name") << child << 1000 << PublishedTable::Found::Live << QString();
    QTest::newRow("its number taken by a newer process")
            << QByteArray(child).replace("%childstart", "1") << 1000 << PublishedTable::Found::Gone << "is gone";
#endif
    QTest::newRow("no table") << QByteArray() << 0 << PublishedTable::Found::Missing << "no station publishes its table at";
    QTest::newRow("the records") << QByteArray("{\"result\":\"updated\"}\n") << 0 << PublishedTable::Found::NotATable
                                 << "holds no station's table";
}

void TestStationFlow::tableAsAMonitorFindsIt()
{
    QFETCH(QByteArray, content);
    QFETCH(int, ageMs);
    QFETCH(PublishedTable::Found, found);
    QFETCH(QString, says);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("station.txt"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QProcess child; // a process of another name than naviro2flash's
    if (content.contains("%child")) {
        child.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(child.waitForStarted());
        content.replace("%childstart", processStart(child.processId()).toUtf8());
        content.replace("%child", QByteArray::number(child.processId()));
    }
    if (!content.isEmpty()) {
        content.replace("%pid", QByteArray::number(QCoreApplication::applicationPid()));
        content.replace("%host", QSysInfo::machineHostName().toUtf8());
        content.replace("%published", now.addMSecs(-ageMs).toString(Qt::ISODateWithMs).toUtf8());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    PublishedTable table;
    QString why;
    QCOMPARE(PublishedTable::read(path, &table, &why, now), found);
    child.kill();
    child.waitForFinished();
    if (says.isEmpty())
        QVERIFY2(why.isEmpty(), qPrintable(why));
    else
        QVERIFY2(why.contains(says), qPrintable(why));
}

// A station publishes its table from its start, with no slot of its own and
// nothing happening, and again at each heartbeat.
void TestStationFlow::tableFromTheStart()
{
    StationRig rig(QStringList {});
    QVERIFY(rig.start());
    QVERIFY2(rig.table().contains(QLatin1String("PASS 0")), qPrintable(rig.table()));
    QFile::remove(rig.folder.filePath(QStringLiteral("station.txt")));
    RIG_VERIFY(rig, !rig.table().isEmpty());
}

// Where a station publishes its table unless told. On Windows every
// station of a PC publishes in the machine's program data, so each station
// name has a table of its own (two stations never share one) whatever the
// name holds; elsewhere the service's runtime folder, or nothing.
// Eight boards flashed at one instant of the station's clock change their
// slots' states some fifty times: the table is published at most once per
// tenth of a second all the same, and what is published last is the last
// state.
void TestStationFlow::tableTenTimesASecond()
{
    const QStringList names {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D"),
                             QStringLiteral("E"), QStringLiteral("F"), QStringLiteral("G"), QStringLiteral("H")};
    StationRig rig(names);
    QList<qint64> published;
    QByteArray last;
    rig.station->setTableSink([&](const QByteArray &table) {
        published.append(rig.system.now);
        last = table;
    });
    QVERIFY(rig.start());
    Board boards[8];
    for (int i = 0; i < names.size(); ++i) {
        boards[i].serial = QStringLiteral("SN-%1").arg(i);
        rig.system.plug(&boards[i], QStringLiteral("/dev/ttyUSB%1").arg(i), StationRig::slotPath(names.at(i)));
    }
    const int before = int(published.size());
    rig.station->look();
    RIG_VERIFY(rig, rig.recorded().size() == 8 && rig.idle());
    rig.advance(100);
    for (int i = before + 1; i < published.size(); ++i)
        QVERIFY2(published.at(i) - published.at(i - 1) >= 100,
                 qPrintable(QStringLiteral("tables at %1 and %2 ms").arg(published.at(i - 1)).arg(published.at(i))));
    QVERIFY(published.size() > before);
    PublishedTable table;
    QVERIFY(table.fromJson(last));
    for (const QString &row : qAsConst(table.slotRows))
        QVERIFY2(row.contains(QLatin1String("PASS")), qPrintable(row));
}

void TestStationFlow::tablePerStation()
{
#ifdef Q_OS_WIN
    QTemporaryDir data;
    const QByteArray before = qgetenv("ProgramData");
    qputenv("ProgramData", QDir::toNativeSeparators(data.path()).toLocal8Bit());
    const QString line3 = PublishedTable::defaultPath(false, QStringLiteral("line 3"));
    const QString line4 = PublishedTable::defaultPath(false, QStringLiteral("line/4:\\*?"));
    const QString monitored = PublishedTable::defaultPath(true, QStringLiteral("line 3"));
    qputenv("ProgramData", before);
    QVERIFY(line3 != line4);
    QCOMPARE(monitored, line3);
    QCOMPARE(QFileInfo(line4).absolutePath(), QFileInfo(line3).absolutePath());
    QVERIFY2(QFileInfo(line4).absolutePath().startsWith(QDir::fromNativeSeparators(data.path())), qPrintable(line4));
#else
    const QByteArray before = qgetenv("RUNTIME_DIRECTORY");
    qunsetenv("RUNTIME_DIRECTORY");
    QCOMPARE(PublishedTable::defaultPath(false, QStringLiteral("line 3")), QString());
    QCOMPARE(PublishedTable::defaultPath(true, QStringLiteral("line 3")), QStringLiteral("/run/naviro2flash/station.txt"));
    qputenv("RUNTIME_DIRECTORY", "/run/naviro2flash");
    QCOMPARE(PublishedTable::defaultPath(false, QStringLiteral("line 4")), QStringLiteral("/run/naviro2flash/station.txt"));
    if (before.isEmpty())
        qunsetenv("RUNTIME_DIRECTORY");
    else
        qputenv("RUNTIME_DIRECTORY", before);
#endif
}

// The system has no descriptor to spare when a board arrives (a station
// with many slots under a low limit): the board waits, unrecorded, and is
// flashed once one frees; a board still waiting at the stop was never tried
// and has no record.
void TestStationFlow::outOfDescriptors_data()
{
    QTest::addColumn<int>("shortages");
    QTest::addColumn<QStringList>("results");
    QTest::newRow("frees after three tries") << 3 << QStringList {"updated"};
    QTest::newRow("never frees before the stop") << 1000 << QStringList {};
}

void TestStationFlow::outOfDescriptors()
{
    QFETCH(int, shortages);
    QFETCH(QStringList, results);
    StationRig rig({QStringLiteral("A")});
    QVERIFY(rig.start());
    Board board;
    board.hangsUpAtReboot = false; // its restart is not what is counted
    rig.system.plug(&board, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    rig.system.nodes[QStringLiteral("/dev/ttyUSB0")].shortages = shortages;
    rig.station->look();
    RIG_VERIFY(rig, rig.system.opens >= 1 && rig.idle());
    QVERIFY2(rig.row(QStringLiteral("A")).contains(QLatin1String("waiting: out of file descriptors")), qPrintable(rig.table()));
    QVERIFY(rig.recorded().isEmpty());
    if (results.isEmpty()) {
        RIG_VERIFY(rig, rig.system.opens >= 3);
        QSignalSpy stopped(rig.station.get(), &Station::stopped);
        rig.station->stop();
        RIG_COMPARE(rig, stopped.count(), 1);
    } else {
        RIG_COMPARE(rig, board.updates(), 1);
        RIG_VERIFY(rig, rig.idle() && !rig.recorded().isEmpty());
        QCOMPARE(rig.system.opens, shortages + 1);
    }
    QStringList seen;
    for (const QJsonObject &record : rig.recorded())
        seen.append(record.value(QLatin1String("result")).toString());
    QCOMPARE(seen, results);
    QCOMPARE(rig.flasher.total(), int(results.size()));
}

// A board that takes its time to come back after its update: gone at one
// look, back seconds later as its silent application. Its row says PASS the
// whole time (restarting, asked, restarted) and nothing more is recorded;
// past the window a silent arrival is a stranger again.
void TestStationFlow::passStaysThroughASlowRestart_data()
{
    QTest::addColumn<qint64>("awayMs");
    QTest::addColumn<int>("records");
    QTest::newRow("back after 2 s") << qint64(2000) << 1;
    QTest::newRow("back at the end of the window") << qint64(StationRig::windowMs - 10) << 1;
    QTest::newRow("back after the window") << qint64(StationRig::windowMs + 500) << 2;
}

void TestStationFlow::passStaysThroughASlowRestart()
{
    QFETCH(qint64, awayMs);
    QFETCH(int, records);
    const QString slot = StationRig::slotPath(QStringLiteral("A"));
    const QString node = QStringLiteral("/dev/ttyACM0");
    StationRig rig({QStringLiteral("A")});
    QVERIFY(rig.start());
    Board board;
    board.hangsUpAtReboot = false;
    rig.system.plug(&board, node, slot);
    rig.station->look();
    RIG_VERIFY(rig, board.running && rig.idle());
    RIG_COMPARE(rig, rig.recorded().size(), 1);

    rig.system.nodes.remove(node);
    rig.advance(1);
    QVERIFY2(rig.row(QStringLiteral("A")).contains(QLatin1String("PASS at")), qPrintable(rig.table()));
    QVERIFY2(rig.row(QStringLiteral("A")).contains(QLatin1String("restarting")), qPrintable(rig.table()));
    rig.system.now += awayMs;
    rig.system.plug(&board, node, slot);
    rig.station->look();
    RIG_VERIFY(rig, board.applicationHandshakes() == 1 && rig.idle());
    QCOMPARE(rig.recorded().size(), records);
    if (records == 1) {
        QVERIFY2(rig.row(QStringLiteral("A")).startsWith(QLatin1String("A  PASS at")), qPrintable(rig.table()));
        QVERIFY2(rig.row(QStringLiteral("A")).contains(QLatin1String("restarted")), qPrintable(rig.table()));
    } else {
        QVERIFY2(rig.row(QStringLiteral("A")).startsWith(QLatin1String("A  FAIL at")), qPrintable(rig.table()));
    }
}

// A table taller than the terminal cannot be redrawn in place: the header
// stays, and of the slots those being flashed, then those that failed.
void TestStationFlow::tableOnAShortTerminal_data()
{
    QTest::addColumn<QList<int>>("urgency");
    QTest::addColumn<int>("height");
    QTest::addColumn<QStringList>("shown");
    const QList<int> mixed {0, 2, 0, 1, 2, 0};
    QTest::newRow("room for all") << mixed << 8 << QStringList {"head", "image", "A", "B", "C", "D", "E", "F"};
    QTest::newRow("flashing, then failed")
            << mixed << 6 << QStringList {"head", "image", "B", "D", "E", "… 3 more slots not shown"};
    QTest::newRow("flashing only") << mixed << 5 << QStringList {"head", "image", "B", "E", "… 4 more slots not shown"};
    QTest::newRow("nothing urgent: the first slots")
            << QList<int> {0, 0, 0, 0, 0, 0} << 5 << QStringList {"head", "image", "A", "B", "… 4 more slots not shown"};
}

void TestStationFlow::tableOnAShortTerminal()
{
    QFETCH(QList<int>, urgency);
    QFETCH(int, height);
    QFETCH(QStringList, shown);
    const QStringList slotRows {"A", "B", "C", "D", "E", "F"};
    QCOMPARE(Station::fitTable({"head", "image"}, slotRows, urgency, height), shown);
}

// What a station killed (or a power cut) leaves on Windows: its slot's lock
// file, naming a pid that runs now (another process's), held open by nobody.
// It is taken over; a lock whose holder runs is not.
void TestStationFlow::staleSlotLockAfterAKill()
{
#ifndef Q_OS_WIN
    QSKIP("elsewhere the kernel lets go of a dead holder's lock (fcntl)");
#else
    QTemporaryDir folder;
    const QList<SlotSetting> slot {SlotSetting {QStringLiteral("A"), QStringLiteral("COM9")}};
    QFile file(folder.filePath(SlotLocks::fileNameOf(SlotLocks::pathKey(QStringLiteral("COM9")))));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::number(QCoreApplication::applicationPid()) + "\n\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    file.close();
    SlotLocks first;
    QString error;
    QStringList warnings;
    QVERIFY2(first.acquire(slot, folder.path(), &error, &warnings), qPrintable(error));
    SlotLocks second;
    QVERIFY(!second.acquire(slot, folder.path(), &error, &warnings));
    QVERIFY2(error.contains(QLatin1String("another station")), qPrintable(error));
#endif
}

// A station that cannot lock its slots does not run them: nothing would keep
// a second station off its boards.
void TestStationFlow::locksThatCannotBeTaken_data()
{
    QTest::addColumn<bool>("folderBlocked"); // else the lock file cannot be opened
    QTest::newRow("a file where the lock folder should be") << true;
#ifdef Q_OS_UNIX
    QTest::newRow("a lock file that cannot be opened") << false;
#endif
}

void TestStationFlow::locksThatCannotBeTaken()
{
    QFETCH(bool, folderBlocked);
    QTemporaryDir folder;
    QString locks = folder.filePath(QStringLiteral("locks"));
    if (folderBlocked) {
        QFile blocker(folder.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        locks = blocker.fileName() + QStringLiteral("/locks");
    } else {
        QVERIFY(QDir().mkpath(locks + QStringLiteral("/naviro2flash-slots.lock")));
    }
    SlotLocks slotLocks;
    QString error;
    QStringList warnings;
    QVERIFY(!slotLocks.acquire({SlotSetting {QStringLiteral("A"), QStringLiteral("/dev/serial/by-path/a")}}, locks, &error,
                               &warnings));
    QVERIFY2(error.contains(locks) && error.contains(QLatin1String("not started")), qPrintable(error));
}

// A station without --port takes every port the system reports for a place a
// board may appear, but a radio link: its open would page its peer. Linux
// tells the kind by sysfs, elsewhere the list's own kind (SetupAPI's).
// Everything one look asks of the system (each slot, each node, the new
// ports) costs one enumeration of the list, made again after the event loop
// turns.
void TestStationFlow::radioLinksAreNoBoards()
{
    QTemporaryDir sys; // a sysfs without entries: an rfcomm node is known by its name
    QVERIFY(sys.isValid());
    int enumerations = 0;
    const auto host = StationSystem::hostWith(
            [&enumerations] {
                ++enumerations;
                const auto port = [](const char *name, PortLookup::PortKind kind) {
                    StationSystem::ReportedPort reported;
                    reported.name = QString::fromLatin1(name);
                    reported.location = QStringLiteral("/dev/") + reported.name;
                    reported.kind = kind;
                    return reported;
                };
                return QList<StationSystem::ReportedPort> {port("ttyUSB0", PortLookup::PortKind::Usb),
                                                           port("rfcomm0", PortLookup::PortKind::Bluetooth),
                                                           port("ttyACM3", PortLookup::PortKind::Usb)};
            },
            sys.path());
    QCOMPARE(host->reportedPorts(), (QSet<QString> {"/dev/ttyUSB0", "/dev/ttyACM3"}));
    for (const char *slot : {"COM3", "COM4", "/dev/ttyUSB0"}) {
        host->observe(QString::fromLatin1(slot));
        host->nodeOf(QString::fromLatin1(slot));
    }
    QCOMPARE(host->reportedPorts().size(), 2);
    QCOMPARE(enumerations, 1);
    QCoreApplication::processEvents();
    host->reportedPorts();
    QCOMPARE(enumerations, 2);
}

QTEST_GUILESS_MAIN(TestStationFlow)
// A change in one slot's folder (its board's link made) is looked at
// there and then: the slots in that folder are asked, the board's update
// starts within the call, and no slot elsewhere is asked first. Two slots
// that come to lead to one node are still told apart by what the others
// led to at their last look.
void TestStationFlow::ownFolderAtOnce()
{
    const QString hub1 = QStringLiteral("/dev/serial/by-path/hub1");
    const QString hub2 = QStringLiteral("/dev/serial/by-path/hub2");
    StationRig rig(QList<SlotSetting> {{QStringLiteral("A"), hub1 + QStringLiteral("/a")},
                                       {QStringLiteral("B"), hub1 + QStringLiteral("/b")},
                                       {QStringLiteral("C"), hub2 + QStringLiteral("/c")}});
    QVERIFY(rig.start());
    Board board, other;
    rig.system.plug(&other, QStringLiteral("/dev/ttyUSB1"), hub2 + QStringLiteral("/c"));
    rig.station->look();
    RIG_VERIFY(rig, other.updates() == 1 && rig.idle());

    // The folder as the watcher names it: as the station gave it.
    const QString changed = Station::watchedFolder(hub1 + QStringLiteral("/a"));
    rig.system.plug(&board, QStringLiteral("/dev/ttyUSB0"), hub1 + QStringLiteral("/a"));
    rig.system.asked.clear();
    rig.station->lookInFolder(changed);
    QCOMPARE(rig.flasher.running(), 1);
    for (const QString &path : qAsConst(rig.system.asked))
        QVERIFY2(path.startsWith(hub1 + QLatin1Char('/')), qPrintable(rig.system.asked.join(QLatin1Char(' '))));
    RIG_VERIFY(rig, board.updates() == 1 && rig.idle());

    // B comes to lead to C's node: both are set aside, though C's folder
    // did not change.
    rig.system.links.insert(hub1 + QStringLiteral("/b"), QStringLiteral("/dev/ttyUSB1"));
    rig.station->lookInFolder(changed);
    QVERIFY2(rig.row(QStringLiteral("B")).contains(QLatin1String("SKIPPED")), qPrintable(rig.table()));
    QCOMPARE(other.updates(), 1);
}

#include "tst_stationflow.moc"

// The factory's check-in decides before anything is sent: a board it
// refuses is not flashed, its record says why, and its tile shows it.
void TestStationFlow::checkIn_data()
{
    QTest::addColumn<HookResult>("result");
    QTest::addColumn<QString>("expectedResult"); // of the record
    QTest::addColumn<QString>("expectedMessage");
    QTest::newRow("accepted") << FakeHooks::exited(0) << QStringLiteral("updated") << QStringLiteral("updated");
    QTest::newRow("refused with its reason")
            << FakeHooks::exited(1, QStringLiteral("board 0042 failed its test at ICT")) << QStringLiteral("refused")
            << QStringLiteral("board 0042 failed its test at ICT");
    QTest::newRow("refused without a word") << FakeHooks::exited(7) << QStringLiteral("refused")
                                            << QStringLiteral("check-in ended with status 7");
    QTest::newRow("crashed") << FakeHooks::ended(HookResult::End::Crashed) << QStringLiteral("refused")
                                            << QStringLiteral("check-in crashed");
    QTest::newRow("no answer in time") << FakeHooks::ended(HookResult::End::TimedOut) << QStringLiteral("refused")
                                       << QStringLiteral("check-in did not answer within 10 s");
    QTest::newRow("cannot be started") << FakeHooks::ended(HookResult::End::NotStarted, QStringLiteral("No such file"))
                                       << QStringLiteral("refused")
                                       << QStringLiteral("check-in could not be started: No such file");
}

void TestStationFlow::checkIn()
{
    QFETCH(HookResult, result);
    QFETCH(QString, expectedResult);
    QFETCH(QString, expectedMessage);
    StationRig rig({QStringLiteral("A")});
    FakeHooks hooks;
    hooks.answer = [&](const HookCall &) { return std::optional<HookResult>(result); };
    HookCommand command;
    command.program = QStringLiteral("/opt/mes/check-in");
    rig.station->setCheckIn(&hooks, command, 10000);
    QVERIFY(rig.start());
    Board board;
    board.serial = QStringLiteral("FT0042");
    rig.system.plug(&board, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    rig.station->look();
    RIG_VERIFY(rig, rig.idle() && rig.recorded().size() == 1);
    const QJsonObject record = rig.recorded().first();
    QCOMPARE(record.value(QLatin1String("result")).toString(), expectedResult);
    const bool accepted = expectedResult == QLatin1String("updated");
    QCOMPARE(board.bootLoaderHandshakes(), accepted ? 1 : 0); // nothing sent to a refused board
    QCOMPARE(board.updates(), accepted ? 1 : 0);
    if (!accepted) {
        QCOMPARE(record.value(QLatin1String("message")).toString(), expectedMessage);
        QCOMPARE(record.value(QLatin1String("cause")).toString(), QStringLiteral("check-in"));
        QCOMPARE(record.value(QLatin1String("serial_number")).toString(), board.serial);
        QCOMPARE(record.value(QLatin1String("slot")).toString(), QStringLiteral("A"));
        const SlotView view = rig.station->views().first();
        QCOMPARE(view.phase, SlotView::Phase::Failed);
        QCOMPARE(view.cause, QStringLiteral("refused: ") + expectedMessage);
        QCOMPARE(rig.station->summary().refused, 1);
        QVERIFY(rig.table().contains(QStringLiteral("refused 1")));
    }
    // Asked once, with the board's facts in its environment.
    QCOMPARE(hooks.calls.size(), 1);
    const HookCall &call = hooks.calls.first();
    QCOMPARE(call.command.program, QStringLiteral("/opt/mes/check-in"));
    QCOMPARE(FakeHooks::fact(call, QStringLiteral("NAVIRO2_HOOK")), QStringLiteral("check-in"));
    QCOMPARE(FakeHooks::fact(call, QStringLiteral("NAVIRO2_SLOT")), QStringLiteral("A"));
    QCOMPARE(FakeHooks::fact(call, QStringLiteral("NAVIRO2_SERIAL_NUMBER")), board.serial);
    QCOMPARE(FakeHooks::fact(call, QStringLiteral("NAVIRO2_STATION")), QStringLiteral("line 3"));
    QCOMPARE(FakeHooks::fact(call, QStringLiteral("NAVIRO2_IMAGE_SHA256")), rig.flasher.imageFacts().sha256);
    // The board's visit owns its record's id: the MES sees it at the
    // check-in and again in the record.
    QCOMPARE(FakeHooks::fact(call, QStringLiteral("NAVIRO2_RECORD_ID")), record.value(QLatin1String("record_id")).toString());
    QVERIFY(!record.value(QLatin1String("record_id")).toString().isEmpty());

    // The refused board waits to be taken out: it is not asked again.
    rig.advance(3000);
    RIG_VERIFY(rig, rig.idle());
    QCOMPARE(hooks.calls.size(), 1);
    QCOMPARE(rig.recorded().size(), 1);
}

// A check-in that takes its time holds up no other slot; a stop while it
// runs ends it, and a board never tried is not recorded; the operator's
// stop during a check-in is recorded as such.
void TestStationFlow::checkInBesideTheOthers()
{
    StationRig rig({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
    FakeHooks hooks;
    hooks.answer = [](const HookCall &call) {
        return FakeHooks::fact(call, QStringLiteral("NAVIRO2_SLOT")) == QLatin1String("B")
                ? std::optional<HookResult>(FakeHooks::exited(0))
                : std::nullopt;
    };
    HookCommand command;
    command.program = QStringLiteral("check-in");
    rig.station->setCheckIn(&hooks, command, 10000);
    QVERIFY(rig.start());
    Board slow, quick, stopped;
    rig.system.plug(&slow, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    rig.system.plug(&quick, QStringLiteral("/dev/ttyUSB1"), StationRig::slotPath(QStringLiteral("B")));
    rig.system.plug(&stopped, QStringLiteral("/dev/ttyUSB2"), StationRig::slotPath(QStringLiteral("C")));
    rig.station->look();
    RIG_VERIFY(rig, rig.idle() && quick.updates() == 1 && rig.recorded().size() == 1);
    QCOMPARE(rig.station->views().at(0).phase, SlotView::Phase::CheckingIn);
    QCOMPARE(rig.published(QStringLiteral("A")).value(QLatin1String("phase")).toString(), QStringLiteral("checking-in"));
    QCOMPARE(slow.bootLoaderHandshakes(), 0);

    QVERIFY(rig.station->stopSlot(2));
    RIG_VERIFY(rig, rig.idle() && rig.recorded().size() == 2);
    QCOMPARE(rig.recorded().last().value(QLatin1String("result")).toString(), QStringLiteral("interrupted"));
    QCOMPARE(rig.recorded().last().value(QLatin1String("message")).toString(),
             QStringLiteral("stopped by the operator during the check-in"));
    QCOMPARE(stopped.bootLoaderHandshakes(), 0);

    QSignalSpy stoppedSpy(rig.station.get(), &Station::stopped);
    rig.station->stop();
    RIG_VERIFY(rig, stoppedSpy.count() == 1);
    QCOMPARE(hooks.cancelled.size(), 2); // C's by the operator, A's by the stop
    QVERIFY(!hooks.finish(hooks.calls.size(), FakeHooks::exited(0))); // too late: ended
    RIG_VERIFY(rig, rig.idle());
    QCOMPARE(rig.recorded().size(), 2);
    QCOMPARE(slow.bootLoaderHandshakes(), 0);
}

// Each scanned label goes to the right board: the board that arrived first
// takes the oldest label, whatever its slot; a label scanned for a slot
// waits for that slot's board; with labels required, a board without one
// waits unflashed. The record and the check-in carry the label.
void TestStationFlow::scannedLabels()
{
    StationRig rig({QStringLiteral("A"), QStringLiteral("B")});
    FakeHooks hooks;
    hooks.answer = [](const HookCall &) { return std::optional<HookResult>(FakeHooks::exited(0)); };
    HookCommand command;
    command.program = QStringLiteral("check-in");
    rig.station->setCheckIn(&hooks, command, 10000);
    rig.station->setRequireScan(true);
    QVERIFY(rig.start());
    const auto scannedOf = [&rig](const QString &slot) {
        QStringList labels;
        for (const QJsonObject &record : rig.recorded())
            if (record.value(QLatin1String("slot")).toString() == slot)
                labels << record.value(QLatin1String("scanned")).toString();
        return labels;
    };

    // B's board arrives first, A's a moment later; the station sees both at once.
    Board first, second;
    rig.system.plug(&first, QStringLiteral("/dev/ttyUSB1"), StationRig::slotPath(QStringLiteral("B")));
    rig.system.now += 300;
    rig.system.plug(&second, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    rig.station->look();
    RIG_VERIFY(rig, rig.idle());
    QCOMPARE(first.bootLoaderHandshakes() + second.bootLoaderHandshakes(), 0);
    QCOMPARE(rig.station->views().at(0).phase, SlotView::Phase::NeedsScan);
    QCOMPARE(rig.station->views().at(1).phase, SlotView::Phase::NeedsScan);
    QVERIFY(rig.row(QStringLiteral("A")).contains(QStringLiteral("scan the label")));

    rig.station->scan(QStringLiteral(" LBL-001\r"));
    RIG_VERIFY(rig, rig.idle() && rig.recorded().size() == 1);
    QCOMPARE(scannedOf(QStringLiteral("B")), QStringList {QStringLiteral("LBL-001")});
    QCOMPARE(second.bootLoaderHandshakes(), 0); // still waits for its own
    QCOMPARE(FakeHooks::fact(hooks.calls.last(), QStringLiteral("NAVIRO2_SCANNED")), QStringLiteral("LBL-001"));
    rig.station->scan(QStringLiteral("LBL-002"));
    RIG_VERIFY(rig, rig.idle() && rig.recorded().size() == 2);
    QCOMPARE(scannedOf(QStringLiteral("A")), QStringList {QStringLiteral("LBL-002")});
    QCOMPARE(second.updates(), 1);

    // One scanned for slot A's next board, then one for whichever comes next.
    rig.system.pull(StationRig::slotPath(QStringLiteral("A")));
    rig.system.pull(StationRig::slotPath(QStringLiteral("B")));
    rig.advance(StationRig::windowMs * 3);
    rig.station->scan(QStringLiteral("FOR-A"), 0);
    rig.station->scan(QStringLiteral("NEXT"));
    QCOMPARE(rig.station->scansWaiting(), QStringList {QStringLiteral("NEXT")});
    Board third, fourth;
    rig.system.plug(&third, QStringLiteral("/dev/ttyUSB3"), StationRig::slotPath(QStringLiteral("B")));
    rig.station->look();
    RIG_VERIFY(rig, rig.idle() && rig.recorded().size() == 3);
    rig.system.plug(&fourth, QStringLiteral("/dev/ttyUSB2"), StationRig::slotPath(QStringLiteral("A")));
    rig.station->look();
    RIG_VERIFY(rig, rig.idle() && rig.recorded().size() == 4);
    QCOMPARE(scannedOf(QStringLiteral("B")), (QStringList {QStringLiteral("LBL-001"), QStringLiteral("NEXT")}));
    QCOMPARE(scannedOf(QStringLiteral("A")), (QStringList {QStringLiteral("LBL-002"), QStringLiteral("FOR-A")}));
    QVERIFY(rig.station->scansWaiting().isEmpty());
}

// A board taken out while the check-in is asked about it: the answer is for
// that board alone. Swapped for another, the other is a new arrival of its
// own (asked once, flashed once, recorded once under its own label, if any);
// not replaced, nothing is sent and nothing recorded. The answer may come
// before the station has looked at the slot again.
void TestStationFlow::boardLeavesDuringItsCheckIn_data()
{
    QTest::addColumn<bool>("replaced");
    QTest::addColumn<bool>("lookedBeforeTheAnswer");
    QTest::addColumn<bool>("labels");
    QTest::newRow("swapped, seen before the answer") << true << true << false;
    QTest::newRow("swapped, the answer first") << true << false << false;
    QTest::newRow("swapped, with labels") << true << true << true;
    QTest::newRow("pulled, seen before the answer") << false << true << false;
    QTest::newRow("pulled, the answer first") << false << false << false;
}

void TestStationFlow::boardLeavesDuringItsCheckIn()
{
    QFETCH(bool, replaced);
    QFETCH(bool, lookedBeforeTheAnswer);
    QFETCH(bool, labels);
    StationRig rig({QStringLiteral("A")});
    FakeHooks hooks; // every check-in held until the test answers it
    HookCommand command;
    command.program = QStringLiteral("check-in");
    rig.station->setCheckIn(&hooks, command, 10000);
    rig.station->setRequireScan(labels);
    QVERIFY(rig.start());
    const QString slot = StationRig::slotPath(QStringLiteral("A"));
    Board first, second;
    first.serial = QStringLiteral("FIRST");
    second.serial = QStringLiteral("SECOND");
    if (labels)
        rig.station->scan(QStringLiteral("L1"));
    rig.system.plug(&first, QStringLiteral("/dev/ttyUSB0"), slot);
    rig.station->look();
    RIG_VERIFY(rig, hooks.held.size() == 1);
    const quint64 firstCall = hooks.held.first().id;

    rig.system.pull(slot);
    if (replaced)
        rig.system.plug(&second, QStringLiteral("/dev/ttyUSB1"), slot);
    if (lookedBeforeTheAnswer)
        rig.station->look();
    // The first board's check-in says yes, if it is still asked.
    hooks.finish(firstCall, FakeHooks::exited(0));
    if (labels)
        rig.station->scan(QStringLiteral("L2"));
    RIG_VERIFY(rig, rig.idle() && hooks.held.size() == (replaced ? 1 : 0));
    if (replaced) {
        QCOMPARE(FakeHooks::fact(hooks.held.first().call, QStringLiteral("NAVIRO2_SERIAL_NUMBER")), second.serial);
        QCOMPARE(FakeHooks::fact(hooks.held.first().call, QStringLiteral("NAVIRO2_SCANNED")), labels ? QStringLiteral("L2") : QString());
        hooks.finish(hooks.held.first().id, FakeHooks::exited(0));
        RIG_VERIFY(rig, rig.idle() && second.updates() == 1);
    }
    rig.advance(StationRig::windowMs * 3);
    RIG_VERIFY(rig, rig.idle());
    QCOMPARE(first.bootLoaderHandshakes(), 0);
    QCOMPARE(second.updates(), replaced ? 1 : 0);
    QCOMPARE(hooks.calls.size(), replaced ? 2 : 1);
    const QList<QJsonObject> records = rig.recorded();
    QCOMPARE(records.size(), replaced ? 1 : 0);
    if (replaced) {
        QCOMPARE(records.first().value(QLatin1String("serial_number")).toString(), second.serial);
        QCOMPARE(records.first().value(QLatin1String("result")).toString(), QStringLiteral("updated"));
        QCOMPARE(records.first().value(QLatin1String("scanned")).toString(), labels ? QStringLiteral("L2") : QString());
    } else {
        QCOMPARE(rig.station->views().first().phase, SlotView::Phase::Waiting);
    }
}

// A scanner's double read, or a label already on a board, is refused and
// said: it never goes to a second board, and never shifts the labels after
// it onto the wrong boards. A label that waits is shown until a board takes
// it; the label of a board that failed may be scanned again for its retry.
void TestStationFlow::labelsAreOneBoardsEach()
{
    SaidLines lines;
    StationRig rig({QStringLiteral("A"), QStringLiteral("B")}, QString(), &lines);
    rig.station->setRequireScan(true);
    QVERIFY(rig.start());
    const auto labelsOf = [&rig] {
        QStringList labels;
        for (const QJsonObject &record : rig.recorded())
            labels << record.value(QLatin1String("serial_number")).toString() + QLatin1Char('=')
                            + record.value(QLatin1String("scanned")).toString();
        return labels;
    };
    rig.station->scan(QStringLiteral("L1"));
    rig.station->scan(QStringLiteral("L2"));
    rig.station->scan(QStringLiteral("L2")); // the scanner read it twice
    QCOMPARE(rig.station->scansWaiting(), (QStringList {QStringLiteral("L1"), QStringLiteral("L2")}));
    QVERIFY2(lines.all.last().contains(QStringLiteral("label L2 is already waiting")), qPrintable(lines.all.last()));
    QVERIFY2(rig.table().contains(QStringLiteral("LABELS WAITING for their boards: L1, L2")), qPrintable(rig.table()));
    QCOMPARE(rig.station->summary().labelsWaiting, (QStringList {QStringLiteral("L1"), QStringLiteral("L2")}));

    Board one, two, three;
    one.serial = QStringLiteral("ONE");
    two.serial = QStringLiteral("TWO");
    three.serial = QStringLiteral("THREE");
    rig.system.plug(&one, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    rig.station->look();
    RIG_VERIFY(rig, rig.idle() && rig.recorded().size() == 1);
    rig.system.plug(&two, QStringLiteral("/dev/ttyUSB1"), StationRig::slotPath(QStringLiteral("B")));
    rig.station->look();
    RIG_VERIFY(rig, rig.idle() && rig.recorded().size() == 2);
    QVERIFY(!rig.table().contains(QStringLiteral("LABELS WAITING")));

    // L1 passed on board ONE: scanned again, it is no label for another board.
    rig.station->scan(QStringLiteral("L1"));
    QVERIFY2(lines.all.last().contains(QStringLiteral("label L1 was recorded updated for another board")),
             qPrintable(lines.all.last()));
    rig.system.pull(StationRig::slotPath(QStringLiteral("A")));
    rig.advance(StationRig::windowMs * 3);
    rig.system.plug(&three, QStringLiteral("/dev/ttyUSB2"), StationRig::slotPath(QStringLiteral("A")));
    rig.station->look();
    RIG_VERIFY(rig, rig.idle());
    QCOMPARE(three.bootLoaderHandshakes(), 0); // it waits for a label of its own
    rig.station->scan(QStringLiteral("L3"));
    RIG_VERIFY(rig, rig.idle() && rig.recorded().size() == 3);
    QCOMPARE(labelsOf(), (QStringList {QStringLiteral("ONE=L1"), QStringLiteral("TWO=L2"), QStringLiteral("THREE=L3")}));
}

// Each way a board can fail comes with one thing for the operator to do.
void TestStationFlow::oneActionForTheOperator_data()
{
    QTest::addColumn<FlashResult>("result");
    QTest::addColumn<AttemptCause>("cause");
    QTest::addColumn<SlotView::Remedy>("remedy");
    using R = SlotView::Remedy;
    QTest::newRow("silent: not in its boot loader, or a loose contact") << FlashResult::NoDevice << AttemptCause::NoAnswer << R::ReseatAndRetry;
    QTest::newRow("the line died mid-update") << FlashResult::Failed << AttemptCause::Lost << R::ReseatAndRetry;
    QTest::newRow("a wrong answer") << FlashResult::Failed << AttemptCause::BadAnswer << R::ReseatAndRetry;
    QTest::newRow("its boot loader refused the image") << FlashResult::Failed << AttemptCause::Refused << R::SetAside;
    QTest::newRow("the check-in said no") << FlashResult::Refused << AttemptCause::None << R::SetAside;
    QTest::newRow("back in its boot loader after its update") << FlashResult::Failed << AttemptCause::None << R::SetAside;
    QTest::newRow("a port the station may not open") << FlashResult::Failed << AttemptCause::OpenFailed << R::CallEngineering;
    QTest::newRow("stopped by hand") << FlashResult::Interrupted << AttemptCause::Interrupted << R::Retry;
}

void TestStationFlow::oneActionForTheOperator()
{
    QFETCH(FlashResult, result);
    QFETCH(AttemptCause, cause);
    QFETCH(SlotView::Remedy, remedy);
    FlashOutcome outcome;
    outcome.result = result;
    outcome.run.decisive.cause = cause;
    QCOMPARE(Station::remedyFor(outcome), remedy);
}

// A drain clicked by mistake is taken back before the station stops: the
// update under way ends as it would, the station goes on, and the next
// board is flashed.
void TestStationFlow::drainTakenBack()
{
    StationRig rig({QStringLiteral("A"), QStringLiteral("B")});
    QVERIFY(rig.start());
    QSignalSpy stopped(rig.station.get(), &Station::stopped);
    Board first;
    rig.system.plug(&first, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    rig.station->look();
    QVERIFY(!rig.idle());
    rig.station->drain();
    Board second;
    rig.system.plug(&second, QStringLiteral("/dev/ttyUSB1"), StationRig::slotPath(QStringLiteral("B")));
    rig.station->look();
    QCOMPARE(second.bootLoaderHandshakes(), 0); // not while it drains
    rig.station->resume();
    QVERIFY(!rig.station->draining());
    QVERIFY2(!rig.table().contains(QLatin1String("DRAINING")), qPrintable(rig.table()));
    RIG_VERIFY(rig, rig.idle() && first.updates() == 1 && second.updates() == 1);
    rig.advance(3000);
    QCOMPARE(stopped.count(), 0);
    QCOMPARE(rig.recorded().size(), 2);
}
