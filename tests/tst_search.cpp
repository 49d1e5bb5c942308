// The search over ports: each port a simulated boot loader (or nothing) on
// its own pseudo-terminal, handed to the engine through its port list.

#include "recordedengine.h"
#include "simulatedports.h"

#include <QSerialPort>
#include <QtTest>

#include <memory>

using Sim = BootloaderSimulator;

namespace {

// 3000 + 1000 + 97 = 4097 bytes: an odd length, so a transfer in equal pieces of any even size
// ends on a shorter one. QByteArray compares by length and content, so the zero bytes in the
// middle do not cut a comparison with the received image short.
const QByteArray image = QByteArray(3000, '\x5A') + QByteArray(1000, '\0') + QByteArray(97, '\n');

// These helpers build the engine's texts exactly, punctuation included, because the tests compare
// whole strings. They carry no kind in front; a test adds "info: ", "success: " or "error: " when
// it looks in the full record, and leaves it out when it asks the recorder for one kind.
QString connected(const QString &port) { return QStringLiteral("Connected to device: ") + port; }
QString timedOut(const QString &port) { return QStringLiteral("Operation timeout for port: ") + port + QLatin1Char('.'); }
QString updated(const QString &port) { return QStringLiteral("Device on port: ") + port + QStringLiteral(" successfully updated."); }
const QString notFound = QStringLiteral("Cannot find device to flash.");

// Info texts without the per-chunk progress line.
QStringList milestones(const SignalRecorder &recorder)
{
    QStringList out;
    // A recorded entry is its kind, a colon and a space, then the text. Entries of other kinds,
    // such as "intermediate: ", are dropped. The test for "Updating device" applies to info
    // entries alone; a success or error entry is kept whatever it says. The order of the record is
    // kept, so the lists below also check the sequence.
    for (const QString &e : recorder.all())
        if ((e.startsWith(QLatin1String("info: ")) && !e.contains(QLatin1String("Updating device")))
            || e.startsWith(QLatin1String("success: ")) || e.startsWith(QLatin1String("error: ")))
            out.append(e);
    return out;
}

QString info(const QString &text) { return QStringLiteral("info: ") + text; }

} // namespace

// Plays the application's window for connectToWindow(): a QObject whose signal asks the engine to
// stop.
class FakeWindow : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    // No code here emits this directly; cancelStopsTheSearch() connects a simulator's signal to
    // it, so the request arrives in the middle of a running search.
    void killThreads();
};

