#include "communication.h"

#include "portfacts.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QTimer>

Communication::Communication()
    : fileName(QString::fromLatin1(Protocol::announcedFileName))
{
    qRegisterMetaType<PortFacts>();
    qRegisterMetaType<AttemptResult>();
    qRegisterMetaType<RunResult>();
    requestTimer = new QTimer;
    requestTimer->setSingleShot(true);

    connect(&port, &QSerialPort::errorOccurred, this, &Communication::handleError);
    connect(&port, &QSerialPort::readyRead, this, &Communication::readData);
    connect(requestTimer, &QTimer::timeout, this, &Communication::requestTimeOut);
    connect(this, &Communication::lastCommandRebootBoardSent, this,
            &Communication::onWholeRequestFinishedCorrectly);
}

Communication::~Communication()
{
    requestTimer->stop();
    delete requestTimer;
    if (port.isOpen())
        port.close();
}

void Communication::setFirmware(const QByteArray &image)
{
    firmware = image;
    firmwareSize = image.size();
}

void Communication::setPortListProvider(PortListProvider provider)
{
    portListProvider = std::move(provider);
}

QStringList Communication::availablePortNames() const
{
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    names.reserve(ports.size());
    for (const QSerialPortInfo &info : ports)
        names.append(info.portName());
    return names;
}

// ---------------------------------------------------------------------------
// The search

bool Communication::start()
{
    // A second search would replace portNames under the running walk.
    if (searchRunning || firmware.isEmpty())
        return false;
    searchRunning = true;
    run = RunResult();
    portNames = portListProvider ? portListProvider() : availablePortNames();
    nextPortIndex = 0;
    // The first port is tried from the event loop, so that whoever started
    // the search has returned before anything is said about it.
    QMetaObject::invokeMethod(this, &Communication::tryNextPort, Qt::QueuedConnection);
    return true;
}

