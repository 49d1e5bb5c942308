#include "communication.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QScopedValueRollback>
#include <QSerialPortInfo>
#include <QTimer>

Communication::Communication()
    : fileName(QString::fromLatin1(Protocol::announcedFileName))
{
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

void Communication::startUpdate()
{
    // A nested call would replace portNames under the running walk.
    if (searchRunning || firmware.isEmpty())
        return;
    const QScopedValueRollback<bool> running(searchRunning, true);

    portNames = portListProvider ? portListProvider() : availablePortNames();
    for (int i = 0; i < portNames.size() && !killRequested; ++i) {
        const QString name = portNames.at(i);
        if (!runAttempt(name))
            continue;
        if (killRequested)
            abandonAttempt();
        if (finishedCorrectly) {
            if (port.isOpen())
                port.close();
            emit sendSucess(QStringLiteral("Device on port: ") + name
                            + QStringLiteral(" successfully updated."));
            return;
        }
    }
    // A transfer that went idle after a rejected answer leaves its port open.
    if (port.isOpen())
        port.close();
    emit sendFlashProcessError(QStringLiteral("Cannot find device to flash."));
}

// Returns false when the port could not be opened, true once the attempt's
// wait is over.
bool Communication::runAttempt(const QString &name)
{
    finishedCorrectly = false;
    attemptEnded = false;
    transferIdle = false;
    // Whatever the previous port left half-received must not be taken for
    // the start of this port's first answer.
    rxBuffer.clear();
    response.clear();
    portName = name;

    if (port.isOpen())
        port.close();
    port.setPortName(name);
    port.setBaudRate(baudRate, QSerialPort::AllDirections);
    port.setDataBits(QSerialPort::Data8);
    port.setFlowControl(QSerialPort::NoFlowControl);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    if (!port.open(QIODevice::ReadWrite)) {
        emit sendStatusInfo(QStringLiteral("Could not open port: ") + name);
        return false;
    }
    // An answer the device sent to an earlier run (or a late answer to the
    // previous attempt) is still queued in the driver; it must not be taken
    // for the answer to this attempt's handshake.
    port.clear(QSerialPort::AllDirections);
    emit sendStatusInfo(QStringLiteral("Connected to device: ") + name);
    port.setDataTerminalReady(true);
    port.setRequestToSend(true);

    commandQueue.clear();
    commandQueue.append(CmdConnect);
    commandQueue.append(CmdFileInfo);
    commandQueue.append(CmdData);
    processNextCommand();
    waitForAttemptEnd();
    return true;
}

// Sleeps in the event dispatcher until something happens, then looks at the
// flags again: the port, the timer and the window are all served from here.
void Communication::waitForAttemptEnd()
{
    while (!attemptEnded && !killRequested && !transferIdle)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// The window is going away: nothing more may reach the device.
void Communication::abandonAttempt()
{
    requestTimer->stop();
    commandQueue.clear();
    if (port.isOpen())
        port.close();
}

void Communication::handleError(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::ResourceError) {
        emit sendIntermediatetError(tr("Open port failed.") + QStringLiteral(": ") + port.errorString());
        if (port.isOpen())
            port.close();
        return;
    }
    emit sendIntermediatetError(QStringLiteral("On port: ") + portName
                                + QStringLiteral(" communication error occured!"));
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
}

void Communication::onKillThreads()
{
    killRequested = true;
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
        transferIdle = true;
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
    switch (Protocol::checkConnectAnswer(response, &granted)) {
    case Protocol::AnswerVerdict::Accepted:
        chunkSize = granted;
        response.clear();
        return true;
    case Protocol::AnswerVerdict::RejectedQuietly:
        return false;
    case Protocol::AnswerVerdict::Rejected:
    case Protocol::AnswerVerdict::Refused:
        break;
    }
    return rejectAnswer();
}

bool Communication::checkFileInfoAnswer()
{
    if (Protocol::checkShortAnswer(response, CmdFileInfo, Protocol::LengthRule::AtLeast) != Protocol::AnswerVerdict::Accepted)
        return rejectAnswer();
    response.clear();
    return true;
}

bool Communication::checkDataAnswer()
{
    if (Protocol::checkShortAnswer(response, CmdData, Protocol::LengthRule::Exact) != Protocol::AnswerVerdict::Accepted)
        return rejectAnswer();
    response.clear();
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
        return rejectAnswer();
    }
    response.clear();
    emit sendSucess(tr("Update done."));
    return true;
}
