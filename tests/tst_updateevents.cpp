// The engine's typed events: what each way an attempt can end is called, on
// which port, how far it got; a start that returns at once; a stop that does
// not wait for the request timer; engines side by side on one thread.

#include "recordedengine.h"
#include "testimage.h"

#include <QFile>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

using Sim = BootloaderSimulator;
// Qt Test carries column values through QVariant, so these enums must be registered before
// addColumn and QFETCH can use them. The macro has to stand at global scope, ahead of the first
// use of each type.
Q_DECLARE_METATYPE(Sim::FaultKind)
Q_DECLARE_METATYPE(Sim::Phase)
Q_DECLARE_METATYPE(AttemptCause)
Q_DECLARE_METATYPE(UpdateStep)

namespace {

// Four pieces of 1024 and one of 904.
const QByteArray image = testImage(5000);

// Everything typed the engine says, kept for the assertions.
struct TypedEvents
{
    // The lambdas capture this and are connected without a context object, so they run directly
    // inside each emit, in the order the engine signals. The recorder must therefore stay at its
    // address for as long as the engine may still emit. Create it before the run starts, or early
    // events are missed.
    explicit TypedEvents(Communication &engine)
    {
        QObject::connect(&engine, &Communication::attemptStarted, [this](const PortFacts &f) { started.append(f); });
        QObject::connect(&engine, &Communication::handshakeAccepted,
                         [this](const QString &, quint16 chunk) { granted.append(chunk); });
        QObject::connect(&engine, &Communication::bytesAcknowledged,
                         [this](const QString &, qint64 acknowledged, qint64) { acks.append(acknowledged); });
        QObject::connect(&engine, &Communication::attemptFinished, [this](const AttemptResult &r) { attempts.append(r); });
        QObject::connect(&engine, &Communication::runFinished, [this](const RunResult &r) { runs.append(r); });
    }
    // One entry per attempt begun, so its size also tells how many ports the search got to.
    QList<PortFacts> started;
    QList<quint16> granted;
    // Running totals, not piece sizes: a full run of the image at 1024 a chunk gives 1024, 2048,
    // 3072, 4096, 5000.
    QList<qint64> acks;
    QList<AttemptResult> attempts;
    QList<RunResult> runs;
};

// How causes() arranges its one port before the run. Only Fault reads the fault and phase columns;
// the other values ignore them.
enum class Setup { Good, Silent, Missing, Fault, StopAtChunk };

} // namespace

Q_DECLARE_METATYPE(Setup)

class UpdateEventsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row pairs an arrangement with the full verdict expected of it. The column names and
    // types must match the QFETCH lines in causes(), and the values in a row follow the order of
    // the addColumn calls.
    void causes_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<Sim::FaultKind>("fault");
        QTest::addColumn<Sim::Phase>("phase");
        QTest::addColumn<AttemptCause>("cause");
        QTest::addColumn<UpdateStep>("step");
        QTest::addColumn<int>("acknowledged");
        QTest::addColumn<bool>("answered");
        // The status that came with a refusal: 1 in the rows whose cause is Refused, and -1
        // wherever the attempt ended in another way.
        QTest::addColumn<int>("status");

        // A filler for rows whose setup plants no fault, but it is a real fault value: together
        // with Setup::Fault, as in "silent mid-transfer", it makes the device leave a data frame
        // unanswered.
        const auto noFault = Sim::FaultKind::NoAnswer;
        const auto connect = Sim::Phase::Connect;
        const auto data = Sim::Phase::Data;
        QTest::newRow("updated") << Setup::Good << noFault << connect << AttemptCause::None << UpdateStep::Reboot << 5000 << true << -1;
        QTest::newRow("no such port") << Setup::Missing << noFault << connect << AttemptCause::OpenFailed << UpdateStep::Open << 0 << false << -1;
        QTest::newRow("nothing answers") << Setup::Silent << noFault << connect << AttemptCause::NoAnswer << UpdateStep::Handshake << 0 << false << -1;
        // Something did answer here, yet answered stays false: a reply with the wrong identity
        // does not count as a boot loader.
        QTest::newRow("wrong identity") << Setup::Fault << Sim::FaultKind::WrongIdentity << connect << AttemptCause::BadAnswer
                                        << UpdateStep::Handshake << 0 << false << -1;
        // The device's own identity says a boot loader is there, whatever else
        // its answer says.
        QTest::newRow("zero chunk size") << Setup::Fault << Sim::FaultKind::ZeroChunkSize << connect << AttemptCause::BadAnswer
                                         << UpdateStep::Handshake << 0 << true << -1;
        QTest::newRow("handshake refused") << Setup::Fault << Sim::FaultKind::BadStatus << connect << AttemptCause::Refused
                                           << UpdateStep::Handshake << 0 << true << 1;
        QTest::newRow("file info refused") << Setup::Fault << Sim::FaultKind::BadStatus << Sim::Phase::FileInfo
                                           << AttemptCause::Refused << UpdateStep::FileInfo << 0 << true << 1;
        // Data faults are planned for chunk index 2, the third piece, so two pieces are already
        // acknowledged: 2 * 1024 = 2048.
        QTest::newRow("chunk answer garbled") << Setup::Fault << Sim::FaultKind::BadChecksum << data << AttemptCause::BadAnswer
                                              << UpdateStep::Data << 2048 << true << -1;
        QTest::newRow("chunk refused") << Setup::Fault << Sim::FaultKind::BadStatus << data << AttemptCause::Refused
                                       << UpdateStep::Data << 2048 << true << 1;
        // Silence is called Lost once the handshake has succeeded. The same silence at the
        // handshake, in "nothing answers", is NoAnswer, and there no boot loader counts as seen.
        QTest::newRow("silent mid-transfer") << Setup::Fault << noFault << data << AttemptCause::Lost << UpdateStep::Data << 2048 << true << -1;
        QTest::newRow("hang-up mid-transfer") << Setup::Fault << Sim::FaultKind::HangUp << data << AttemptCause::Lost
                                              << UpdateStep::Data << 2048 << true << -1;
        // All 5000 bytes are acknowledged and the run still counts as not updated, because success
        // also depends on the reboot step.
        QTest::newRow("reboot refused") << Setup::Fault << Sim::FaultKind::BadStatus << Sim::Phase::Reboot << AttemptCause::Refused
                                        << UpdateStep::Reboot << 5000 << true << 1;
        QTest::newRow("stopped mid-transfer") << Setup::StopAtChunk << noFault << data << AttemptCause::Interrupted
                                              << UpdateStep::Data << 2048 << true << -1;
    }
    void causes()
    {
        QFETCH(Setup, setup);
        QFETCH(Sim::FaultKind, fault);
        QFETCH(Sim::Phase, phase);
        QFETCH(AttemptCause, cause);
        QFETCH(UpdateStep, step);
        QFETCH(int, acknowledged);
        QFETCH(bool, answered);
        QFETCH(int, status);

        auto device = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(device);
        QTemporaryDir dir;
        QString port = device->portPath();
        // The engine is declared before its recorder, so the recorder is destroyed first and never
        // refers to an engine that is gone.
        RecordedEngine run;
        TypedEvents events(run.engine);
        switch (setup) {
        case Setup::Good:
            break;
        case Setup::Silent:
            device->setSilent(true);
            break;
        case Setup::Missing:
            // A name inside a fresh temporary directory, so nothing can exist there and opening
            // fails with NoSuchPort.
            port = dir.filePath(QStringLiteral("gone"));
            break;
        case Setup::Fault:
            device->addFault(plannedFault(fault, phase, 2));
            break;
        case Setup::StopAtChunk:
            // Stopped as the answer to the second chunk comes in: the third
            // never goes out.
            QObject::connect(&run.engine, &Communication::bytesAcknowledged, &run.engine,
                             [&](const QString &, qint64 acked) { if (acked == 2048) run.engine.stop(); });
            break;
        }
        // The checks below read the collected events straight away, so they rely on the run having
        // ended by the time this returns.
        run.update(image, {port});

        QCOMPARE(events.attempts.size(), 1);
        const AttemptResult &attempt = events.attempts.first();
        QCOMPARE(attempt.cause, cause);
        QCOMPARE(attempt.step, step);
        QCOMPARE(attempt.facts.port, port);
        QCOMPARE(attempt.bytesAcknowledged, qint64(acknowledged));
        QCOMPARE(attempt.totalBytes, qint64(image.size()));
        QCOMPARE(attempt.bootLoaderAnswered, answered);
        QCOMPARE(attempt.status, status);
        QVERIFY(!attempt.message.isEmpty());
        // The chunk size is reported only once the handshake was accepted. In "zero chunk size"
        // and "handshake refused" the boot loader answered, but the step is still Handshake, so 0
        // is expected.
        QCOMPARE(attempt.chunkSize, quint16(answered && step != UpdateStep::Handshake ? 1024 : 0));
        // A fault strikes while index 2 is outstanding. The stop comes from inside the signal for
        // the second acknowledgement, before the engine moves on, so the index is still 1 although
        // 2048 bytes are acknowledged in both cases.
        if (step == UpdateStep::Data)
            QCOMPARE(attempt.chunkIndex, setup == Setup::StopAtChunk ? 1 : 2);
        if (setup == Setup::Missing)
            QCOMPARE(attempt.openFailure, OpenFailure::NoSuchPort);
        if (fault == Sim::FaultKind::HangUp)
            QVERIFY(!attempt.systemReason.isEmpty());

        // Acknowledged bytes grow chunk by chunk and end where the attempt did.
        if (!events.acks.isEmpty())
            QCOMPARE(events.acks.last(), qint64(acknowledged));
        // The signal for an accepted handshake must agree with the attempt's result: sent once if
        // the attempt got past the handshake, otherwise not at all.
        QCOMPARE(events.granted.size(), answered && step != UpdateStep::Handshake ? 1 : 0);

        QCOMPARE(events.runs.size(), 1);
        const RunResult &result = events.runs.first();
        QCOMPARE(result.updated, cause == AttemptCause::None);
        QCOMPARE(result.interrupted, cause == AttemptCause::Interrupted);
        QCOMPARE(result.anyBootLoaderAnswered, answered);
        // With a single port the decisive attempt can only be that one;
        // runNamesTheDecisiveAttempt() covers the choice between several.
        QCOMPARE(result.decisive.cause, cause);
        QCOMPARE(result.attempts, 1);
        // The window's own texts still end the search as before.
        QCOMPARE(run.recorder.all().last().startsWith(QLatin1String("success: ")), cause == AttemptCause::None);
        // However the attempt ended, the simulator must have no breach of the protocol to report.
        QCOMPARE(device->violations(), QStringList());
    }

    // Over several ports the run names the attempt that tells the most.
    void runNamesTheDecisiveAttempt()
    {
        auto lost = openDevice(1024);
        auto silent = openDevice();
        QVERIFY(lost && silent);
        // Chunk index 3 gets no answer, so three pieces are acknowledged: 3 * 1024 = 3072.
        lost->addFault(plannedFault(Sim::FaultKind::NoAnswer, Sim::Phase::Data, 3));
        silent->setSilent(true);
        RecordedEngine run;
        TypedEvents events(run.engine);
        // The telling port goes first and the silent one last, so a run that simply reported its
        // latest attempt would fail the checks below.
        run.update(image, {lost->portPath(), silent->portPath()});

        // Losing the first device mid-transfer does not end the search; the second port is still
        // tried.
        QCOMPARE(events.started.size(), 2);
        QCOMPARE(events.attempts.size(), 2);
        QCOMPARE(events.runs.size(), 1);
        const RunResult &result = events.runs.first();
        QVERIFY(!result.updated);
        QVERIFY(result.anyBootLoaderAnswered);
        QCOMPARE(result.attempts, 2);
        QCOMPARE(result.decisive.facts.port, lost->portPath());
        QCOMPARE(result.decisive.cause, AttemptCause::Lost);
        QCOMPARE(result.decisive.bytesAcknowledged, qint64(3072));
    }

    // A port reached through a link is described as the node it leads to, at
    // the start of its attempt.
    void factsAtTheStartOfTheAttempt()
    {
        auto device = openDevice(1024);
        QVERIFY(device);
        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("slot"));
        QVERIFY(QFile::link(device->portPath(), link));
        // The link disappears when the device reboots, so it can no longer be resolved at the end
        // of the run. The location in the final result must come from facts taken earlier.
        connect(device.get(), &Sim::rebooted, this, [&] { QFile::remove(link); });
        RecordedEngine run;
        TypedEvents events(run.engine);
        run.update(image, {link});
        QCOMPARE(events.started.size(), 1);
        // The port keeps the name the caller gave, while location holds the node behind the link.
        QCOMPARE(events.started.first().port, link);
        QCOMPARE(events.started.first().location, device->portPath());
        QCOMPARE(events.runs.first().decisive.facts.location, device->portPath());
        QVERIFY(events.runs.first().updated);
    }

    // start() only arranges the search: the first frame goes out from the
    // event loop, and many engines share it.
    void enginesSideBySideOnOneThread()
    {
        // Declared before the engines, so the devices outlive them when the test ends.
        std::vector<std::unique_ptr<Sim>> devices;
        std::vector<std::unique_ptr<RecordedEngine>> runs;
        int finished = 0;
        for (int i = 0; i < 4; ++i) {
            // At 512 bytes a chunk the image takes ten pieces, nine full ones (4608 bytes) and one
            // of 392, which leaves room for the four transfers to interleave.
            devices.push_back(openDevice(512));
            QVERIFY(devices.back());
            devices.back()->setBaudRate(460800);
            runs.push_back(std::make_unique<RecordedEngine>());
            runs.back()->engine.setFirmware(image);
            runs.back()->engine.setPorts({devices.back()->portPath()});
            connect(&runs.back()->engine, &Communication::runFinished, this, [&] { ++finished; });
        }
        // Nothing in this loop runs the event loop, so all four searches are pending before the
        // first one can make progress.
        for (auto &run : runs) {
            QVERIFY(run->engine.start());
            QVERIFY(run->engine.isUpdateRunning());
            QVERIFY(!run->engine.start()); // one search at a time
        }
        // Still empty after start(), which shows that it reported nothing from within the call.
        // The wait below is what first lets the engines work.
        QCOMPARE(runs.front()->recorder.all(), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(finished, 4, 20000);
        for (const auto &device : devices) {
            QCOMPARE(device->image(), image);
            QCOMPARE(device->violations(), QStringList());
        }
    }

    // A stop while the device thinks over a chunk ends the attempt without
    // waiting for the request timer, and nothing more is written.
    void stopDoesNotWaitForTheTimer()
    {
        auto device = openDevice(1024);
        QVERIFY(device);
        // Chunk index 1 is never answered, which leaves the engine waiting on its request timer,
        // set to 60000 ms below.
        device->addFault(plannedFault(Sim::FaultKind::NoAnswer, Sim::Phase::Data, 1));
        RecordedEngine run(60000);
        TypedEvents events(run.engine);
        run.engine.setFirmware(image);
        run.engine.setPorts({device->portPath()});
        QVERIFY(run.engine.start());
        // Two data frames seen means the first was acknowledged and the second is outstanding, the
        // very state in which the stop has to be heard.
        QTRY_COMPARE_WITH_TIMEOUT(device->dataFrameSizes().size(), 2, 10000);
        run.engine.stop();
        // Checked before the event loop runs again: the session must fall quiet inside stop()
        // itself, while the end of the run may be announced a little later.
        QVERIFY(run.engine.session().isQuiet());
        // Well inside the minute the timer would have taken.
        QTRY_COMPARE_WITH_TIMEOUT(events.runs.size(), 1, 5000);
        QCOMPARE(events.runs.first().decisive.cause, AttemptCause::Interrupted);
        QVERIFY(!run.engine.isUpdateRunning());
        QVERIFY(!run.recorder.all().join(QLatin1Char('\n')).contains(QLatin1String("Operation timeout")));
    }
};

// Runs the slots under a QCoreApplication, which supplies the event loop these tests wait on and
// needs no display.
QTEST_GUILESS_MAIN(UpdateEventsTest)
#include "tst_updateevents.moc"