void Communication::startUpdate()
{
    if (!start())
        return;
    while (searchRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void Communication::stop()
{
    killRequested = true;
    if (!attemptActive)
        return;
    abandonAttempt();
    postAttemptEnd();
}

void Communication::tryNextPort()
{
    while (!killRequested && nextPortIndex < portNames.size()) {
        if (beginAttempt(portNames.at(nextPortIndex++)))
            return; // the attempt's own events take it from here
    }
    finishSearch();
}

// Opens the port and sends the handshake. Returns false when the port could
// not be opened: that attempt is over at once.
bool Communication::beginAttempt(const QString &name)
{
    finishedCorrectly = false;
    attemptEnded = false;
    rejected = false;
    lineLostReason.clear();
    pendingChunkBytes = 0;
    refusalStatus = -1;
    // Whatever the previous port left half-received must not be taken for
    // the start of this port's first answer.
    rxBuffer.clear();
    response.clear();
    portName = name;

    attempt = AttemptResult();
    attempt.facts = PortLookup::describe(name);
    // A path is opened at the node it leads to: the port's lock is named
    // after it, so that a second run reaching the same device through
    // another link finds it busy.
    const QString openName = PortLookup::openName(name);
    attempt.totalBytes = firmware.size();
    emit attemptStarted(attempt.facts);

    if (port.isOpen())
        port.close();
    port.setPortName(openName);
    port.setBaudRate(baudRate, QSerialPort::AllDirections);
    port.setDataBits(QSerialPort::Data8);
    port.setFlowControl(QSerialPort::NoFlowControl);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    if (!port.open(QIODevice::ReadWrite)) {
        attempt.cause = AttemptCause::OpenFailed;
        attempt.openFailure = classifyOpenFailure(port.error(), openName);
        attempt.systemReason = port.errorString();
        emit sendStatusInfo(QStringLiteral("Could not open port: ") + name);
        finishAttempt(attempt);
        return false;
    }
    // An answer the device sent to an earlier run (or a late answer to the
    // previous attempt) is still queued in the driver; it must not be taken
    // for the answer to this attempt's handshake.
    port.clear(QSerialPort::AllDirections);
    emit sendStatusInfo(QStringLiteral("Connected to device: ") + name);
    emit portOpened(name);
    port.setDataTerminalReady(true);
    port.setRequestToSend(true);

    attemptActive = true;
    attemptEndPosted = false;
    ++attemptSerial;
    commandQueue.clear();
    commandQueue.append(CmdConnect);
    commandQueue.append(CmdFileInfo);
    commandQueue.append(CmdData);
    processNextCommand();
    return true;
}

// The attempt is over (timer, idle transfer or stop); it is concluded from
// the event loop, never inside the port's or the timer's own handler.
void Communication::postAttemptEnd()
{
    if (!attemptActive || attemptEndPosted)
        return;
    attemptEndPosted = true;
    const quint64 serial = attemptSerial;
    QMetaObject::invokeMethod(this, [this, serial] {
        if (serial == attemptSerial)
            endAttempt();
    }, Qt::QueuedConnection);
}

void Communication::endAttempt()
{
    if (!attemptActive)
        return;
    attemptActive = false;
    if (killRequested)
        abandonAttempt();

    AttemptResult result = attempt;
    result.step = currentStep();
    if (finishedCorrectly)
        result.cause = AttemptCause::None;
    else if (killRequested)
        result.cause = AttemptCause::Interrupted;
    else if (rejected)
        result.cause = attempt.cause; // set by the first rejected answer
    else if (result.bootLoaderAnswered)
        result.cause = AttemptCause::Lost;
    else
        result.cause = AttemptCause::NoAnswer;
    if (result.cause != AttemptCause::None && result.cause != AttemptCause::Interrupted)
        result.systemReason = lineLostReason;
    finishAttempt(result);

    if (finishedCorrectly) {
        if (port.isOpen())
            port.close();
        emit sendSucess(QStringLiteral("Device on port: ") + portName + QStringLiteral(" successfully updated."));
        finishSearch();
        return;
    }
    tryNextPort();
}

void Communication::finishAttempt(AttemptResult result)
{
    result.message = describeEnd(result);
    ++run.attempts;
    run.anyBootLoaderAnswered = run.anyBootLoaderAnswered || result.bootLoaderAnswered;
    // The attempt that tells the most: an update, else the one where a boot
    // loader answered and got furthest, else the latest.
    const auto rank = [](const AttemptResult &r) { return r.updated() ? 2 : r.bootLoaderAnswered ? 1 : 0; };
    const AttemptResult &held = run.decisive;
    const bool better = run.attempts == 1 || rank(result) > rank(held)
            || (rank(result) == rank(held) && (rank(held) != 1 || result.bytesAcknowledged >= held.bytesAcknowledged));
    if (better)
        run.decisive = result;
    emit attemptFinished(result);
}

void Communication::finishSearch()
{
    const bool updated = run.decisive.updated() && run.attempts > 0;
    if (!updated) {
        // A transfer that went idle after a rejected answer leaves its port open.
        if (port.isOpen())
            port.close();
        emit sendFlashProcessError(QStringLiteral("Cannot find device to flash."));
    }
    run.updated = updated;
    run.interrupted = killRequested && !updated;
    if (run.attempts == 0 && killRequested) {
        run.decisive.cause = AttemptCause::Interrupted;
        run.decisive.message = describeEnd(run.decisive);
    }
    searchRunning = false;
    emit runFinished(run);
}

// The device must hear nothing more.
void Communication::abandonAttempt()
{
    requestTimer->stop();
    commandQueue.clear();
    if (port.isOpen())
        port.close();
}

UpdateStep Communication::currentStep() const
{
    switch (lastCommand) {
    case CmdConnect: return UpdateStep::Handshake;
    case CmdFileInfo: return UpdateStep::FileInfo;
    case CmdData: return UpdateStep::Data;
    case CmdReboot: return UpdateStep::Reboot;
    default: return UpdateStep::Open;
    }
}

OpenFailure Communication::classifyOpenFailure(QSerialPort::SerialPortError error, const QString &path)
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

QString Communication::describeEnd(const AttemptResult &result) const
{
    const QString step = updateStepName(result.step);
    const QString where = result.step == UpdateStep::Data && result.chunkIndex >= 0
            ? QStringLiteral("chunk %1").arg(result.chunkIndex + 1)
            : step;
    const QString progress = QStringLiteral("%1 % (%2 of %3 bytes acknowledged)")
                                     .arg(result.percent())
                                     .arg(result.bytesAcknowledged)
                                     .arg(result.totalBytes);
    switch (result.cause) {
    case AttemptCause::None:
        return QStringLiteral("updated: %1 bytes").arg(result.totalBytes);
    case AttemptCause::OpenFailed:
        switch (result.openFailure) {
        case OpenFailure::PermissionDenied: return QStringLiteral("cannot open the port: permission denied");
        case OpenFailure::NoSuchPort: return QStringLiteral("cannot open the port: no such port");
        case OpenFailure::Busy: return QStringLiteral("cannot open the port: busy (another program holds it)");
        default: return QStringLiteral("cannot open the port: %1").arg(result.systemReason);
        }
    case AttemptCause::NoAnswer:
        return result.systemReason.isEmpty() ? QStringLiteral("no boot loader answered")
                                             : QStringLiteral("no boot loader answered (the line failed: %1)").arg(result.systemReason);
    case AttemptCause::BadAnswer:
        return QStringLiteral("wrong or malformed answer to the %1").arg(where);
    case AttemptCause::Refused:
        return QStringLiteral("the boot loader refused the %1 (status %2)").arg(where).arg(result.status);
    case AttemptCause::Lost:
        return result.systemReason.isEmpty()
                ? QStringLiteral("lost at %1: no answer to the %2").arg(progress, where)
                : QStringLiteral("lost at %1: the line failed (%2)").arg(progress, result.systemReason);
    case AttemptCause::Interrupted:
        return QStringLiteral("interrupted at %1").arg(progress);
    }
    return QString();
}

void Communication::handleError(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::ResourceError) {
        if (attemptActive && lineLostReason.isEmpty())
            lineLostReason = port.errorString();
        emit sendIntermediatetError(tr("Open port failed.") + QStringLiteral(": ") + port.errorString());
        if (port.isOpen())
            port.close();
        return;
    }
    emit sendIntermediatetError(QStringLiteral("On port: ") + portName
                                + QStringLiteral(" communication error occured!"));
    if ((error == QSerialPort::ReadError || error == QSerialPort::WriteError) && attemptActive && lineLostReason.isEmpty())
        lineLostReason = port.errorString();
    // A line that has gone away (device unplugged, pty master closed) stays
    // readable for ever and Qt reports the failed read again on every turn of
    // the loop: stop listening, and let the request timer end the attempt.
    if ((error == QSerialPort::ReadError || error == QSerialPort::WriteError) && port.isOpen())
        port.close();
}

void Communication::requestTimeOut()
{
    commandQueue.clear();
    if (port.isOpen())
        port.close();
    emit sendStatusInfo(QStringLiteral("Operation timeout for port: ") + portName + QLatin1Char('.'));
    attemptEnded = true;
    postAttemptEnd();
}

void Communication::onKillThreads()
{
    stop();
}

void Communication::onWholeRequestFinishedCorrectly()
{
    finishedCorrectly = true;
}

// ---------------------------------------------------------------------------
// Command sequencing

bool Communication::processNextCommand()
{
    requestTimer->start(requestTimeoutMs);
    if (commandQueue.isEmpty()) {
        requestTimer->stop();
        // Nothing more to send: the attempt ends without sitting out the
        // request timer.
        postAttemptEnd();
        return true;
    }
    return executeCommand(commandQueue.takeFirst());
}

bool Communication::executeCommand(CommandCode code)
{
    switch (code) {
    case CmdConnect:
        sendConnect();
        return true;
    case CmdFileInfo: {
        const bool sent = sendFileInfo();
        splitImage(firmware);
        return sent;
    }
    case CmdData: {
        commandQueue.append(chunks.size() > 1 ? CmdData : CmdReboot);
        if (chunks.isEmpty())
            return true;
        const QByteArray piece = chunks.takeFirst();
        lastCommand = CmdData;
        attempt.chunkIndex = int(sentChunks);
        pendingChunkBytes = piece.size();
        writeFrame(Protocol::dataFrame(piece.constData(), piece.size()).toBase64());
        ++sentChunks;
        const uint progress = totalChunks == 0
                ? 100u
                : uint(double(sentChunks) / double(totalChunks) * 100.0);
        emit sendStatusProgressPercent(progress);
        emit sendStatusInfo(QStringLiteral("Updating device on port: ") + portName);
        return true;
    }
    case CmdReboot:
        sendReboot();
        emit lastCommandRebootBoardSent();
        emit rebootSent(portName);
        return true;
    }
    return false;
}

void Communication::splitImage(const QByteArray &image)
{
    sentChunks = 0;
    chunks.clear();
    if (chunkSize == 0) { // unreachable: only an accepted handshake leads here
        totalChunks = 0;
        return;
    }
    // Always size / chunkSize + 1 pieces: when the size is a whole multiple,
    // the device gets a closing frame with an empty payload.
    const int size = image.size();
    chunks.reserve(size / chunkSize + 1);
    int offset = 0;
    for (;;) {
        const int remainder = size - offset;
        if (remainder < chunkSize) {
            chunks.append(image.mid(offset, remainder));
            break;
        }
        chunks.append(image.mid(offset, chunkSize));
        offset += chunkSize;
    }
    totalChunks = quint32(chunks.size());
}

void Communication::readData()
{
    // Everything the port holds, appended in place: readAll() would first
    // stage it in a fresh 16 KiB buffer for every answer.
    const qint64 available = port.bytesAvailable();
    if (available > 0) {
        const int held = rxBuffer.size();
        rxBuffer.resize(held + int(available));
        const qint64 got = port.read(rxBuffer.data() + held, available);
        rxBuffer.resize(held + int(qMax<qint64>(got, 0)));
    }
    if (!Protocol::takeAnswer(rxBuffer, response))
        return;
    refusalStatus = -1;

    bool accepted = false;
    switch (lastCommand) {
    case CmdConnect:
        accepted = checkConnectAnswer();
        break;
    case CmdFileInfo:
        accepted = checkFileInfoAnswer();
        break;
    case CmdData:
        accepted = checkDataAnswer();
        break;
    case CmdReboot:
        accepted = checkRebootAnswer();
        break;
    default:
        break;
    }
    if (accepted) {
        processNextCommand();
        return;
    }
    if (!rejected && attemptActive) {
        rejected = true;
        attempt.cause = refusalStatus >= 0 ? AttemptCause::Refused : AttemptCause::BadAnswer;
        attempt.status = refusalStatus;
    }
    commandQueue.clear();
    emit sendIntermediatetError(QStringLiteral("Response from device on port: ") + portName
                                + QStringLiteral(" is differend than expected!"));
}

// ---------------------------------------------------------------------------
// Frames and answers

void Communication::writeFrame(const QByteArray &frameText)
{
    const QByteArray wire = Protocol::wireForm(frameText);
    // The device's time to answer starts once the frame has crossed the line:
    // a granted chunk of 64 KiB needs almost two seconds of it at 460800 baud.
    const int crossing = lineTimeMs(wire.size());
    if (crossing > 0 && requestTimer->isActive())
        requestTimer->start(requestTimeoutMs + crossing);
    // Qt Serial Port keeps what the driver does not take at once and sends it
    // as the line drains. No flush(): forcing the buffer out meets a full tty
    // queue with EAGAIN, which Qt reports as a ResourceError.
    port.write(wire.constData(), wire.size());
}

// Time on the line at the engine's baud rate, 8N1 (ten bits a byte), rounded
// down: frames of a few dozen bytes add nothing.
int Communication::lineTimeMs(qint64 bytes)
{
    return int(bytes * 10 * 1000 / baudRate);
}

void Communication::sendConnect()
{
    lastCommand = CmdConnect;
    writeFrame(Protocol::connectFrame().toBase64());
}

bool Communication::sendFileInfo()
{
    if (fileName.isEmpty() || firmwareSize == 0)
        return false;
    lastCommand = CmdFileInfo;
    writeFrame(Protocol::fileInfoFrame(fileInfoByte, quint32(firmwareSize), fileName.toUtf8()).toBase64());
    return true;
}

void Communication::sendReboot()
{
    lastCommand = CmdReboot;
    writeFrame(Protocol::rebootFrame().toBase64());
}

bool Communication::rejectAnswer()
{
    response.clear();
    emit sendIntermediatetError(tr("Update failed."));
    return false;
}

bool Communication::checkConnectAnswer()
{
    quint16 granted = 0;
    const Protocol::AnswerVerdict verdict = Protocol::checkConnectAnswer(response, &granted);
    switch (verdict) {
    case Protocol::AnswerVerdict::Accepted:
        chunkSize = granted;
        response.clear();
        attempt.bootLoaderAnswered = true;
        attempt.chunkSize = granted;
        emit handshakeAccepted(portName, granted);
        return true;
    case Protocol::AnswerVerdict::RejectedQuietly:
        return false;
    case Protocol::AnswerVerdict::Rejected:
    case Protocol::AnswerVerdict::Refused:
        break;
    }
    noteRejection(verdict);
    return rejectAnswer();
}

bool Communication::checkFileInfoAnswer()
{
    const Protocol::AnswerVerdict verdict = Protocol::checkShortAnswer(response, CmdFileInfo, Protocol::LengthRule::AtLeast);
    if (verdict != Protocol::AnswerVerdict::Accepted) {
        noteRejection(verdict);
        return rejectAnswer();
    }
    response.clear();
    emit fileAccepted(portName);
    return true;
}

bool Communication::checkDataAnswer()
{
    const Protocol::AnswerVerdict verdict = Protocol::checkShortAnswer(response, CmdData, Protocol::LengthRule::Exact);
    if (verdict != Protocol::AnswerVerdict::Accepted) {
        noteRejection(verdict);
        return rejectAnswer();
    }
    response.clear();
    attempt.bytesAcknowledged += pendingChunkBytes;
    pendingChunkBytes = 0;
    emit bytesAcknowledged(portName, attempt.bytesAcknowledged, attempt.totalBytes);
    return true;
}

bool Communication::checkRebootAnswer()
{
    const Protocol::AnswerVerdict verdict = Protocol::checkShortAnswer(response, CmdReboot, Protocol::LengthRule::Exact);
    if (verdict != Protocol::AnswerVerdict::Accepted) {
        // The device refused the reboot: whatever was written, the update did
        // not take, so the attempt must not count as finished.
        if (verdict == Protocol::AnswerVerdict::Refused)
            finishedCorrectly = false;
        noteRejection(verdict);
        return rejectAnswer();
    }
    response.clear();
    emit sendSucess(tr("Update done."));
    return true;
}

// A refusal carries the device's status byte; the attempt keeps the first.
void Communication::noteRejection(Protocol::AnswerVerdict verdict)
{
    refusalStatus = verdict == Protocol::AnswerVerdict::Refused && response.size() >= Protocol::shortAnswerSize
            ? int(uchar(response.at(3)))
            : -1;
}
