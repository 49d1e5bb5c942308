#include "updatesession.h"

#include "lineevents.h"

#include <QSocketNotifier>

#include "answertiming.h"
#include "portfacts.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>

#include <QMutex>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <limits>
#include <system_error>
#include <thread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace {

// Runs `work` on a thread that nobody waits for. Not a QThread, which makes
// an event loop first, with descriptors that an open failing for want of
// them must do without; on Unix not std::thread either, whose state the
// sanitizers' check cannot follow while no descriptor is left.
bool startDetached(std::function<void()> work, QString *error)
{
#ifdef Q_OS_UNIX
    auto *job = new std::function<void()>(std::move(work));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int failed = pthread_create(
            &thread, &attributes,
            [](void *argument) -> void * {
                std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()> *>(argument));
                (*run)();
                return nullptr;
            },
            job);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        delete job;
        *error = QString::fromLocal8Bit(std::strerror(failed));
        return false;
    }
    return true;
#else
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error &failure) {
        *error = QString::fromLocal8Bit(failure.what());
        return false;
    }
    return true;
#endif
}

// The threads that reach ports: one is kept waiting for the next open
// rather than a thread made and ended for each (thirty boards plugged at
// once would make thirty). A thread held by a driver is simply busy; the
// next open gets another. A thread with nothing to do for a while ends.
// Never destroyed: at exit a thread may still be blocked in a driver.
class ReachThreads
{
public:
    static ReachThreads &shared()
    {
        static ReachThreads *threads = new ReachThreads;
        return *threads;
    }

    bool run(std::function<void()> work, QString *error)
    {
        std::unique_lock<std::mutex> lock(mutex);
        queue.push_back(std::move(work));
        if (idle >= int(queue.size())) {
            wake.notify_one();
            return true;
        }
        ++started;
        lock.unlock();
        if (startDetached([this] { serve(); }, error))
            return true;
        lock.lock();
        --started;
        queue.pop_back();
        return false;
    }
    int threadsStarted()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    }

private:
    void serve()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (queue.empty()) {
                ++idle;
                const bool woken = wake.wait_for(lock, std::chrono::seconds(30), [this] { return !queue.empty(); });
                --idle;
                if (!woken)
                    return;
            }
            std::function<void()> work = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            work();
            work = nullptr; // what it held goes before the next wait
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    int idle = 0;
    int started = 0;
};

// Attempt numbers are unique in the process, whichever session or thread
// makes them, so that a front end can key its state on them.
std::atomic<quint64> lastAttemptId {0};

UpdateStep updateStepOf(SessionStep step)
{
    switch (step) {
    case SessionStep::Handshake: return UpdateStep::Handshake;
    case SessionStep::FileInfo: return UpdateStep::FileInfo;
    case SessionStep::Data: return UpdateStep::Data;
    case SessionStep::AwaitingRestart: return UpdateStep::Reboot;
    // Nothing was sent yet; and once the outcome is known the attempt
    // carries its own step, so the last two never come here.
    case SessionStep::Idle:
    case SessionStep::Opening:
    case SessionStep::Ending:
    case SessionStep::Ended:
        return UpdateStep::Open;
    }
    return UpdateStep::Open;
}

bool losesTheLine(QSerialPort::SerialPortError error)
{
    return error == QSerialPort::ResourceError || error == QSerialPort::ReadError || error == QSerialPort::WriteError;
}

} // namespace

UpdateSession::UpdateSession(QObject *parent)
    : QObject(parent)
    , serial(new QSerialPort(this))
{
    qRegisterMetaType<AttemptRef>();
    qRegisterMetaType<SessionStep>();
    qRegisterMetaType<PortFacts>();
    qRegisterMetaType<AttemptResult>();
    makeTimers(Timers::system());
    answerClock.start();
    connect(serial, &QSerialPort::errorOccurred, this, &UpdateSession::onSerialError);
    connect(serial, &QSerialPort::readyRead, this, &UpdateSession::onReadyRead);
    // Qt reports a write sequence done (and stops watching the port for
    // room) only once the port has been writable again after its last write.
    connect(serial, &QSerialPort::bytesWritten, this, [this] {
        if (serial->bytesToWrite() == 0)
            serialWriting = false;
    });
}

