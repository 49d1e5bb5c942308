// One session against the simulated boot loader inside the process: every
// step met by every event that can happen there, a stop that no frame
// outruns, a session started again after a stop, and one run on a thread of
// its own.

#include "bootloadersimulator.h"
#include "scripteddevice.h"
#include "testimage.h"
#include "updatesession.h"

#include <QAbstractEventDispatcher>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_LINUX
#include <QSerialPort>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

using Sim = BootloaderSimulator;

Q_DECLARE_METATYPE(Sim::Phase)
Q_DECLARE_METATYPE(AttemptCause)

namespace {

constexpr int stepTimeoutMs = 150;
// 600 bytes in chunks of 256: three data frames (256, 256, 88).
constexpr int imageSize = 600;
constexpr quint16 chunk = 256;

int commandOf(Sim::Phase phase)
{
    switch (phase) {
    case Sim::Phase::Connect: return CmdConnect;
    case Sim::Phase::FileInfo: return CmdFileInfo;
    case Sim::Phase::Data: return CmdData;
    case Sim::Phase::Reboot: return CmdReboot;
    }
    return -1;
}

// Everything a session says, by name, in order.
struct SessionLog
{
    explicit SessionLog(UpdateSession *session)
    {
        QObject::connect(session, &UpdateSession::stepChanged, [this](const AttemptRef &, SessionStep step) { steps.append(step); });
        const auto note = [this](const char *name) { return [this, name] { events.append(QLatin1String(name)); }; };
        QObject::connect(session, &UpdateSession::answerRejected, note("answerRejected"));
        QObject::connect(session, &UpdateSession::timedOut, note("timedOut"));
        QObject::connect(session, &UpdateSession::lineError, note("lineError"));
        QObject::connect(session, &UpdateSession::rebootAnswered, note("rebootAnswered"));
        QObject::connect(session, &UpdateSession::awaitingRestart, note("awaitingRestart"));
        QObject::connect(session, &UpdateSession::attemptFinished, [this](const AttemptResult &r) {
            results.append(r);
        });
    }
    QList<SessionStep> steps;
    QStringList events;
    QList<AttemptResult> results;
};

} // namespace

class SessionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stepMeetsEvent_data()
    {
        QTest::addColumn<Sim::Phase>("phase");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QList<SessionStep>>("stepsAfter"); // from the step that met the event on
        QTest::addColumn<AttemptCause>("cause");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<qint64>("acknowledged");
        QTest::addColumn<int>("frames");           // frames the device received
        QTest::addColumn<QString>("said");         // an event the session must have emitted

        using S = SessionStep;
        using C = AttemptCause;
        const QList<S> ends {S::Ending, S::Ended};
        const QList<S> whole {S::Data, S::AwaitingRestart, S::Ending, S::Ended};
        const int all = 6;

        QTest::newRow("handshake: good") << Sim::Phase::Connect << "good" << (QList<S> {S::Handshake, S::FileInfo} + whole) << C::None << true << qint64(imageSize) << all << "awaitingRestart";
        QTest::newRow("handshake: malformed") << Sim::Phase::Connect << "malformed" << (QList<S> {S::Handshake} + ends) << C::BadAnswer << false << qint64(0) << 1 << "answerRejected";
        // The right identity with a status that says no: a boot loader is there.
        QTest::newRow("handshake: refused") << Sim::Phase::Connect << "refused" << (QList<S> {S::Handshake} + ends) << C::Refused << true << qint64(0) << 1 << "answerRejected";
        QTest::newRow("handshake: timer") << Sim::Phase::Connect << "timer" << (QList<S> {S::Handshake} + ends) << C::NoAnswer << false << qint64(0) << 1 << "timedOut";
        QTest::newRow("handshake: line error") << Sim::Phase::Connect << "line error" << (QList<S> {S::Handshake} + ends) << C::NoAnswer << false << qint64(0) << 1 << "lineError";
        QTest::newRow("handshake: stop") << Sim::Phase::Connect << "stop" << (QList<S> {S::Handshake} + ends) << C::Interrupted << false << qint64(0) << 1 << "";

        QTest::newRow("file info: good") << Sim::Phase::FileInfo << "good" << (QList<S> {S::FileInfo} + whole) << C::None << true << qint64(imageSize) << all << "awaitingRestart";
        QTest::newRow("file info: malformed") << Sim::Phase::FileInfo << "malformed" << (QList<S> {S::FileInfo} + ends) << C::BadAnswer << true << qint64(0) << 2 << "answerRejected";
        QTest::newRow("file info: refused") << Sim::Phase::FileInfo << "refused" << (QList<S> {S::FileInfo} + ends) << C::Refused << true << qint64(0) << 2 << "answerRejected";
        // Lost before the first acknowledgement is still lost, not "no answer".
        QTest::newRow("file info: timer") << Sim::Phase::FileInfo << "timer" << (QList<S> {S::FileInfo} + ends) << C::Lost << true << qint64(0) << 2 << "timedOut";
        QTest::newRow("file info: line error") << Sim::Phase::FileInfo << "line error" << (QList<S> {S::FileInfo} + ends) << C::Lost << true << qint64(0) << 2 << "lineError";
        QTest::newRow("file info: stop") << Sim::Phase::FileInfo << "stop" << (QList<S> {S::FileInfo} + ends) << C::Interrupted << true << qint64(0) << 2 << "";

        QTest::newRow("data: good") << Sim::Phase::Data << "good" << whole << C::None << true << qint64(imageSize) << all << "awaitingRestart";
        QTest::newRow("data: malformed") << Sim::Phase::Data << "malformed" << (QList<S> {S::Data} + ends) << C::BadAnswer << true << qint64(0) << 3 << "answerRejected";
        QTest::newRow("data: refused") << Sim::Phase::Data << "refused" << (QList<S> {S::Data} + ends) << C::Refused << true << qint64(0) << 3 << "answerRejected";
        QTest::newRow("data: timer") << Sim::Phase::Data << "timer" << (QList<S> {S::Data} + ends) << C::Lost << true << qint64(0) << 3 << "timedOut";
        QTest::newRow("data: line error") << Sim::Phase::Data << "line error" << (QList<S> {S::Data} + ends) << C::Lost << true << qint64(0) << 3 << "lineError";
        QTest::newRow("data: stop") << Sim::Phase::Data << "stop" << (QList<S> {S::Data} + ends) << C::Interrupted << true << qint64(0) << 3 << "";

        // After the reboot command the device has the whole image: only a
        // refusal by status undoes the update.
        const QList<S> restart {S::AwaitingRestart, S::Ending, S::Ended};
        QTest::newRow("reboot: good") << Sim::Phase::Reboot << "good" << restart << C::None << true << qint64(imageSize) << all << "rebootAnswered";
        QTest::newRow("reboot: malformed") << Sim::Phase::Reboot << "malformed" << restart << C::None << true << qint64(imageSize) << all << "answerRejected";
        QTest::newRow("reboot: refused") << Sim::Phase::Reboot << "refused" << restart << C::Refused << true << qint64(imageSize) << all << "answerRejected";
        QTest::newRow("reboot: timer") << Sim::Phase::Reboot << "timer" << restart << C::None << true << qint64(imageSize) << all << "timedOut";
        QTest::newRow("reboot: line error") << Sim::Phase::Reboot << "line error" << restart << C::None << true << qint64(imageSize) << all << "lineError";
        QTest::newRow("reboot: stop") << Sim::Phase::Reboot << "stop" << restart << C::None << true << qint64(imageSize) << all << "";
    }
    void stepMeetsEvent()
    {
        QFETCH(Sim::Phase, phase);
        QFETCH(QString, event);
        QFETCH(QList<SessionStep>, stepsAfter);
        QFETCH(AttemptCause, cause);
        QFETCH(bool, answered);
        QFETCH(qint64, acknowledged);
        QFETCH(int, frames);
        QFETCH(QString, said);

        Sim device;
        device.setGrantedChunkSize(chunk);
        QIODevice *line = device.openInProcess();
        QVERIFY(line);
        UpdateSession session;
        session.setStepTimeout(stepTimeoutMs);
        const QByteArray image = testImage(imageSize);
        session.setImage(image);
        SessionLog log(&session);

        const auto fault = [&](Sim::FaultKind kind) {
            Sim::Fault f;
            f.kind = kind;
            f.phase = phase;
            device.addFault(f);
        };
        if (event == QLatin1String("good"))
            device.setRebootAnswer(Sim::RebootAnswer::Ok);
        else if (event == QLatin1String("malformed"))
            fault(Sim::FaultKind::BadChecksum);
        else if (event == QLatin1String("refused"))
            phase == Sim::Phase::Reboot ? device.setRebootAnswer(Sim::RebootAnswer::Refusal) : fault(Sim::FaultKind::BadStatus);
        else if (event == QLatin1String("timer"))
            fault(Sim::FaultKind::NoAnswer);
        else if (event == QLatin1String("line error"))
            fault(Sim::FaultKind::HangUp);
        else if (event == QLatin1String("stop"))
            connect(&device, &Sim::frameReceived, &session, [&, code = commandOf(phase)](int received) {
                if (received == code)
                    session.stop();
            });

        QVERIFY(session.start(line, lineFacts(QStringLiteral("sim"))));
        QTRY_COMPARE(log.results.size(), 1);
        const AttemptResult result = log.results.first();

        const QList<SessionStep> steps = log.steps;
        QVERIFY2(steps.size() >= stepsAfter.size(), qPrintable(QString::number(steps.size())));
        QCOMPARE(steps.mid(steps.size() - stepsAfter.size()), stepsAfter);
        QCOMPARE(result.cause, cause);
        QCOMPARE(result.bootLoaderAnswered, answered);
        QCOMPARE(result.bytesAcknowledged, acknowledged);
        QCOMPARE(device.commandLog().size(), frames);
        if (!said.isEmpty())
            QVERIFY2(log.events.contains(said), qPrintable(log.events.join(QLatin1Char(' '))));
        if (cause == AttemptCause::None)
            QCOMPARE(device.image(), image);
        QCOMPARE(device.violations(), QStringList());
        QCOMPARE(session.step(), SessionStep::Ended);
        QVERIFY(session.isQuiet());
    }

    // A stop raised through the flag (as a signal handler does) while the
    // device's answer is already on its way: the answer is read, and nothing
    // more is written. At the last chunk, that keeps the reboot command back.
    void noFrameAfterAStop_data()
    {
        QTest::addColumn<int>("stopAtDataFrame");
        QTest::newRow("second chunk") << 1;
        QTest::newRow("last chunk") << 2;
    }
    void noFrameAfterAStop()
    {
        QFETCH(int, stopAtDataFrame);
        Sim device;
        device.setGrantedChunkSize(chunk);
        QIODevice *line = device.openInProcess();
        UpdateSession session;
        session.setImage(testImage(imageSize));
        std::atomic<bool> stop {false};
        session.setStopFlag(&stop);
        SessionLog log(&session);
        int dataFrames = 0;
        connect(&device, &Sim::frameReceived, this, [&](int code) {
            if (code == CmdData && dataFrames++ == stopAtDataFrame)
                stop = true; // the answer to this frame still goes out
        });

        QVERIFY(session.start(line, lineFacts(QStringLiteral("sim"))));
        QTRY_COMPARE(log.results.size(), 1);
        QCOMPARE(log.results.first().cause, AttemptCause::Interrupted);
        QCOMPARE(log.results.first().bytesAcknowledged, qMin<qint64>(qint64(chunk) * (stopAtDataFrame + 1), imageSize));
        QCOMPARE(device.commandLog().size(), 2 + stopAtDataFrame + 1);
        QCOMPARE(device.commandLog().last(), int(CmdData));
    }

    // A stopped session is not spent: the next start runs a whole attempt.
    void startAgainAfterAStop()
    {
        Sim device;
        device.setGrantedChunkSize(chunk);
        device.setRebootAnswer(Sim::RebootAnswer::Ok);
        QIODevice *line = device.openInProcess();
        UpdateSession session;
        const QByteArray image = testImage(imageSize);
        session.setImage(image);
        SessionLog log(&session);
        const auto stopOnce = connect(&device, &Sim::frameReceived, &session, [&](int code) {
            if (code == CmdData)
                session.stop();
        });

        QVERIFY(session.start(line, lineFacts(QStringLiteral("sim"))));
        QVERIFY(!session.start(line, lineFacts(QStringLiteral("sim")))); // one attempt at a time
        QTRY_COMPARE(log.results.size(), 1);
        QCOMPARE(log.results.at(0).cause, AttemptCause::Interrupted);
        disconnect(stopOnce);

        // Stopped before it has even opened: it ends at once, interrupted.
        QVERIFY(line->open(QIODevice::ReadWrite | QIODevice::Unbuffered));
        QVERIFY(session.start(line, lineFacts(QStringLiteral("sim"))));
        session.stop();
        QTRY_COMPARE(log.results.size(), 2);
        QCOMPARE(log.results.at(1).cause, AttemptCause::Interrupted);
        QCOMPARE(log.results.at(1).step, UpdateStep::Open);

        QVERIFY(line->open(QIODevice::ReadWrite | QIODevice::Unbuffered));
        QVERIFY(session.start(line, lineFacts(QStringLiteral("sim"))));
        QTRY_COMPARE(log.results.size(), 3);
        QCOMPARE(log.results.at(2).cause, AttemptCause::None);
        QVERIFY(log.results.at(2).attemptId != log.results.at(0).attemptId);
        QCOMPARE(device.image(), image);
        QCOMPARE(device.completedSessions(), 1);
    }

    // Ports are reached on threads kept for the next open: a station's
    // hundreds of boards do not make a thread each. (A thread held by a
    // driver is not waited for: see lateReachBelongsToNoAttempt.)
    void reachThreadsKept()
    {
        QObject devices; // a device of its own for each attempt
        UpdateSession session;
        session.setImage(testImage(imageSize));
        LineOpener opener;
        opener.reach = [](const QString &) { return ReachedPort(); };
        opener.open = [&](const QString &port, const ReachedPort &, QSerialPort &) {
            auto *device = new Sim(&devices);
            device->setGrantedChunkSize(chunk);
            device->setRebootAnswer(Sim::RebootAnswer::Ok);
            OpenedLine opened;
            opened.line = device->openInProcess();
            opened.facts.port = port;
            return opened;
        };
        session.setLineOpener(opener);
        SessionLog log(&session);
        QVERIFY(session.start(QStringLiteral("first")));
        QTRY_COMPARE(log.results.size(), 1);
        const int before = UpdateSession::reachThreadsStarted();
        for (int attempt = 2; attempt <= 6; ++attempt) {
            QVERIFY(session.start(QStringLiteral("again")));
            QTRY_COMPARE(log.results.size(), attempt);
            QCOMPARE(log.results.last().cause, AttemptCause::None);
        }
        QCOMPARE(UpdateSession::reachThreadsStarted(), before);
    }

    // A reach that comes back just as its deadline passes: the attempt is
    // given up at the deadline, and what the late reach found belongs to no
    // attempt, least of all the next one on the same session (a search
    // starts it from attemptFinished), which waits for its own reach.
    void lateReachBelongsToNoAttempt()
    {
        // Only Qt's own Unix loop (naviro2flash's) fixes which of the two
        // comes first when both are due; CTest runs this test on it.
        const QByteArray loop = QAbstractEventDispatcher::instance()->metaObject()->className();
        if (loop != "QEventDispatcherUNIX")
            QSKIP(qPrintable(QStringLiteral("on %1 a post may come before a due timer").arg(QString::fromLatin1(loop))));
        Sim device;
        device.setGrantedChunkSize(chunk);
        UpdateSession session;
        session.setImage(testImage(imageSize));
        session.setOpenTimeout(20);
        QSemaphore releaseFirst, releaseNext;
        LineOpener opener;
        opener.reach = [&](const QString &port) {
            ReachedPort reached;
            if (port == QLatin1String("first")) {
                releaseFirst.acquire();
            } else {
                releaseNext.acquire();
                reached.failure = OpenFailure::Other;
                reached.reason = QStringLiteral("its own reach");
            }
            return reached;
        };
        opener.open = [&](const QString &port, const ReachedPort &, QSerialPort &) {
            OpenedLine opened;
            opened.line = device.openInProcess();
            opened.facts.port = port;
            return opened;
        };
        session.setLineOpener(opener);
        SessionLog log(&session);
        connect(&session, &UpdateSession::attemptFinished, this, [&](const AttemptResult &result) {
            if (result.facts.port == QLatin1String("first")) {
                QVERIFY(session.start(QStringLiteral("next")));
                releaseNext.release();
            }
        });

        QVERIFY(session.start(QStringLiteral("first")));
        // The loop is held while the first reach comes back and posts what
        // it found, and its deadline falls due: the deadline is met first.
        QMetaObject::invokeMethod(
                this,
                [&] {
                    releaseFirst.release();
                    QThread::msleep(100);
                },
                Qt::QueuedConnection);
        QTRY_COMPARE(log.results.size(), 2);
        QCOMPARE(log.results.at(0).openFailure, OpenFailure::TimedOut);
        QCOMPARE(log.results.at(1).facts.port, QStringLiteral("next"));
        QCOMPARE(log.results.at(1).openFailure, OpenFailure::Other);
        QCOMPARE(log.results.at(1).systemReason, QStringLiteral("its own reach"));
        QCOMPARE(device.bytesReceived(), 0);
    }