// Each test builds its own engine and ports, so no state passes from one to the next except the
// constant image. startUpdate() returns when the search is over, which is why the checks follow it
// without waiting; whatever must happen during a search is hung on a signal of the simulator or
// the session beforehand.
class SearchTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void noPortReported()
    {
        // The whole record is compared, not the milestones: with no port to try, the error is the
        // single event of the run.
        RecordedEngine run;
        run.update(image, {});
        QCOMPARE(run.recorder.all(), QStringList {QStringLiteral("error: ") + notFound});
    }

    void emptyImageTouchesNothing()
    {
        auto sim = openDevice();
        QVERIFY(sim);
        RecordedEngine run;
        int listed = 0;
        // No firmware is set on this engine. The provider counts its calls, so a count of 0 below
        // shows that the search ended before it even asked which ports exist, although a working
        // device was there to be found.
        run.engine.setPortListProvider([&] { ++listed; return QStringList {sim->portPath()}; });
        run.engine.startUpdate();
        QCOMPARE(run.recorder.all(), QStringList());
        QCOMPARE(listed, 0);
        QVERIFY(run.engine.session().isQuiet());
        QCOMPARE(sim->bytesReceived(), 0);
    }

    void portsThatCannotBeOpened()
    {
        PtyPair held;
        QVERIFY(held.open());
        // QSerialPort opens a port for itself alone, so the engine's own open of the same path
        // fails. The holder has to stay open until the update has returned.
        QSerialPort holder(held.slavePath());
        QVERIFY(holder.open(QIODevice::ReadWrite));
        const QString missing = QStringLiteral("/dev/no-such-serial-port");

        RecordedEngine run;
        run.update(image, {missing, held.slavePath()});
        // Each port that fails to open gives one info line and the search goes on to the next.
        // Neither a "Connected to device" nor a timeout text may appear, since no attempt got as
        // far as waiting for an answer.
        QCOMPARE(milestones(run.recorder),
                 (QStringList {info(QStringLiteral("Could not open port: ") + missing),
                               info(QStringLiteral("Could not open port: ") + held.slavePath()),
                               QStringLiteral("error: ") + notFound}));
        QVERIFY(run.engine.session().isQuiet());
    }

    void silentPortThenDevice()
    {
        PtyPair silent;
        QVERIFY(silent.open());
        auto sim = openDevice();
        auto untouched = openDevice();
        QVERIFY(sim && untouched);

        RecordedEngine run;
        // Heard after the search has moved on to the next port: still the
        // attempt that ended.
        QStringList ended;
        // The port is taken from the result itself, not from what the engine is doing when the
        // signal arrives. With p1 silent and p2 updated the list must read p1, p2; a result filled
        // from the current port could name the wrong one.
        connect(&run.engine.session(), &UpdateSession::attemptFinished, this,
                [&](const AttemptResult &result) { ended.append(result.facts.port); });
        run.update(image, {silent.slavePath(), sim->portPath(), untouched->portPath()});

        const QString p1 = silent.slavePath(), p2 = sim->portPath();
        QCOMPARE(ended, (QStringList {p1, p2}));
        // p2 reports a timeout and then success: this device was given no reboot answer, so the
        // wait after the reboot command runs out, and that still counts as updated. For p1 the
        // same timeout text is followed by the next port instead.
        QCOMPARE(milestones(run.recorder),
                 (QStringList {info(connected(p1)), info(timedOut(p1)), info(connected(p2)), info(timedOut(p2)),
                               QStringLiteral("success: ") + updated(p2)}));
        // The frame goes over the line as base64 text. Just the beginning is compared, so anything
        // sent to the silent port after the first connect frame does not matter.
        QVERIFY(silent.readAvailable().startsWith(Protocol::connectFrame().toBase64()));
        QCOMPARE(sim->image(), image);
        QCOMPARE(sim->violations(), QStringList());
        // The first updated device ends the search, so a third port that would have answered
        // receives nothing.
        QCOMPARE(untouched->bytesReceived(), 0);
        QVERIFY(run.engine.session().isQuiet());
        // Every open reports the port's NoError as an intermediate text.
        QVERIFY(run.recorder.of(QStringLiteral("intermediate"))
                        .contains(QStringLiteral("On port: ") + p2 + QStringLiteral(" communication error occured!")));
    }

    // A good answer to the reboot command ends the search at once: no
    // timeout is reported, and the timer is not left running.
    void goodRebootAnswerEndsTheSearchAtOnce()
    {
        auto sim = openDevice(512);
        QVERIFY(sim);
        sim->setRebootAnswer(Sim::RebootAnswer::Ok);
        RecordedEngine run;
        run.update(image, {sim->portPath()});

        const QString p = sim->portPath();
        // The list is compared whole, so a timeout text anywhere would fail it. Here "Update
        // done." stands where silentPortThenDevice() has the timeout line.
        QCOMPARE(milestones(run.recorder), (QStringList {info(connected(p)), QStringLiteral("success: Update done."),
                                                     QStringLiteral("success: ") + updated(p)}));
        QCOMPARE(sim->image(), image);
        QVERIFY(run.engine.session().isQuiet());
    }

    void refusedRebootIsNoSuccess_data()
    {
        QTest::addColumn<bool>("secondDevice");
        QTest::newRow("alone") << false;
        QTest::newRow("then a good device") << true;
    }
    void refusedRebootIsNoSuccess()
    {
        QFETCH(bool, secondDevice);
        auto refusing = openDevice();
        // Opened in both rows but listed in the second alone, so the first row shows how the
        // search ends when the refusing device was the last port.
        auto good = openDevice();
        QVERIFY(refusing && good);
        refusing->setRebootAnswer(Sim::RebootAnswer::Refusal);
        QStringList ports {refusing->portPath()};
        if (secondDevice)
            ports.append(good->portPath());
        RecordedEngine run;
        run.update(image, ports);

        // of() gives the texts of one kind without the kind in front, hence updated() is looked up
        // as it is. A refused reboot means the device is not reported as updated, even though the
        // transfer came before it.
        QVERIFY(!run.recorder.of(QStringLiteral("success")).contains(updated(refusing->portPath())));
        QVERIFY(run.recorder.of(QStringLiteral("intermediate")).contains(QStringLiteral("Update failed.")));
        // The refusal does not end the search: a good device after it is still updated and has the
        // last word, and without one the run ends as if no device had been found.
        QCOMPARE(run.recorder.all().last(), secondDevice ? QStringLiteral("success: ") + updated(good->portPath())
                                                         : QStringLiteral("error: ") + notFound);
    }

    // Half an answer from one port must not spoil the next port's answers.
    void staleHalfAnswerIsDropped()
    {
        auto noisy = openDevice();
        auto good = openDevice();
        QVERIFY(noisy && good);
        // The fault is planned for the connect phase, so the first port leaves an unfinished
        // answer behind just before the search moves on. If those bytes were kept, they would
        // stand in front of the good device's first answer.
        noisy->addFault(plannedFault(Sim::FaultKind::HalfAnswerOnly, Sim::Phase::Connect));
        RecordedEngine run;
        run.update(image, {noisy->portPath(), good->portPath()});
        QCOMPARE(run.recorder.all().last(), QStringLiteral("success: ") + updated(good->portPath()));
        QCOMPARE(good->image(), image);
    }

    // Closing the window stops the search where it is: no further port hears
    // from the engine, and nothing is left open or running.
    void cancelStopsTheSearch_data()
    {
        QTest::addColumn<bool>("afterReboot");
        QTest::newRow("second of four ports waiting") << false;
        QTest::newRow("after the reboot command") << true;
    }
    void cancelStopsTheSearch()
    {
        QFETCH(bool, afterReboot);
        std::vector<std::unique_ptr<Sim>> sims;
        QStringList ports;
        for (int i = 0; i < 4; ++i) {
            sims.push_back(openDevice());
            QVERIFY(sims.back());
            // Port 0 is silent in both rows, so the search has already moved on once when the stop
            // comes. Port 1 is silent in the first row, where the stop meets it waiting for an
            // answer; in the second it answers and is taken through to the reboot.
            sims.back()->setSilent(i == 0 || (i == 1 && !afterReboot));
            ports.append(sims.back()->portPath());
        }
        RecordedEngine run;
        FakeWindow window;
        run.engine.connectToWindow(&window);
        run.engine.setFirmware(image);
        run.engine.setPorts(ports);
        // The stop is raised from inside the search by port 1 itself: at its reboot in one row, at
        // the first frame it receives in the other. A timer instead would make the moment depend
        // on the machine's speed.
        if (afterReboot)
            connect(sims[1].get(), &Sim::rebooted, &window, &FakeWindow::killThreads);
        else
            connect(sims[1].get(), &Sim::frameReceived, &window, &FakeWindow::killThreads);
        run.engine.startUpdate();

        QVERIFY(!run.recorder.all().contains(info(connected(ports[2]))));
        QCOMPARE(sims[2]->bytesReceived(), 0);
        QCOMPARE(sims[3]->bytesReceived(), 0);
        QVERIFY(run.engine.session().isQuiet());
        // The stop, not the timer, ended the attempt on port 1, so its timeout must not be
        // reported.
        QVERIFY(!run.recorder.all().contains(info(timedOut(ports[1]))));
        // Once the reboot command has gone out the image is already in the device, so a stop then
        // still reports port 1 as updated. Stopped earlier, the run ends with no device found.
        QCOMPARE(run.recorder.all().last(), afterReboot ? QStringLiteral("success: ") + updated(ports[1])
                                                    : QStringLiteral("error: ") + notFound);
    }

    // A stop raised through the flag (a signal handler's way) reaches the
    // session before the search hears of it: the search ends there too, as
    // interrupted, and the next port is not tried.
    void stopFlagEndsTheWholeSearch()
    {
        auto first = openDevice(256);
        auto second = openDevice(256);
        QVERIFY(first && second);
        // Declared before the engine, and so destroyed after it, because the engine is handed its
        // address.
        std::atomic<bool> stop {false};
        RecordedEngine run;
        run.engine.setStopFlag(&stop);
        // The flag goes up at the first data frame. The count of data frames at the end is
        // therefore exactly 1: the session must notice the flag before it sends the second.
        connect(first.get(), &Sim::frameReceived, this, [&](int code) {
            if (code == CmdData)
                stop = true;
        });
        QList<RunResult> runs;
        connect(&run.engine, &Communication::runFinished, this, [&](const RunResult &r) { runs.append(r); });
        run.update(image, {first->portPath(), second->portPath()});

        QCOMPARE(runs.size(), 1);
        QVERIFY(runs.first().interrupted);
        QCOMPARE(runs.first().attempts, 1);
        QCOMPARE(runs.first().decisive.cause, AttemptCause::Interrupted);
        QCOMPARE(second->bytesReceived(), 0);
        QCOMPARE(first->dataFrameSizes().size(), 1);
    }

    // The line dies in the middle of the transfer: the attempt ends at the
    // timer and the next port is tried.
    void hangUpMidTransfer()
    {
        auto dying = openDevice(256);
        auto good = openDevice();
        QVERIFY(dying && good);
        dying->addFault(plannedFault(Sim::FaultKind::HangUp, Sim::Phase::Data, 3));
        const QString p1 = dying->portPath();
        RecordedEngine run;
        run.update(image, {p1, good->portPath()});

        // The dead line shows as a resource error, which closes the port at once.
        const QStringList intermediate = run.recorder.of(QStringLiteral("intermediate"));
        // Other intermediate texts are recorded as well, so it is enough that one of them begins
        // this way; the system's reason after the colon is left open.
        QVERIFY(std::any_of(intermediate.begin(), intermediate.end(),
                            [](const QString &t) { return t.startsWith(QLatin1String("Open port failed.: ")); }));
        QVERIFY(run.recorder.all().contains(info(timedOut(p1))));
        QCOMPARE(run.recorder.all().last(), QStringLiteral("success: ") + updated(good->portPath()));
        QCOMPARE(good->image(), image);
    }

    // A port whose open blocks in its driver is given up at the deadline
    // while the event loop goes on; the next port is updated, and the
    // blocked open, returning at last, changes nothing.
    void aPortThatDoesNotOpenIsGivenUp()
    {
        SimulatedPorts ports;
        Sim *device = ports.add(QStringLiteral("COM5"));
        device->setRebootAnswer(Sim::RebootAnswer::Ok);
        // The semaphore starts at 0, so the open of COM4 blocks until release() is called. It is
        // shared because the blocked open may still be using it after the attempt was given up.
        auto gate = std::make_shared<QSemaphore>();
        RecordedEngine run;
        run.engine.setLineOpener(blockingOn(ports.opener(), QStringLiteral("COM4"), gate));
        run.engine.setOpenTimeout(300);
        QList<AttemptResult> ended;
        bool opening = false;
        int ticksWhileOpening = 0;
        QTimer ticker;
        // Ticks count only while COM4 is opening. At 10 ms a tick and a deadline of 300 ms there
        // is room for about 30; a single one proves that the event loop was not blocked by the
        // open.
        connect(&ticker, &QTimer::timeout, this, [&] { ticksWhileOpening += opening ? 1 : 0; });
        ticker.start(10);
        connect(&run.engine.session(), &UpdateSession::attemptStarted, this,
                [&](const AttemptRef &attempt) { opening = attempt.port == QLatin1String("COM4"); });
        connect(&run.engine.session(), &UpdateSession::attemptFinished, this, [&](const AttemptResult &result) {
            ended.append(result);
            if (result.facts.port == QLatin1String("COM4")) {
                opening = false;
                // Released only after the attempt has been reported finished, so the open cannot
                // have returned before the deadline. It returns while the search goes on to COM5,
                // which is the late return that must change nothing.
                gate->release();
            }
        });
        run.update(image, {QStringLiteral("COM4"), QStringLiteral("COM5")});

        QCOMPARE(ended.size(), 2);
        QCOMPARE(ended[0].openFailure, OpenFailure::TimedOut);
        // The deadline of 300 ms appears in the message as 0.3 s; changing setOpenTimeout() above
        // means changing this text too.
        QCOMPARE(attemptMessage(ended[0]), QStringLiteral("the port did not open within 0.3 s; a Bluetooth or network port?"));
        QVERIFY(ticksWhileOpening > 0);
        QVERIFY(run.recorder.all().contains(info(QStringLiteral("Could not open port: COM4"))));
        QVERIFY(ended[1].updated());
        QCOMPARE(device->image(), image);
        QCOMPARE(run.recorder.all().last(), QStringLiteral("success: ") + updated(QStringLiteral("COM5")));
        QVERIFY(run.engine.session().isQuiet());
    }

    // Without a deadline a stop still ends a blocked open at once, and no
    // further port is tried.
    void stopWhileAPortOpens()
    {
        SimulatedPorts ports;
        Sim *device = ports.add(QStringLiteral("COM5"));
        auto gate = std::make_shared<QSemaphore>();
        RecordedEngine run;
        run.engine.setLineOpener(blockingOn(ports.opener(), QStringLiteral("COM4"), gate));
        // 0 switches the deadline off, so the stop 50 ms after the attempt began is the one thing
        // that can end it.
        run.engine.setOpenTimeout(0);
        connect(&run.engine.session(), &UpdateSession::attemptStarted, this,
                [&] { QTimer::singleShot(50, &run.engine, &Communication::stop); });
        QList<RunResult> runs;
        connect(&run.engine, &Communication::runFinished, this, [&](const RunResult &r) { runs.append(r); });
        run.update(image, {QStringLiteral("COM4"), QStringLiteral("COM5")});
        // The open is let go after update() has returned. If the stop did not end the wait by
        // itself, the test would hang before this line.
        gate->release();

        QCOMPARE(runs.size(), 1);
        QVERIFY(runs.first().interrupted);
        QCOMPARE(runs.first().decisive.cause, AttemptCause::Interrupted);
        QCOMPARE(device->bytesReceived(), 0);
        QVERIFY(run.engine.session().isQuiet());
    }

    // The system's Bluetooth ports are left out of the search without being
    // opened, and said to be; named, one is tried like any other port.
    void bluetoothPortsAreLeftAlone()
    {
        SimulatedPorts ports;
        Sim *device = ports.add(QStringLiteral("COM5"));
        device->setRebootAnswer(Sim::RebootAnswer::Ok);
        Sim *phone = ports.add(QStringLiteral("rfcomm0"));
        RecordedEngine run;
        run.engine.setLineOpener(ports.opener());
        using PortLookup::PortKind;
        // This lister gives the kind of each port along with its name, which the search needs to
        // tell a Bluetooth link from a USB port. The Bluetooth port comes first, so the search has
        // to pass it over to reach COM5.
        run.engine.setPortLister([] {
            const auto listed = [](const QString &name, PortKind kind) {
                PortLookup::ListedPort port;
                port.name = name;
                port.kind = kind;
                return port;
            };
            return QList<PortLookup::ListedPort> {listed(QStringLiteral("rfcomm0"), PortKind::Bluetooth),
                                                  listed(QStringLiteral("COM5"), PortKind::Usb)};
        });
        QStringList skipped;
        connect(&run.engine.portSearch(), &PortSearch::portSkipped, this,
                [&](const QString &port, const QString &reason) { skipped.append(port + QStringLiteral(": ") + reason); });
        run.engine.setFirmware(image);
        run.engine.startUpdate();

        QCOMPARE(skipped, QStringList {QStringLiteral("rfcomm0: a Bluetooth link; not opened (name it to try it)")});
        QCOMPARE(phone->bytesReceived(), 0);
        QCOMPARE(device->completedSessions(), 1);
        QCOMPARE(run.recorder.all().last(), QStringLiteral("success: ") + updated(QStringLiteral("COM5")));

        // A port named through setPorts() takes precedence over the lister. The firmware set for
        // the first run is still in place, so the second start needs nothing more.
        run.engine.setPorts({QStringLiteral("rfcomm0")});
        run.engine.startUpdate();
        QVERIFY(phone->commandLog().contains(CmdConnect));
    }

    void nestedStartIsRefused()
    {
        auto sim = openDevice(256);
        QVERIFY(sim);
        sim->setRebootAnswer(Sim::RebootAnswer::Ok);
        RecordedEngine run;
        run.engine.setFirmware(image);
        run.engine.setPorts({sim->portPath()});
        bool nestedCallMade = false;
        QStringList eventsOfNestedCall;
        connect(sim.get(), &Sim::frameReceived, this, [&](int code) {
            // The nested call is made once, at the first data frame, when the outer update is
            // certainly under way. The flag is set before the call, so a frame arriving during it
            // cannot start another.
            if (code != CmdData || nestedCallMade)
                return;
            nestedCallMade = true;
            const int before = run.recorder.all().size();
            run.engine.startUpdate();
            // Whatever was recorded from the position noted before the call belongs to the nested
            // start. An empty list means it was refused without any message, and the single
            // connect command below that the device saw no second session.
            eventsOfNestedCall = run.recorder.all().mid(before);
        });
        run.engine.startUpdate();

        QVERIFY(nestedCallMade);
        QCOMPARE(eventsOfNestedCall, QStringList());
        QCOMPARE(sim->commandLog().count(CmdConnect), 1);
        QCOMPARE(sim->image(), image);
        QCOMPARE(run.recorder.all().last(), QStringLiteral("success: ") + updated(sim->portPath()));
    }
};

// The guiless main gives the tests a QCoreApplication, enough for the event loop, timers and
// serial ports, so no display is needed. The moc file is included after it because the classes
// with Q_OBJECT are defined in this source file.
QTEST_GUILESS_MAIN(SearchTest)
#include "tst_search.moc"