UpdateSession::~UpdateSession()
{
    // Destroyed mid-attempt: the device hears nothing more, and nobody is
    // told, since nobody is left to tell.
    requestTimer->stop();
    if (line && line != serial)
        line->disconnect(this);
    closeSerial();
    abandonReach();
}

void UpdateSession::makeTimers(Timers &timers)
{
    delete requestTimer;
    delete openDeadline;
    requestTimer = timers.make(this);
    openDeadline = timers.make(this);
    connect(requestTimer, &Alarm::timeout, this, &UpdateSession::onTimer);
    connect(openDeadline, &Alarm::timeout, this, &UpdateSession::onOpenDeadline);
}

void UpdateSession::setTimers(Timers &timers)
{
    if (isRunning())
        return;
    makeTimers(timers);
}

void UpdateSession::setImage(const QByteArray &image)
{
    firmware = image;
}

bool UpdateSession::isQuiet() const
{
    return !requestTimer->isActive() && !openDeadline->isActive() && !pendingReach && !serial->isOpen()
            && !(line && line->isOpen()) && !held.hold;
}

bool UpdateSession::stopRequested() const
{
    return stopFlag && stopFlag->load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Starting

bool UpdateSession::start(const QString &port)
{
    if (isRunning() || firmware.isEmpty())
        return false;
    ref = AttemptRef {++lastAttemptId, port};
    line = nullptr;
    // A fresh attempt at once: a stop before the open must find it.
    PortFacts named;
    named.port = port;
    begin(named);
    setStep(SessionStep::Opening);
    const quint64 id = ref.id;
    QMetaObject::invokeMethod(this, [this, id] {
        if (ref.id == id && current == SessionStep::Opening)
            open();
    }, Qt::QueuedConnection);
    return true;
}

bool UpdateSession::start(QIODevice *device, const PortFacts &facts)
{
    if (isRunning() || firmware.isEmpty() || !device)
        return false;
    ref = AttemptRef {++lastAttemptId, facts.port};
    line = device;
    begin(facts);
    setStep(SessionStep::Opening);
    const quint64 id = ref.id;
    QMetaObject::invokeMethod(this, [this, id, facts] {
        if (ref.id != id || current != SessionStep::Opening)
            return;
        emit attemptStarted(ref, facts);
        talkOverLine();
    }, Qt::QueuedConnection);
    return true;
}

// The attempt over a line that is not this session's serial port.
void UpdateSession::talkOverLine()
{
    if (!line || !line->isOpen()) {
        result.cause = AttemptCause::OpenFailed;
        result.openFailure = OpenFailure::Other;
        result.systemReason = QStringLiteral("the line is not open");
        line = nullptr;
        emit openFailed(ref);
        finish();
        return;
    }
    connect(line, &QIODevice::readyRead, this, &UpdateSession::onReadyRead);
    connect(line, &QIODevice::readChannelFinished, this, &UpdateSession::onLineClosed);
    // As on a serial port: what waits on the line is from before this attempt.
    line->readAll();
    emit portOpened(ref);
    if (writeFrame(Protocol::connectFrame()))
        setStep(SessionStep::Handshake);
}

void UpdateSession::begin(const PortFacts &facts)
{
    result = AttemptResult();
    result.attemptId = ref.id;
    result.facts = facts;
    result.totalBytes = firmware.size();
    rxBuffer.clear();
    chunkSize = 0;
    chunkCount = 0;
    chunksSent = 0;
    pendingChunkBytes = 0;
    preparedChunk = -1;
    preparedWire.clear();
    endPosted = false;
    commandWrittenNs = -1;
    answerMicroseconds.clear();
}

// Shared by a session and the thread that reaches its port: the session
// lets go of it when it gives the reach up (a deadline, a stop, its end), and
// a reach that comes back later drops what it reached. Counted by hand: a
// shared pointer's control block is released through a virtual call, which
// the sanitizers' check cannot follow while the process has no descriptor
// to spare (an open that failed for want of them is one this path takes).
struct UpdateSession::PendingReach
{
    QMutex mutex;
    UpdateSession *session = nullptr;
    std::atomic<int> holders {2}; // the session and the thread

    static void release(PendingReach *pending)
    {
        if (pending->holders.fetch_sub(1) == 1)
            delete pending;
    }
};

void UpdateSession::open()
{
    const LineOpener &use = opener();
    PortFacts facts = use.describe ? use.describe(ref.port) : PortFacts();
    if (facts.port.isEmpty())
        facts.port = ref.port;
    result.facts = facts;
    emit attemptStarted(ref, result.facts);
    if (!use.reach) {
        onReached(ref.id, ReachedPort());
        return;
    }
    auto *pending = new PendingReach;
    pending->session = this;
    pendingReach = pending;
    // A driver may keep this thread for as long as it likes; nobody waits
    // for it, at the deadline or at exit.
    QString threadError;
    const bool started = ReachThreads::shared().run(
            [pending, reach = use.reach, port = ref.port, id = ref.id] {
                const ReachedPort reached = reach(port);
                {
                    QMutexLocker lock(&pending->mutex);
                    if (UpdateSession *session = pending->session)
                        QMetaObject::invokeMethod(session, [session, id, reached] { session->onReached(id, reached); },
                                                  Qt::QueuedConnection);
                }
                PendingReach::release(pending);
            },
            &threadError);
    if (!started) {
        // The port was never tried: a shortage, as a descriptor's would be.
        PendingReach::release(pending);
        ReachedPort shortage;
        shortage.failure = OpenFailure::OutOfResources;
        shortage.reason = QStringLiteral("cannot start a thread: %1").arg(threadError);
        onReached(ref.id, shortage);
        return;
    }
    if (openTimeoutMs > 0)
        openDeadline->start(openTimeoutMs);
}

int UpdateSession::reachThreadsStarted()
{
    return ReachThreads::shared().threadsStarted();
}

void UpdateSession::abandonReach()
{
    openDeadline->stop();
    if (!pendingReach)
        return;
    {
        QMutexLocker lock(&pendingReach->mutex);
        pendingReach->session = nullptr;
    }
    PendingReach::release(pendingReach);
    pendingReach = nullptr;
}

void UpdateSession::onOpenDeadline()
{
    if (current != SessionStep::Opening || !pendingReach)
        return;
    abandonReach();
    result.cause = AttemptCause::OpenFailed;
    result.openFailure = OpenFailure::TimedOut;
    result.openDeadlineMs = openTimeoutMs;
    emit openFailed(ref);
    finish();
}

void UpdateSession::onReached(quint64 id, const ReachedPort &reached)
{
    if (id != ref.id || current != SessionStep::Opening)
        return;
    abandonReach();
    if (!reached.reached()) {
        result.cause = AttemptCause::OpenFailed;
        result.openFailure = reached.failure;
        result.systemReason = reached.reason;
        if (reached.error != QSerialPort::NoError)
            emit lineError(ref, reached.error, result.systemReason);
        emit openFailed(ref);
        finish();
        return;
    }
    held = reached;
    closeSerial();
    serial->setBaudRate(baudRate, QSerialPort::AllDirections);
    serial->setDataBits(QSerialPort::Data8);
    serial->setFlowControl(QSerialPort::NoFlowControl);
    serial->setParity(QSerialPort::NoParity);
    serial->setStopBits(QSerialPort::OneStop);
    serialWriting = false;
    const OpenedLine opened = opener().open(ref.port, reached, *serial);
    if (!opened.facts.port.isEmpty())
        result.facts = opened.facts;
    if (!opened.line) {
        held = ReachedPort();
        result.cause = AttemptCause::OpenFailed;
        result.openFailure = opened.failure;
        result.systemReason = opened.reason;
        emit openFailed(ref);
        finish();
        return;
    }
    line = opened.line;
    if (line != serial) {
        talkOverLine();
        return;
    }
    serialFlagsBefore = SerialLine::requestLowLatency(*serial);
    // An answer the device sent to an earlier run (or a late answer to the
    // previous attempt) is still queued in the driver; it must not be taken
    // for the answer to this attempt's handshake.
    serial->clear(QSerialPort::AllDirections);
    takeOverReads();
    emit portOpened(ref);
    serial->setDataTerminalReady(true);
    serial->setRequestToSend(true);
    if (writeFrame(Protocol::connectFrame()))
        setStep(SessionStep::Handshake);
}

const LineOpener &UpdateSession::opener() const
{
    static const LineOpener system = LineOpener::system();
    return lineOpener.isEmpty() ? system : lineOpener;
}

void UpdateSession::setStep(SessionStep step)
{
    if (current == step)
        return;
    current = step;
    emit stepChanged(ref, step);
}

// ---------------------------------------------------------------------------
// Events

void UpdateSession::onReadyRead()
{
    if (!line)
        return;
    // Everything the line holds, appended in place: one read per wake-up.
    // (A port whose reads are taken over is read in readDirectly(); Qt's
    // own read would start its notifier again.)
    const qint64 available = readsTaken >= 0 ? 0 : line->bytesAvailable();
    if (available > 0) {
        const int held = rxBuffer.size();
        rxBuffer.resize(held + int(available));
        const qint64 got = line->read(rxBuffer.data() + held, available);
        rxBuffer.resize(held + int(qMax<qint64>(got, 0)));
    }
    QByteArray answer;
    if (!Protocol::takeAnswer(rxBuffer, answer))
        return;
    switch (current) {
    case SessionStep::Handshake:
    case SessionStep::FileInfo:
    case SessionStep::Data:
    case SessionStep::AwaitingRestart:
        measureAnswer(answer.size());
        onAnswer(answer);
        return;
    case SessionStep::Idle:
    case SessionStep::Opening:
    case SessionStep::Ending:
    case SessionStep::Ended:
        // The outcome is known: whatever the device says now changes nothing.
        return;
    }
}

void UpdateSession::onAnswer(const QByteArray &answer)
{
    using Protocol::AnswerVerdict;
    AnswerVerdict verdict = AnswerVerdict::Rejected;
    quint16 granted = 0;
    switch (current) {
    case SessionStep::Handshake:
        verdict = Protocol::checkConnectAnswer(answer, &granted);
        break;
    case SessionStep::FileInfo:
        verdict = Protocol::checkShortAnswer(answer, CmdFileInfo, Protocol::LengthRule::AtLeast);
        break;
    case SessionStep::Data:
        verdict = Protocol::checkShortAnswer(answer, CmdData, Protocol::LengthRule::Exact);
        break;
    case SessionStep::AwaitingRestart:
        verdict = Protocol::checkShortAnswer(answer, CmdReboot, Protocol::LengthRule::Exact);
        break;
    case SessionStep::Idle:
    case SessionStep::Opening:
    case SessionStep::Ending:
    case SessionStep::Ended:
        return;
    }

    if (verdict == AnswerVerdict::Accepted) {
        switch (current) {
        case SessionStep::Handshake:
            chunkSize = granted;
            result.chunkSize = granted;
            result.bootLoaderAnswered = true;
            emit handshakeAccepted(ref, granted);
            if (handshakeOnly)
                conclude(AttemptCause::Answered, UpdateStep::Handshake);
            else
                sendFileInfo();
            return;
        case SessionStep::FileInfo:
            emit fileAccepted(ref);
            // Always size / chunkSize + 1 pieces: when the size is a whole
            // multiple, the device gets a closing frame with an empty payload.
            chunkCount = int(firmware.size() / chunkSize) + 1;
            chunksSent = 0;
            // One answer time a frame, held to the attempt's end for its
            // median: room for exactly those, not a vector's doubling.
            answerMicroseconds.reserve(answerMicroseconds.size() + chunkCount + 1);
            sendNextChunk();
            return;
        case SessionStep::Data:
            result.bytesAcknowledged += pendingChunkBytes;
            pendingChunkBytes = 0;
            emit bytesAcknowledged(ref, result.bytesAcknowledged, result.totalBytes);
            if (chunksSent < chunkCount)
                sendNextChunk();
            else
                sendReboot();
            return;
        case SessionStep::AwaitingRestart:
            emit rebootAnswered(ref);
            conclude(AttemptCause::None, UpdateStep::Reboot);
            return;
        case SessionStep::Idle:
        case SessionStep::Opening:
        case SessionStep::Ending:
        case SessionStep::Ended:
            return;
        }
    }

    // Only a boot loader can have sent its own identity: a handshake refused
    // by status, or granting no chunk, still says one is there.
    if (current == SessionStep::Handshake
        && (verdict == AnswerVerdict::Refused || verdict == AnswerVerdict::RejectedQuietly))
        result.bootLoaderAnswered = true;
    emit answerRejected(ref, verdict == AnswerVerdict::RejectedQuietly);
    const UpdateStep where = updateStepOf(current);
    if (verdict == AnswerVerdict::Refused) {
        fail(AttemptCause::Refused, where,
             answer.size() >= Protocol::shortAnswerSize ? int(uchar(answer.at(3))) : -1);
        return;
    }
    // A garbled answer to the reboot command is no refusal: the device has
    // the whole image and is restarting, so it counts like silence.
    if (current != SessionStep::AwaitingRestart)
        fail(AttemptCause::BadAnswer, where);
}

void UpdateSession::onSerialError(QSerialPort::SerialPortError error)
{
    if (!losesTheLine(error)) {
        emit lineError(ref, error, serial->errorString());
        return;
    }
    loseLine(error, serial->errorString());
}

// A line that has gone away (device unplugged, pty master closed) stays
// readable for ever and Qt reports the failed read again on every turn of
// the loop: it is said once, no longer listened to, and the request timer
// ends the attempt.
void UpdateSession::loseLine(QSerialPort::SerialPortError error, QString reason)
{
#ifdef Q_OS_UNIX
    // A port that hung up reads as the end of a file, and Qt then words
    // whatever errno an earlier call left behind ("Resource temporarily
    // unavailable"): the line itself says whether it hung up.
    if (serial->isOpen()) {
        pollfd port {int(serial->handle()), 0, 0};
        if (::poll(&port, 1, 0) > 0 && (port.revents & POLLHUP))
            reason = QStringLiteral("the port hung up: the device went away");
    }
#endif
    giveBackReads();
    emit lineError(ref, error, reason);
    closeSerial();
    if (line != serial)
        return;
    line = nullptr;
    onLineLost(reason);
}

void UpdateSession::onLineClosed()
{
    if (!line || line == serial)
        return;
    const QString reason = QStringLiteral("the line was closed");
    emit lineError(ref, QSerialPort::ResourceError, reason);
    line->disconnect(this);
    line->close();
    line = nullptr;
    onLineLost(reason);
}

// The line is gone: the outcome is known, and the device's time runs out
// before the attempt ends.
void UpdateSession::onLineLost(const QString &reason)
{
    switch (current) {
    case SessionStep::Handshake:
        result.systemReason = reason;
        fail(AttemptCause::NoAnswer, UpdateStep::Handshake);
        break;
    case SessionStep::FileInfo:
    case SessionStep::Data:
        result.systemReason = reason;
        fail(AttemptCause::Lost, updateStepOf(current));
        break;
    case SessionStep::Ending:
        if (result.systemReason.isEmpty() && !endPosted)
            result.systemReason = reason;
        break;
    case SessionStep::AwaitingRestart:
        // After the reboot command a device that restarts may well take its
        // line with it.
        break;
    case SessionStep::Idle:
    case SessionStep::Opening:
    case SessionStep::Ended:
        break;
    }
}

void UpdateSession::onTimer()
{
    switch (current) {
    case SessionStep::Handshake:
        emit timedOut(ref);
        conclude(AttemptCause::NoAnswer, UpdateStep::Handshake);
        return;
    case SessionStep::FileInfo:
    case SessionStep::Data:
        emit timedOut(ref);
        conclude(AttemptCause::Lost, updateStepOf(current));
        return;
    case SessionStep::AwaitingRestart:
        emit timedOut(ref);
        conclude(AttemptCause::None, UpdateStep::Reboot);
        return;
    case SessionStep::Ending:
        if (endPosted)
            return;
        emit timedOut(ref);
        conclude(result.cause, result.step);
        return;
    case SessionStep::Idle:
    case SessionStep::Opening:
    case SessionStep::Ended:
        return;
    }
}

void UpdateSession::stop()
{
    switch (current) {
    case SessionStep::Idle:
    case SessionStep::Ended:
        return;
    case SessionStep::AwaitingRestart:
        conclude(AttemptCause::None, UpdateStep::Reboot);
        return;
    case SessionStep::Ending:
        if (!endPosted)
            conclude(AttemptCause::Interrupted, result.step);
        return;
    case SessionStep::Opening:
    case SessionStep::Handshake:
    case SessionStep::FileInfo:
    case SessionStep::Data:
        conclude(AttemptCause::Interrupted, updateStepOf(current));
        return;
    }
}

// ---------------------------------------------------------------------------
// Frames

void UpdateSession::sendFileInfo()
{
    if (writeFrame(Protocol::fileInfoFrame(0, quint32(firmware.size()), QByteArray(Protocol::announcedFileName))))
        setStep(SessionStep::FileInfo);
}

// The chunk is read where it lies in the one shared image.
int UpdateSession::chunkLength(int index) const
{
    return int(qMin<qint64>(chunkSize, firmware.size() - qint64(index) * chunkSize));
}

QByteArray UpdateSession::chunkWire(int index) const
{
    return Protocol::wireOf(Protocol::dataFrame(firmware.constData() + qint64(index) * chunkSize, chunkLength(index)));
}

void UpdateSession::sendNextChunk()
{
    QByteArray wire;
    if (preparedChunk == chunksSent)
        wire.swap(preparedWire);
    else
        wire = chunkWire(chunksSent);
    preparedChunk = -1;
    if (!writeWire(wire))
        return;
    result.chunkIndex = chunksSent;
    pendingChunkBytes = chunkLength(chunksSent);
    ++chunksSent;
    setStep(SessionStep::Data);
    emit chunkSent(ref, chunksSent, chunkCount);
    // The next frame is made while the device takes this one and answers,
    // not after its answer: a board on native USB answers within a polling
    // interval, and the frame's Base64 and checksum would wait on it.
    if (chunksSent < chunkCount && current == SessionStep::Data) {
        preparedWire = chunkWire(chunksSent);
        preparedChunk = chunksSent;
    }
}

void UpdateSession::sendReboot()
{
    if (!writeFrame(Protocol::rebootFrame()))
        return;
    setStep(SessionStep::AwaitingRestart);
    emit rebootSent(ref);
    emit awaitingRestart(ref, requestTimer->remainingTime());
}

// One write per frame. False, and the attempt interrupted, when a stop has
// been asked for: no frame may outrun it.
bool UpdateSession::writeFrame(const QByteArray &frame)
{
    return writeWire(Protocol::wireOf(frame));
}

bool UpdateSession::writeWire(const QByteArray &wire)
{
    // Whoever heard the last event may have stopped the attempt already.
    if (endPosted || current == SessionStep::Ending || current == SessionStep::Ended)
        return false;
    if (stopRequested()) {
        conclude(AttemptCause::Interrupted, updateStepOf(current));
        return false;
    }
    if (!line) {
        // The line died under an answer that was already read.
        fail(result.bootLoaderAnswered ? AttemptCause::Lost : AttemptCause::NoAnswer, updateStepOf(current));
        requestTimer->start(stepTimeoutMs);
        return false;
    }
    // The device's time to answer starts once the frame has crossed the line:
    // a granted chunk of 64 KiB needs almost two seconds of it at 460800 baud.
    requestTimer->start(stepTimeoutMs + lineTimeMs(wire.size(), baudRate));
    // Qt Serial Port keeps what the driver does not take at once and sends it
    // as the line drains. No flush(): forcing the buffer out meets a full tty
    // queue with EAGAIN, which Qt reports as a ResourceError.
    const qint64 direct = writeDirectly(wire);
    if (direct < wire.size()) {
        serialWriting = line == serial;
        line->write(wire.constData() + direct, wire.size() - direct);
    }
    commandWrittenNs = answerClock.nsecsElapsed();
    commandWireBytes = wire.size();
    return true;
}

void UpdateSession::measureAnswer(int answerBytes)
{
    if (commandWrittenNs < 0)
        return;
    answerMicroseconds.append(AnswerTiming::answerMicroseconds(commandWrittenNs, commandWireBytes,
                                                               answerClock.nsecsElapsed(), answerBytes, baudRate));
    commandWrittenNs = -1;
}

// With nothing of Qt's own going out, the frame goes to the driver now
// rather than at Qt's next turn of the loop: one write instead of a wait for
// the port to be writable, a wake-up and then the write. What the driver does
// not take (its queue is full) or cannot take (the line hung up) is left to
// Qt Serial Port, which sends it as the line drains, or meets the error and
// reports it as it always does. Not while Qt's own write sequence is open,
// even with its buffer empty: Qt still watches for room then, and a
// readiness it saw before this write filled the queue would have its next
// write meet EAGAIN, which it takes for a lost line. Returns how much was
// written.
qint64 UpdateSession::writeDirectly(const QByteArray &wire)
{
#ifdef Q_OS_UNIX
    if (line != serial || !serial->isOpen() || serialWriting || serial->bytesToWrite() > 0)
        return 0;
    const int fd = int(serial->handle());
    // Qt words a line's failure from errno as it finds it: this write must
    // not leave its EAGAIN behind for Qt's reason.
    const int errnoBefore = errno;
    qint64 done = 0;
    while (done < wire.size()) {
        const ssize_t n = ::write(fd, wire.constData() + done, size_t(wire.size() - done));
        if (n > 0)
            done += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    errno = errnoBefore;
    return done;
#else
    Q_UNUSED(wire)
    return 0;
#endif
}

// Many ports at once: the port's answers are read here, on the wake-up of
// the thread's one epoll set, rather than by Qt Serial Port's own notifier,
// which Qt's loop would hand to the kernel with every other port's at each
// wake-up. Qt still opens, configures, writes what the driver did not take
// at once, and closes. Where Qt's notifier is not found as expected, or no
// set can be had, Qt reads as before.
void UpdateSession::takeOverReads()
{
#ifdef Q_OS_LINUX
    if (line != serial || !serial->isOpen() || readsTaken >= 0)
        return;
    const int fd = int(serial->handle());
    QSocketNotifier *reader = nullptr;
    for (QSocketNotifier *notifier : serial->findChildren<QSocketNotifier *>())
        if (notifier->type() == QSocketNotifier::Read && notifier->socket() == fd)
            reader = notifier;
    LineEvents *events = LineEvents::forThisThread();
    if (!reader || !events)
        return;
    reader->setEnabled(false);
    if (!events->add(fd, [this] { readDirectly(); })) {
        reader->setEnabled(true);
        return;
    }
    readsTaken = fd;
#endif
}

void UpdateSession::giveBackReads()
{
#ifdef Q_OS_LINUX
    if (readsTaken < 0)
        return;
    if (LineEvents *events = LineEvents::forThisThread())
        events->remove(readsTaken);
    readsTaken = -1;
#endif
}

void UpdateSession::readDirectly()
{
#ifdef Q_OS_LINUX
    if (readsTaken < 0)
        return;
    char buffer[4096];
    bool first = true;
    for (;;) {
        const ssize_t n = ::read(readsTaken, buffer, sizeof buffer);
        if (n > 0) {
            rxBuffer.append(buffer, int(n));
            first = false;
            // A raw tty (VMIN 0) reads 0 once it is empty: a short read is
            // all there is.
            if (size_t(n) < sizeof buffer)
                break;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if ((n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) || (n == 0 && !first))
            break;
        // Said to be readable and nothing came, or an error: the line is
        // gone, as Qt would report it.
        loseLine(QSerialPort::ResourceError, QString::fromLocal8Bit(std::strerror(n < 0 ? errno : EIO)));
        return;
    }
    onReadyRead();
#endif
}

// Closed by Qt, its descriptor out of the epoll set first (the number may be
// the next port's at once).
void UpdateSession::closeSerial()
{
    giveBackReads();
    if (serial->isOpen())
        serial->close();
}

// Time on the line at the given baud rate, 8N1 (ten bits a byte), rounded
// down: frames of a few dozen bytes add nothing.
int UpdateSession::lineTimeMs(qint64 bytes, qint32 baud)
{
    return int(AnswerTiming::lineTimeNs(bytes, baud) / 1000000);
}

// ---------------------------------------------------------------------------
// Ending

// The outcome is known, but the device keeps its time to answer: the attempt
// ends when the request timer runs out (or at a stop).
void UpdateSession::fail(AttemptCause cause, UpdateStep where, int status)
{
    if (current == SessionStep::Ending)
        return; // the first failure is the one that counts
    result.cause = cause;
    result.step = where;
    result.status = status;
    setStep(SessionStep::Ending);
}

void UpdateSession::conclude(AttemptCause cause, UpdateStep where)
{
    if (endPosted)
        return;
    endPosted = true;
    result.cause = cause;
    result.step = where;
    if (cause == AttemptCause::None || cause == AttemptCause::Interrupted || cause == AttemptCause::Answered)
        result.systemReason.clear();
    releaseLine();
    setStep(SessionStep::Ending);
    // Concluded from the event loop, never inside the line's or the timer's
    // own handler.
    const quint64 id = ref.id;
    QMetaObject::invokeMethod(this, [this, id] {
        if (ref.id == id && current == SessionStep::Ending)
            finish();
    }, Qt::QueuedConnection);
}

void UpdateSession::finish()
{
    releaseLine();
    const AnswerTiming::Summary answers = AnswerTiming::summarize(answerMicroseconds);
    result.answerMsMedian = answers.medianMs;
    result.answerMsP95 = answers.p95Ms;
    result.message = attemptMessage(result);
    setStep(SessionStep::Ended);
    // A copy: a listener may start the next attempt (a search does), which
    // begins a new result before the listeners after it have heard this one.
    const AttemptResult ended = result;
    emit attemptFinished(ended);
}

void UpdateSession::releaseLine()
{
    requestTimer->stop();
    abandonReach();
    if (line && line != serial) {
        line->disconnect(this);
        if (line->isOpen())
            line->close();
    }
    line = nullptr;
    if (serial->isOpen())
        SerialLine::restoreLatency(*serial, serialFlagsBefore);
    closeSerial();
    serialFlagsBefore = -1;
    held = ReachedPort();
}