#ifdef Q_OS_LINUX
    // However few descriptors are left when a port is opened (the node, the
    // claim on it, Qt's lock file, each can be the one that fails), the open
    // either works or fails as a shortage (the port was never tried), never
    // as "busy" or an unknown failure; and it leaves nothing behind (the
    // kernel's exclusive mode on the node): once descriptors free, the same
    // session updates the device.
    void outOfDescriptorsIsAShortage_data()
    {
        QTest::addColumn<int>("spare");
        for (int spare = 0; spare <= 6; ++spare)
            QTest::addRow("%d to spare", spare) << spare;
    }
    void outOfDescriptorsIsAShortage()
    {
        QFETCH(int, spare);
        Sim device;
        QVERIFY(device.open());
        device.setGrantedChunkSize(chunk);
        device.setRebootAnswer(Sim::RebootAnswer::Ok);
        UpdateSession session;
        session.setImage(testImage(imageSize));
        // Not a QSignalSpy: while no descriptor is left, the sanitizers'
        // check of its virtual call cannot look at memory (it needs a pipe)
        // and reports a false fault.
        QList<AttemptResult> finished;
        connect(&session, &UpdateSession::attemptFinished, this,
                [&finished](const AttemptResult &result) { finished.append(result); });

        rlimit before {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
        // The limit below which exactly `spare` descriptors are free.
        int limit = 0;
        for (int free = 0;; ++limit) {
            if (::fcntl(limit, F_GETFD) == -1 && errno == EBADF && free++ == spare)
                break;
        }
        rlimit tight = before;
        tight.rlim_cur = rlim_t(limit);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        session.start(device.portPath());
        const bool ended = QTest::qWaitFor([&] { return finished.count() == 1; }, 5000);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &before), 0);
        QVERIFY(ended);
        const AttemptResult first = finished.first();
        if (first.cause != AttemptCause::None) {
            QCOMPARE(first.cause, AttemptCause::OpenFailed);
            QVERIFY2(first.openFailure == OpenFailure::OutOfResources, qPrintable(attemptMessage(first)));
            QVERIFY2(attemptMessage(first).contains(QLatin1String("out of resources")), qPrintable(attemptMessage(first)));
            QCOMPARE(device.commandLog(), QList<int>());
        }

        session.start(device.portPath());
        QTRY_COMPARE(finished.count(), 2);
        QVERIFY2(finished.last().cause == AttemptCause::None, qPrintable(attemptMessage(finished.last())));
    }

    // A port that hangs up mid-transfer reads as the end of a file, and Qt
    // words whatever errno last said: the sentence names the hang-up, not an
    // unrelated reason ("File exists", "Resource temporarily unavailable"
    // from calls that failed before).
    void hangUpIsSaidAsAHangUp()
    {
        Sim device;
        QVERIFY(device.open());
        device.setGrantedChunkSize(chunk);
        Sim::Fault hangUp;
        hangUp.kind = Sim::FaultKind::HangUp;
        hangUp.phase = Sim::Phase::Data;
        hangUp.chunk = 1;
        device.addFault(hangUp);
        UpdateSession session;
        session.setStepTimeout(stepTimeoutMs);
        session.setImage(testImage(imageSize));
        QList<AttemptResult> finished;
        connect(&session, &UpdateSession::attemptFinished, this,
                [&finished](const AttemptResult &result) { finished.append(result); });
        // Something else in the process fails just before the line is read.
        connect(&session, &UpdateSession::chunkSent, this, [] { errno = EEXIST; });
        session.start(device.portPath());
        QTRY_COMPARE(finished.count(), 1);
        const AttemptResult lost = finished.first();
        QCOMPARE(lost.cause, AttemptCause::Lost);
        QVERIFY2(attemptMessage(lost).endsWith(QLatin1String("the line failed (the port hung up: the device went away)")),
                 qPrintable(attemptMessage(lost)));
    }

    // Moved to a worker thread, the session takes its port and timer with it:
    // a whole update of a device on a pseudo-terminal, the device served here.
    void runsOnAWorkerThread()
    {
        Sim device;
        QVERIFY(device.open());
        device.setGrantedChunkSize(chunk);
        device.setRebootAnswer(Sim::RebootAnswer::Ok);
        QThread worker;
        auto *session = new UpdateSession;
        const QByteArray image = testImage(20000);
        session->setImage(image);
        session->moveToThread(&worker);
        connect(&worker, &QThread::finished, session, &QObject::deleteLater);
        QSignalSpy finished(session, &UpdateSession::attemptFinished);
        worker.start();

        QThread *ranOn = nullptr;
        const QString port = device.portPath();
        QMetaObject::invokeMethod(session, [&, session, port] {
            ranOn = session->findChild<QSerialPort *>()->thread();
            session->start(port);
        }, Qt::BlockingQueuedConnection);
        QTRY_COMPARE(finished.count(), 1);
        worker.quit();
        QVERIFY(worker.wait());

        QCOMPARE(ranOn, &worker);
        QCOMPARE(finished.first().first().value<AttemptResult>().cause, AttemptCause::None);
        QCOMPARE(device.image(), image);
        QCOMPARE(device.violations(), QStringList());
    }
#endif
};

QTEST_GUILESS_MAIN(SessionTest)
#include "tst_session.moc"
