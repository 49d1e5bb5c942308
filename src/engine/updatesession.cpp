#include "updatesession.h"

#include "portfacts.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#ifdef Q_OS_LINUX
#include <linux/serial.h>
#endif
#include <termios.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_UNIX
// The UUCP lock file of a port that belongs to a live process other than
// this one, in the binary (a 4-byte pid) or the ASCII ("%10d\n") form, in
// the folders where programs put them; empty when there is none. Qt Serial
// Port reads only its own form and deletes the others as stale.
QString liveLockFileHolder(const QString &node)
{
    QString name = node.startsWith(QLatin1String("/dev/")) ? node.mid(5) : node;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    static const char *const folders[] = {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp",
                                           "/tmp", "/var/tmp", "/var/lock/lockdev", "/run/lock"};
    for (const char *folder : folders) {
        QFile lock(QString::fromLatin1(folder) + QStringLiteral("/LCK..") + name);
        if (!lock.open(QIODevice::ReadOnly))
            continue;
        const QByteArray content = lock.read(128);
        qint64 pid = 0;
        if (content.size() == int(sizeof(int))) {
            int binary = 0;
            std::memcpy(&binary, content.constData(), sizeof binary);
            pid = binary;
        } else {
            pid = content.split('\n').value(0).trimmed().toLongLong();
        }
        if (pid <= 0 || pid == qint64(::getpid()))
            continue;
        if (::kill(pid_t(pid), 0) == 0 || errno == EPERM)
            return QStringLiteral("locked by process %1 (%2)").arg(pid).arg(lock.fileName());
    }
    return QString();
}
#endif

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
    default: return UpdateStep::Open;
    }
}

bool losesTheLine(QSerialPort::SerialPortError error)
{
    return error == QSerialPort::ResourceError || error == QSerialPort::ReadError || error == QSerialPort::WriteError;
}

} // namespace

UpdateSession::UpdateSession(QObject *parent)
    : QObject(parent)
    , serial(new QSerialPort(this))
    , requestTimer(new QTimer(this))
{
    qRegisterMetaType<AttemptRef>();
    qRegisterMetaType<SessionStep>();
    qRegisterMetaType<PortFacts>();
    qRegisterMetaType<AttemptResult>();
    requestTimer->setSingleShot(true);
    connect(requestTimer, &QTimer::timeout, this, &UpdateSession::onTimer);
    connect(serial, &QSerialPort::errorOccurred, this, &UpdateSession::onSerialError);
    connect(serial, &QSerialPort::readyRead, this, &UpdateSession::onReadyRead);
}

UpdateSession::~UpdateSession()
{
    // Destroyed mid-attempt: the device hears nothing more, and nobody is
    // told, since nobody is left to tell.
    requestTimer->stop();
    if (line && line != serial)
        line->disconnect(this);
    if (serial->isOpen())
        serial->close();
    releaseNode();
}

void UpdateSession::setImage(const QByteArray &image)
{
    firmware = image;
}

