// A shift of twenty minutes on the station's own clock, sixteen slots, and an
// operator who does everything a line does: boards put in and taken out at
// any moment (during their check-in, during their update), a check-in that
// sometimes says no, a scanner that sometimes reads a label twice, and a
// factory's system that often fails to take a record. At the end every
// board is accounted for: what happened to it is what its one record says,
// a board nothing was sent to has none, and every record reached the
// factory's system once (a repetition carries its try).

#include "delivery.h"
#include "fakehooks.h"
#include "stationrig.h"

#include <QRandomGenerator>
#include <QTimer>

#include <map>

class TestStationSoak : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyBoardAccountedFor();
};

void TestStationSoak::everyBoardAccountedFor()
{
    constexpr int slotCount = 16;
    constexpr qint64 shiftMs = 20 * 60 * 1000;
    constexpr qint64 stepMs = 250;
    QStringList names;
    for (int i = 0; i < slotCount; ++i)
        names.append(QStringLiteral("S%1").arg(i + 1));
    StationRig rig(names);
    QRandomGenerator random(20270104);

    FakeHooks checkIn; // each answered when the test says
    HookCommand checkInCommand;
    checkInCommand.program = QStringLiteral("check-in");
    rig.station->setCheckIn(&checkIn, checkInCommand, 10000);
    rig.station->setRequireScan(true);

    // The factory's system fails one record in five handed to it.
    FakeHooks checkOut;
    QMap<QString, int> deliveredById; // record id -> check-outs that took it
    int repetitionsMarked = 0;
    checkOut.answer = [&](const HookCall &call) {
        if (random.bounded(5) == 0)
            return std::optional<HookResult>(FakeHooks::exited(1, QStringLiteral("MES: 503")));
        deliveredById[FakeHooks::fact(call, QStringLiteral("NAVIRO2_RECORD_ID"))] += 1;
        if (FakeHooks::fact(call, QStringLiteral("NAVIRO2_DELIVERY_TRY")) != QLatin1String("1"))
            ++repetitionsMarked;
        return std::optional<HookResult>(FakeHooks::exited(0));
    };
    HookCommand checkOutCommand;
    checkOutCommand.program = QStringLiteral("check-out");
    HookCourier courier(checkOut, checkOutCommand, 10000);
    Delivery delivery(courier, rig.system.timers());
    QObject::connect(&rig.flasher, &Flasher::recordWritten, &delivery, &Delivery::add);
    QString error;
    QVERIFY2(delivery.start(rig.recordFile, &error), qPrintable(error));
    QVERIFY(rig.start());

    struct Kept
    {
        std::unique_ptr<Board> board;
        QString label;
        bool pulledInCheckIn = false;
        qint64 leaveAt = -1; // when the operator takes it out
    };
    std::vector<Kept> boards;
    std::map<int, size_t> inSlot; // slot -> its board in `boards`
    std::map<int, qint64> emptySince;
    int made = 0;
    int doubleReads = 0;
    int pulledInCheckIn = 0;
    int pulledMidUpdate = 0;

    // The event loop runs, and the clock moves on from alarm to alarm, as
    // real time would; a record on its way to the disk lands first.
    const auto runFor = [&rig](qint64 ms) {
        const qint64 end = rig.system.now + ms;
        for (;;) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents))
                continue;
            if (rig.diskBusy()) {
                QThread::usleep(100);
                continue;
            }
            const qint64 next = rig.system.clock.nextDue();
            if (next < 0 || next > end)
                break;
            rig.system.clock.advanceTo(qMax(next, rig.system.now));
        }
        rig.system.clock.advanceTo(end);
    };
    const auto checkingIn = [&checkIn](const Board &board) {
        for (const FakeHooks::Call &call : checkIn.held)
            if (FakeHooks::fact(call.call, QStringLiteral("NAVIRO2_SERIAL_NUMBER")) == board.serial)
                return call.id;
        return quint64(0);
    };

    const auto pullNow = [&](int slot) {
        Kept &kept = boards[inSlot.at(slot)];
        rig.system.pull(StationRig::slotPath(names.at(slot)));
        for (BootloaderSimulator *line : kept.board->bootLoaderLines)
            line->hangUp();
        inSlot.erase(slot);
        emptySince[slot] = rig.system.now;
    };
    // Now and then a board is taken out in the middle of its update.
    QObject::connect(&rig.flasher, &Flasher::progress, &rig.flasher, [&](FlashJob *, qint64 acknowledged, qint64 total) {
        if (acknowledged == 0 || acknowledged >= total || random.bounded(40) != 0)
            return;
        for (const auto &[slot, index] : inSlot) {
            const Board &board = *boards[index].board;
            if (board.bootLoaderLines.isEmpty() || board.bootLoaderLines.last()->completedSessions() > 0
                || board.bootLoaderLines.last()->bytesReceived() == 0)
                continue;
            const int at = slot;
            QTimer::singleShot(0, &rig.flasher, [&, at] {
                if (inSlot.count(at) == 0)
                    return;
                ++pulledMidUpdate;
                pullNow(at);
            });
            return;
        }
    });

    while (rig.system.now < 10000 + shiftMs) {
        for (int slot = 0; slot < slotCount; ++slot) {
            const QString path = StationRig::slotPath(names.at(slot));
            const auto there = inSlot.find(slot);
            if (there == inSlot.end()) {
                // A new board a moment after the last one left; its label
                // is scanned first (now and then twice).
                if (rig.system.now - emptySince[slot] < 500 + random.bounded(1500))
                    continue;
                Kept kept;
                kept.board = std::make_unique<Board>();
                kept.board->serial = QStringLiteral("SN-%1").arg(++made, 5, 10, QLatin1Char('0'));
                kept.label = QStringLiteral("L-%1").arg(made, 5, 10, QLatin1Char('0'));
                rig.station->scan(kept.label);
                if (random.bounded(10) == 0) {
                    rig.station->scan(kept.label);
                    ++doubleReads;
                }
                rig.system.plug(kept.board.get(), QStringLiteral("/dev/ttyUSB%1").arg(made), path);
                boards.push_back(std::move(kept));
                inSlot[slot] = boards.size() - 1;
                // Boards are told apart by when they arrived.
                rig.system.now += 1;
                continue;
            }
            Kept &kept = boards[there->second];
            Board &board = *kept.board;
            const SlotView view = rig.station->views().at(slot);
            const bool resulted = view.phase == SlotView::Phase::Passed || view.phase == SlotView::Phase::Restarted
                    || view.phase == SlotView::Phase::Failed;
            if (const quint64 asked = checkingIn(board)) {
                // The check-in answers after a while; now and then the
                // board is taken out before it has.
                if (random.bounded(40) == 0) {
                    kept.pulledInCheckIn = true;
                    ++pulledInCheckIn;
                    kept.leaveAt = rig.system.now;
                } else if (random.bounded(6) == 0) {
                    checkIn.finish(asked, random.bounded(8) == 0 ? FakeHooks::exited(1, QStringLiteral("failed ICT"))
                                                                 : FakeHooks::exited(0));
                }
            } else if (resulted && kept.leaveAt < 0) {
                kept.leaveAt = rig.system.now + 1000 + random.bounded(4000);
            }
            if (kept.leaveAt >= 0 && rig.system.now >= kept.leaveAt)
                pullNow(slot);
        }
        rig.station->look();
        runFor(stepMs);
    }
    // The end of the shift: the last boards are taken out, what is asked is
    // answered, and the factory's system takes what waits.
    while (!inSlot.empty()) {
        const int slot = inSlot.begin()->first;
        Kept &kept = boards[inSlot.begin()->second];
        if (checkingIn(*kept.board)) {
            kept.pulledInCheckIn = true;
            ++pulledInCheckIn;
        }
        pullNow(slot);
    }
    rig.station->look();
    runFor(60 * 60 * 1000);
    qInfo("running %d, records missing %d, waiting %d (%s)", rig.flasher.running(), int(rig.flasher.recordsMissing()),
          delivery.waiting(), qPrintable(delivery.failure()));
    RIG_VERIFY(rig, rig.idle() && delivery.waiting() == 0);

    // Every board: one record that says what happened to it, or none when
    // nothing was sent to it and nothing asked.
    std::map<QString, QList<QJsonObject>> bySerial;
    QSet<QString> ids;
    const QList<QJsonObject> records = rig.recorded();
    for (const QJsonObject &record : records) {
        bySerial[record.value(QLatin1String("serial_number")).toString()].append(record);
        ids.insert(record.value(QLatin1String("record_id")).toString());
    }
    QCOMPARE(ids.size(), records.size());
    int passed = 0;
    for (const Kept &kept : boards) {
        const Board &board = *kept.board;
        const QList<QJsonObject> own = bySerial[board.serial];
        if (kept.pulledInCheckIn) {
            QVERIFY2(own.isEmpty(), qPrintable(board.serial));
            QCOMPARE(board.bootLoaderHandshakes(), 0);
            continue;
        }
        if (own.isEmpty()) {
            // Taken out before it was asked at all: nothing happened to it.
            QCOMPARE(board.bootLoaderHandshakes(), 0);
            continue;
        }
        QVERIFY2(own.size() == 1, qPrintable(QStringLiteral("%1 has %2 records").arg(board.serial).arg(own.size())));
        const QJsonObject &record = own.first();
        const QString result = record.value(QLatin1String("result")).toString();
        QCOMPARE(result == QLatin1String("updated"), board.received(rig.image));
        QCOMPARE(record.value(QLatin1String("scanned")).toString(), kept.label);
        if (result == QLatin1String("refused"))
            QCOMPARE(board.bootLoaderHandshakes(), 0);
        passed += result == QLatin1String("updated");
    }
    // The factory's system took each record once.
    QCOMPARE(deliveredById.size(), records.size());
    for (auto it = deliveredById.cbegin(); it != deliveredById.cend(); ++it) {
        QVERIFY2(ids.contains(it.key()), qPrintable(it.key()));
        QCOMPARE(it.value(), 1);
    }
    qInfo("%d boards, %d records (%d updated), %d pulled in their check-in, %d during their update, %d double reads, "
          "%d deliveries repeated",
          made, int(records.size()), passed, pulledInCheckIn, pulledMidUpdate, doubleReads, repetitionsMarked);
    // The shift did what a shift does.
    QVERIFY2(passed > 500, qPrintable(QString::number(passed)));
    QVERIFY(doubleReads > 0 && pulledInCheckIn > 0 && pulledMidUpdate > 0 && repetitionsMarked > 0);
    delivery.stop();
    QVERIFY(delivery.finish(5000));
}

QTEST_GUILESS_MAIN(TestStationSoak)
#include "tst_stationsoak.moc"