bool UpdateSession::isQuiet() const
{
    return !requestTimer->isActive() && !serial->isOpen() && !(line && line->isOpen());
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

void UpdateSession::openThroughOpener()
{
    const OpenedLine opened = lineOpener(ref.port);
    result.facts = opened.facts;
    if (result.facts.port.isEmpty())
        result.facts.port = ref.port;
    emit attemptStarted(ref, result.facts);
    if (!opened.line) {
        result.cause = AttemptCause::OpenFailed;
        result.openFailure = opened.failure;
        result.systemReason = opened.reason;
        emit openFailed(ref);
        finish();
        return;
    }
    line = opened.line;
    talkOverLine();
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
    endPosted = false;
}

void UpdateSession::open()
{
    if (lineOpener) {
        openThroughOpener();
        return;
    }
    result.facts = PortLookup::describe(ref.port);
    // A path is opened at the node it leads to: the port's lock is named
    // after it, so that a second run reaching the same device through another
    // link finds it busy.
    openPath = PortLookup::openName(ref.port);
    emit attemptStarted(ref, result.facts);
    if (openPath.isEmpty()) {
        result.cause = AttemptCause::OpenFailed;
        result.openFailure = OpenFailure::NoSuchPort;
        result.systemReason = QStringLiteral("No such file or directory");
        emit lineError(ref, QSerialPort::DeviceNotFoundError, result.systemReason);
        emit openFailed(ref);
        finish();
        return;
    }

    if (serial->isOpen())
        serial->close();
    if (!claimNode()) {
        // Said as Qt Serial Port would have said it.
        emit lineError(ref,
                       result.openFailure == OpenFailure::NoSuchPort ? QSerialPort::DeviceNotFoundError
                               : result.openFailure == OpenFailure::Other ? QSerialPort::OpenError
                                                                         : QSerialPort::PermissionError,
                       result.systemReason);
        emit openFailed(ref);
        finish();
        return;
    }
    serial->setPortName(openPath);
    serial->setBaudRate(baudRate, QSerialPort::AllDirections);
    serial->setDataBits(QSerialPort::Data8);
    serial->setFlowControl(QSerialPort::NoFlowControl);
    serial->setParity(QSerialPort::NoParity);
    serial->setStopBits(QSerialPort::OneStop);
    if (!serial->open(QIODevice::ReadWrite)) {
        releaseNode();
        result.cause = AttemptCause::OpenFailed;
        result.openFailure = classifyOpenFailure(serial->error(), openPath);
        result.systemReason = serial->errorString();
#ifdef Q_OS_UNIX
        // Qt opens the node (and its lock file) again after the claim: with
        // no descriptor left it says so only in the system's words.
        for (const int shortage : {EMFILE, ENFILE, ENOMEM})
            if (result.openFailure == OpenFailure::Other && result.systemReason == qt_error_string(shortage))
                result.openFailure = OpenFailure::OutOfResources;
#endif
        emit openFailed(ref);
        finish();
        return;
    }
    line = serial;
    requestLowLatency();
    // An answer the device sent to an earlier run (or a late answer to the
    // previous attempt) is still queued in the driver; it must not be taken
    // for the answer to this attempt's handshake.
    serial->clear(QSerialPort::AllDirections);
    emit portOpened(ref);
    serial->setDataTerminalReady(true);
    serial->setRequestToSend(true);
    if (writeFrame(Protocol::connectFrame()))
        setStep(SessionStep::Handshake);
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
    const qint64 available = line->bytesAvailable();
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
        onAnswer(answer);
        return;
    default:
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
    default:
        return;
    }

    if (verdict == AnswerVerdict::Accepted) {
        switch (current) {
        case SessionStep::Handshake:
            chunkSize = granted;
            result.chunkSize = granted;
            result.bootLoaderAnswered = true;
            emit handshakeAccepted(ref, granted);
            sendFileInfo();
            return;
        case SessionStep::FileInfo:
            emit fileAccepted(ref);
            // Always size / chunkSize + 1 pieces: when the size is a whole
            // multiple, the device gets a closing frame with an empty payload.
            chunkCount = int(firmware.size() / chunkSize) + 1;
            chunksSent = 0;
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
        default:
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
    const QString reason = serial->errorString();
    emit lineError(ref, error, reason);
    if (!losesTheLine(error))
        return;
    // A line that has gone away (device unplugged, pty master closed) stays
    // readable for ever and Qt reports the failed read again on every turn of
    // the loop: stop listening, and let the request timer end the attempt.
    if (serial->isOpen())
        serial->close();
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
    default:
        // After the reboot command a device that restarts may well take its
        // line with it.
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
    default:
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
    default:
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

void UpdateSession::sendNextChunk()
{
    const qint64 offset = qint64(chunksSent) * chunkSize;
    const int length = int(qMin<qint64>(chunkSize, firmware.size() - offset));
    // The chunk is read where it lies in the one shared image.
    if (!writeFrame(Protocol::dataFrame(firmware.constData() + offset, length)))
        return;
    result.chunkIndex = chunksSent;
    pendingChunkBytes = length;
    ++chunksSent;
    setStep(SessionStep::Data);
    emit chunkSent(ref, chunksSent, chunkCount);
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
    const QByteArray wire = Protocol::wireForm(frame.toBase64());
    // The device's time to answer starts once the frame has crossed the line:
    // a granted chunk of 64 KiB needs almost two seconds of it at 460800 baud.
    requestTimer->start(stepTimeoutMs + lineTimeMs(wire.size(), baudRate));
    // Qt Serial Port keeps what the driver does not take at once and sends it
    // as the line drains. No flush(): forcing the buffer out meets a full tty
    // queue with EAGAIN, which Qt reports as a ResourceError.
    line->write(wire.constData(), wire.size());
    return true;
}

// Time on the line at the given baud rate, 8N1 (ten bits a byte), rounded
// down: frames of a few dozen bytes add nothing.
int UpdateSession::lineTimeMs(qint64 bytes, qint32 baud)
{
    return baud > 0 ? int(bytes * 10 * 1000 / baud) : 0;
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
    if (cause == AttemptCause::None || cause == AttemptCause::Interrupted)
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
    if (line && line != serial) {
        line->disconnect(this);
        if (line->isOpen())
            line->close();
    }
    line = nullptr;
    if (serial->isOpen()) {
        restoreLatency();
        serial->close();
    }
    releaseNode();
}

// USB serial adapters hold short answers back until their latency timer
// runs out (16 ms on FTDI's by default), which slows a stop-and-wait
// exchange several-fold: the driver is asked to pass them on at once, and
// given its own setting back at the close. A port without the setting (a
// pseudo-terminal, most drivers) refuses the request; that changes nothing.
void UpdateSession::requestLowLatency()
{
    serialFlagsBefore = -1;
#ifdef Q_OS_LINUX
    serial_struct settings {};
    const int fd = int(serial->handle());
    if (::ioctl(fd, TIOCGSERIAL, &settings) != 0 || (settings.flags & ASYNC_LOW_LATENCY))
        return;
    const int before = settings.flags;
    settings.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(fd, TIOCSSERIAL, &settings) == 0)
        serialFlagsBefore = before;
#endif
}

void UpdateSession::restoreLatency()
{
#ifdef Q_OS_LINUX
    serial_struct settings {};
    const int fd = int(serial->handle());
    // A device that is gone has no setting to restore.
    if (serialFlagsBefore >= 0 && ::ioctl(fd, TIOCGSERIAL, &settings) == 0) {
        settings.flags = serialFlagsBefore;
        ::ioctl(fd, TIOCSSERIAL, &settings);
    }
#endif
    serialFlagsBefore = -1;
}

// Qt Serial Port's lock file keeps out only programs that use the same kind
// of lock, and root opens a port held in the kernel's exclusive mode as if it
// were free (Qt then clears that mode when it closes). So before the port is
// opened, the node is asked directly: another holder's exclusive mode or
// flock() makes it busy; otherwise this session takes the flock itself and
// keeps it for the attempt.
bool UpdateSession::claimNode()
{
#ifdef Q_OS_UNIX
    const QByteArray node = QFile::encodeName(openPath);
    int fd = -1;
    do {
        fd = ::open(node.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        result.cause = AttemptCause::OpenFailed;
        result.systemReason = QString::fromLocal8Bit(std::strerror(error));
        switch (error) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            result.openFailure = OpenFailure::NoSuchPort;
            break;
        case EBUSY:
            result.openFailure = OpenFailure::Busy;
            break;
        case EACCES:
        case EPERM:
            result.openFailure = OpenFailure::PermissionDenied;
            break;
        case EMFILE:
        case ENFILE:
        case ENOMEM:
            result.openFailure = OpenFailure::OutOfResources;
            break;
        default:
            result.openFailure = OpenFailure::Other;
            break;
        }
        return false;
    }
    const QString lockHolder = liveLockFileHolder(openPath);
    if (!lockHolder.isEmpty()) {
        ::close(fd);
        result.cause = AttemptCause::OpenFailed;
        result.openFailure = OpenFailure::Busy;
        result.systemReason = lockHolder;
        return false;
    }
    int exclusive = 0;
#ifdef TIOCGEXCL
    if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0)
        exclusive = 0;
#endif
    if (exclusive || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        result.cause = AttemptCause::OpenFailed;
        result.openFailure = OpenFailure::Busy;
        result.systemReason = QStringLiteral("held by another program");
        return false;
    }
    nodeGuard = fd;
#endif
    return true;
}

void UpdateSession::releaseNode()
{
#ifdef Q_OS_UNIX
    if (nodeGuard >= 0)
        ::close(nodeGuard);
    nodeGuard = -1;
#endif
}

OpenFailure UpdateSession::classifyOpenFailure(QSerialPort::SerialPortError error, const QString &path)
{
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return OpenFailure::NoSuchPort;
    case QSerialPort::PermissionError: {
#ifdef Q_OS_WIN
        // Windows denies access to a COM port that another program has open.
        Q_UNUSED(path)
        return OpenFailure::Busy;
#else
        // Qt says PermissionError for a port another program holds as well
        // (its lock file, or the kernel's exclusive mode): which one it is,
        // the file's own permissions tell.
        const QFileInfo file(PortLookup::nodePath(path));
        if (!file.exists())
            return OpenFailure::NoSuchPort;
        return file.isReadable() && file.isWritable() ? OpenFailure::Busy : OpenFailure::PermissionDenied;
#endif
    }
    default:
        return OpenFailure::Other;
    }
}
