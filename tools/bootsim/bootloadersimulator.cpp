/*
 * Plays the device's side of the update protocol, over a pseudo-terminal or an in-process pair of
 * line ends, and notes where the sender breaks the rules. Incoming bytes are cut into frame texts
 * at '*', decoded and checked against the expected step, and the replies go through answer,
 * deliver and schedule, which hold them until their due time. Line speed and adapter delays exist
 * as due times on one monotonic clock; rxLineFreeNs and txLineFreeNs carry them from one frame to
 * the next. Planted faults are used up as their place in the session comes and alter an answer's
 * content or its delivery. A line must be opened first, and hangUp ends it, possibly from within
 * the handling of a frame.
 */
#include "bootloadersimulator.h"

#include "protocol.h"

#include <QSocketNotifier>
#include <QTimer>
#include <QtEndian>

#include <cerrno>
#ifdef Q_OS_LINUX
#include <sys/timerfd.h>
#include <unistd.h>
#endif

namespace {

// These go out as byte 3 of an answer, after the two checksum bytes and the command code.
constexpr quint8 statusOk = 0;
constexpr quint8 statusFailure = 1;
constexpr quint8 statusBadChecksum = 2;
constexpr quint8 statusBadHandshake = 3;
constexpr quint8 statusOutOfOrder = 4;
constexpr quint8 statusBadLayout = 5;
constexpr quint8 connectAnswerTrailer = 0x01; // byte 10 of the handshake answer
// 1048576 bytes: beyond this consumeLine notes a violation and drops the buffer, so that a sender
// without '*' cannot make it grow without end.
constexpr int maxLineWithoutTerminator = 1 << 20;
// Half a millisecond. A paced delivery wakes this much early and spins up to its due time; four
// times this bounds the wait for the next frame afterwards.
constexpr qint64 pacingLeadNs = 500000;

// Shows 24 bytes at most, so that a full data frame does not swamp the text of a violation.
QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.left(24).toHex(' ')) + (bytes.size() > 24 ? QStringLiteral(" ...") : QString());
}

} // namespace

qint64 BootloaderSimulator::nowNs()
{
    // One clock for every device of the process, so that a shared scheduler
    // compares like with like.
    static QElapsedTimer processClock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return processClock.nsecsElapsed();
}

#ifdef Q_OS_LINUX
// One timerfd serves many devices: queue orders them by due time, armed finds a device's entry in
// it, and the timer is set for the earliest. The descriptor is non-blocking because onDue reads
// until nothing is left.
DeliveryScheduler::DeliveryScheduler(QObject *parent)
    : QObject(parent)
{
    timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd < 0)
        return;
    notifier = new QSocketNotifier(timerFd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &DeliveryScheduler::onDue);
}

DeliveryScheduler::~DeliveryScheduler()
{
    if (timerFd >= 0)
        ::close(timerFd);
}

// A device holds one entry at most, so arming again moves its due time. The iterator from emplace
// is kept to let cancel erase that very entry, even when another device is due at the same moment.
void DeliveryScheduler::arm(BootloaderSimulator *device, qint64 dueNs)
{
    cancel(device);
    armed[device] = queue.emplace(dueNs, device);
    rearm();
}

// The timer is left as it was: if it fires for the cancelled entry, onDue finds nothing due and
// sets it again. A device that is not armed is ignored.
void DeliveryScheduler::cancel(BootloaderSimulator *device)
{
    const auto it = armed.find(device);
    if (it == armed.end())
        return;
    queue.erase(it->second);
    armed.erase(it);
}

void DeliveryScheduler::rearm()
{
    // Left at zero for an empty queue, which disarms the timer.
    itimerspec timeout {};
    if (!queue.empty()) {
        // timerfd takes absolute CLOCK_MONOTONIC time; the devices' clock is
        // a QElapsedTimer, monotonic too: the distance is what counts.
        const qint64 delay = qMax<qint64>(queue.begin()->first - BootloaderSimulator::nowNs(), 1);
        // The delay is at least 1 ns, since a zero time would disarm the timer instead of firing
        // at once. 1500000000 ns becomes 1 s and 500000000 ns.
        timeout.it_value.tv_sec = time_t(delay / 1000000000LL);
        timeout.it_value.tv_nsec = long(delay % 1000000000LL);
    }
    ::timerfd_settime(timerFd, 0, &timeout, nullptr);
}

void DeliveryScheduler::onDue()
{
    quint64 expirations = 0;
    // Reading clears the expiration count; otherwise the descriptor would stay readable and the
    // notifier would fire again and again.
    while (::read(timerFd, &expirations, sizeof expirations) > 0) {
    }
    const qint64 now = BootloaderSimulator::nowNs();
    while (!queue.empty() && queue.begin()->first <= now) {
        BootloaderSimulator *device = queue.begin()->second;
        // Both entries go before deliverDue runs, because the device may arm itself again in
        // there, and erasing afterwards would lose the new entry. The loop looks up the front anew
        // for the same reason.
        armed.erase(device);
        queue.erase(queue.begin());
        device->deliverDue(); // may arm itself again
    }
    rearm();
}
#endif

BootloaderSimulator::BootloaderSimulator(QObject *parent)
    : QObject(parent)
{
    clock.start();
}

// closing is emitted first, while a line that was open still is; hangUp then reads what is left
// and closes it.
BootloaderSimulator::~BootloaderSimulator()
{
    emit closing();
    hangUp();
}

#ifdef Q_OS_LINUX
bool BootloaderSimulator::open(QString *error)
{
    // One simulator is one device on one line: a second open would leave the
    // first line's notifiers and timer behind.
    if (pty.isOpen() || deliveryTimerFd >= 0) {
        if (error)
            *error = QStringLiteral("the simulator is open already");
        return false;
    }
    if (!pty.open(error))
        return false;
    readNotifier = new QSocketNotifier(pty.master(), QSocketNotifier::Read, this);
    connect(readNotifier, &QSocketNotifier::activated, this, &BootloaderSimulator::onReadable);
    writeNotifier = new QSocketNotifier(pty.master(), QSocketNotifier::Write, this);
    // A pseudo-terminal is writable nearly all the time, so this notifier is on just while
    // pendingOut holds bytes that did not fit.
    writeNotifier->setEnabled(false);
    connect(writeNotifier, &QSocketNotifier::activated, this, &BootloaderSimulator::onWritable);

    deliveryTimerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (deliveryTimerFd < 0) {
        if (error)
            *error = QStringLiteral("timerfd_create failed");
        return false;
    }
    deliveryNotifier = new QSocketNotifier(deliveryTimerFd, QSocketNotifier::Read, this);
    connect(deliveryNotifier, &QSocketNotifier::activated, this, &BootloaderSimulator::onDeliveryDue);
    return true;
}
#endif

// Returns the end the updater's side talks to; the simulator keeps owning it. The result is null
// when a line is open, and also after an in-process line was hung up, since inProcess stays set.
QIODevice *BootloaderSimulator::openInProcess()
{
    if (lineOpen() || inProcess)
        return nullptr;
    inProcess = std::make_unique<LinePair>();
    connect(inProcess->deviceEnd(), &QIODevice::readyRead, this, &BootloaderSimulator::onReadable);
    inProcessTimer = new QTimer(this);
    inProcessTimer->setSingleShot(true);
    // Qt's default coarse timer may be off by some percent, which would blur the delays between
    // the pieces of an answer.
    inProcessTimer->setTimerType(Qt::PreciseTimer);
    connect(inProcessTimer, &QTimer::timeout, this, &BootloaderSimulator::onDeliveryDue);
    return inProcess->hostEnd();
}

QString BootloaderSimulator::portPath() const
{
#ifdef Q_OS_LINUX
    if (pty.isOpen())
        return pty.slavePath();
#endif
    return inProcess ? QStringLiteral("simulated") : QString();
}

// After an in-process hang-up the pair still exists, so inProcessDead decides here and in readLine
// and writeLine.
bool BootloaderSimulator::lineOpen() const
{
#ifdef Q_OS_LINUX
    if (pty.isOpen())
        return true;
#endif
    return inProcess && inProcess->deviceEnd()->isOpen() && !inProcessDead;
}

// Zero or a negative result means nothing more to read now, and ingest treats both alike. An
// interrupted read is repeated, or a signal would look like the end of the input.
qint64 BootloaderSimulator::readLine(char *buffer, qint64 size)
{
    if (inProcess)
        return inProcessDead ? 0 : inProcess->deviceEnd()->read(buffer, size);
#ifdef Q_OS_LINUX
    for (;;) {
        const ssize_t n = ::read(pty.master(), buffer, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
#else
    return -1;
#endif
}

// May take just part of the data; onWritable keeps the rest in pendingOut.
qint64 BootloaderSimulator::writeLine(const char *data, qint64 size)
{
    if (inProcess)
        return inProcessDead ? -1 : inProcess->deviceEnd()->write(data, size);
#ifdef Q_OS_LINUX
    for (;;) {
        const ssize_t n = ::write(pty.master(), data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
#else
    return -1;
#endif
}

// Takes in what the sender wrote before the line goes, so that a last complete frame still counts,
// and notes a remainder that has no '*'.
void BootloaderSimulator::endOfLine()
{
    ingest();
    if (!lineBuffer.isEmpty())
        violation(QStringLiteral("%1 bytes left without a terminator: %2")
                          .arg(lineBuffer.size())
                          .arg(hex(lineBuffer)));
    lineBuffer.clear();
}

// Can be called again, as the destructor does after a planted hang-up: each part is closed only if
// it is still there. Answers not yet due are dropped along with the line.
void BootloaderSimulator::hangUp()
{
    if (lineOpen())
        endOfLine();
    // A hang-up is planted as an answer, so it runs inside a notifier's own
    // activated() signal: disable them now and delete them later.
    for (QSocketNotifier *notifier : {readNotifier, writeNotifier, deliveryNotifier}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    // Control may return from here into onWritable or onDeliveryDue, which must not touch a
    // notifier or descriptor that is gone.
    readNotifier = writeNotifier = deliveryNotifier = nullptr;
#ifdef Q_OS_LINUX
    if (deliveryTimerFd >= 0)
        ::close(deliveryTimerFd);
    pty.close();
    deliveryTimerFd = -1;
    if (scheduler)
        scheduler->cancel(this);
#endif
    deliveries.clear();
    pendingOut.clear();
    if (inProcessTimer)
        inProcessTimer->stop();
    if (inProcess && !inProcessDead) {
        // Set before the pair is told, so that whatever is called back meanwhile finds the line
        // closed.
        inProcessDead = true;
        inProcess->hangUp();
    }
}

// Time the bytes occupy the line; a rate of zero means no pacing. 1024 bytes at 460800 baud are
// 10240 bits and take 22222222 ns, about 22 ms.
qint64 BootloaderSimulator::lineNs(qint64 bytes) const
{
    // 8N1: a start bit, eight data bits and a stop bit per byte.
    return baudRate > 0 ? bytes * 10 * 1000000000LL / baudRate : 0;
}

// ---------------------------------------------------------------------------
// The line

void BootloaderSimulator::onReadable()
{
    ingest();
}

// Reads until the line is empty and handles the complete frames. The count returned lets
// onDeliveryDue see whether something came while it was spinning.
qint64 BootloaderSimulator::ingest()
{
    if (!lineOpen())
        return 0;
    char buf[16384];
    qint64 got = 0;
    for (;;) {
        const qint64 n = readLine(buf, sizeof buf);
        if (n <= 0)
            break;
        lineBuffer.append(buf, int(n));
        got += n;
    }
    if (got == 0)
        return 0;
    rxCount += got;
    // The bytes come at once, but on a real line they would arrive one after another: this is when
    // the last would be in, starting now or when the line falls free, whichever is later. It is
    // set before consumeLine because deliver reckons the answer's due time from it.
    rxLineFreeNs = qMax(rxLineFreeNs, nowNs()) + lineNs(got);
    consumeLine();
    emit bytesArrived();
    return got;
}

// Serves both the notifier and transmit. What the line does not take stays in pendingOut and turns
// the notifier on; once all is written it goes off again. In process there is no notifier.
void BootloaderSimulator::onWritable()
{
    while (!pendingOut.isEmpty() && lineOpen()) {
        const qint64 n = writeLine(pendingOut.constData(), pendingOut.size());
        if (n <= 0)
            break;
        pendingOut.remove(0, int(n));
    }
    if (writeNotifier)
        writeNotifier->setEnabled(!pendingOut.isEmpty());
}

// Appending behind what still waits keeps the byte order. txCount rises here, before the bytes are
// known to be written.
void BootloaderSimulator::transmit(const QByteArray &bytes)
{
    txCount += bytes.size();
    pendingOut.append(bytes);
    onWritable();
}

// Even an answer that is due now queues up behind waiting ones, or it would overtake them. Due
// times must not decrease from call to call, since the front of the list alone sets the timer;
// deliver sees to that through txLineFreeNs.
void BootloaderSimulator::schedule(const QByteArray &bytes, qint64 dueNs)
{
    if (deliveries.isEmpty() && dueNs <= nowNs()) {
        transmit(bytes);
        return;
    }
    deliveries.append({dueNs, bytes});
    armDeliveryTimer();
}

// Sets a timer for the first delivery: the QTimer in process, else the shared scheduler if there
// is one, else the simulator's own timerfd.
void BootloaderSimulator::armDeliveryTimer()
{
    if (deliveries.isEmpty())
        return;
    if (inProcessTimer) {
        // In process there is no line to pace against: the millisecond is
        // fine enough for the faults that wait between pieces.
        const qint64 delay = qMax<qint64>(deliveries.first().dueNs - nowNs(), 0);
        // Rounded up to whole milliseconds, 2500000 ns to 3 ms, because a timer that fires too
        // early would find nothing due.
        inProcessTimer->start(int((delay + 999999) / 1000000));
        return;
    }
#ifdef Q_OS_LINUX
    if (scheduler) {
        scheduler->arm(this, deliveries.first().dueNs);
        return;
    }
    if (deliveryTimerFd < 0)
        return;
    // Paced, wake a little early and spin the rest: a sleeping process wakes
    // late by a scheduler's whim, and that lateness would count as line time.
    const qint64 lead = baudRate > 0 ? pacingLeadNs : 0;
    // Paced and due in 2 ms, it wakes after 1.5 ms. The floor of 1 ns matters because a zero time
    // would disarm the timer.
    const qint64 delay = qMax<qint64>(deliveries.first().dueNs - lead - nowNs(), 1);
    itimerspec timeout {};
    timeout.it_value.tv_sec = time_t(delay / 1000000000LL);
    timeout.it_value.tv_nsec = long(delay % 1000000000LL);
    ::timerfd_settime(deliveryTimerFd, 0, &timeout, nullptr);
#endif
}

void BootloaderSimulator::onDeliveryDue()
{
#ifdef Q_OS_LINUX
    quint64 expirations = 0;
    while (deliveryTimerFd >= 0 && ::read(deliveryTimerFd, &expirations, sizeof expirations) > 0) {
    }
    // Spinning is left to a device with its own timerfd; under a shared scheduler it would hold up
    // the other devices' deliveries.
    const bool spins = !scheduler && !inProcess;
#else
    const bool spins = false;
#endif
    if (baudRate > 0 && !deliveries.isEmpty() && spins) {
        const qint64 due = deliveries.first().dueNs;
        while (nowNs() < due) {
        }
    }
    // Read once for the whole batch, so the lateness noted is that of the moment the batch began.
    const qint64 now = nowNs();
    bool sent = false;
    while (!deliveries.isEmpty() && deliveries.first().dueNs <= now) {
        if (baudRate > 0)
            lateness.append(now - deliveries.first().dueNs);
        transmit(deliveries.takeFirst().bytes);
        sent = true;
    }
    armDeliveryTimer();
    // The updater answers an answer at once; catching its next frame the
    // moment it is written keeps the simulator's own wake-up out of the
    // line time.
    if (baudRate > 0 && sent && deliveries.isEmpty() && spins) {
        // Waits 2 ms at most, and ends sooner when bytes arrive or the line closes.
        const qint64 giveUp = nowNs() + pacingLeadNs * 4;
        while (lineOpen() && ingest() == 0 && nowNs() < giveUp) {
        }
    }
}

// ---------------------------------------------------------------------------
// Frames

void BootloaderSimulator::consumeLine()
{
    for (;;) {
        const int star = lineBuffer.indexOf('*');
        if (star < 0) {
            if (lineBuffer.size() > maxLineWithoutTerminator) {
                violation(QStringLiteral("%1 bytes without a terminator").arg(lineBuffer.size()));
                lineBuffer.clear();
            }
            return;
        }
        if (star + 1 >= lineBuffer.size())
            return; // the line feed after '*' is still on its way
        const QByteArray text = lineBuffer.left(star);
        if (lineBuffer.at(star + 1) != '\n') {
            violation(QStringLiteral("'*' not followed by a line feed"));
            // Just the '*' goes, and the byte after it starts the next text: "QUJD*X" hands on
            // "QUJD" and leaves "X".
            lineBuffer.remove(0, star + 1);
        } else {
            lineBuffer.remove(0, star + 2);
        }
        // The text has left the buffer by now. Handling it can hang up the line, which reads and
        // consumes the buffer again, and the same frame would otherwise be handled twice.
        handleFrameText(text);
    }
}

// Undoes the folding and checks it: lines before the last hold exactly lineLength characters, and
// a text that fits one line is not folded. Folding mistakes are noted and the text is decoded all
// the same; text that is not Base64 is dropped without an answer.
void BootloaderSimulator::handleFrameText(const QByteArray &text)
{
    const QList<QByteArray> lines = text.split('\n');
    QByteArray unfolded;
    unfolded.reserve(text.size());
    for (int i = 0; i < lines.size(); ++i) {
        const int length = lines.at(i).size();
        const bool last = i == lines.size() - 1;
        if (!last && length != Protocol::lineLength)
            violation(QStringLiteral("line %1 of a frame holds %2 characters, not %3")
                              .arg(i + 1).arg(length).arg(Protocol::lineLength));
        // A folded text whose length is a multiple of lineLength must end in a line feed, so its
        // last line is empty. A single line may be exactly full.
        if (last && length >= Protocol::lineLength && (lines.size() > 1 || length > Protocol::lineLength))
            violation(QStringLiteral("a frame line of %1 characters is not folded").arg(length));
        unfolded.append(lines.at(i));
    }
    if (lines.size() > 1 && unfolded.size() <= Protocol::lineLength)
        violation(QStringLiteral("a frame text of %1 characters is folded").arg(unfolded.size()));

    const auto decoded = QByteArray::fromBase64Encoding(unfolded, QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the result again must give the same text: "QR==" and "QQ==" both stand for the byte
    // 'A', but only the second is canonical.
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok || unfolded.size() % 4 != 0
        || decoded.decoded.toBase64() != unfolded) {
        violation(QStringLiteral("frame text is not canonical Base64: %1").arg(QString::fromLatin1(unfolded.left(40))));
        return;
    }
    handleFrame(decoded.decoded);
}

// Bytes 0 and 1 hold the checksum of the rest, low byte first, and byte 2 the command. Accepted
// frames move expect from FileInfo to Data and back to Connect; refused ones leave it alone.
// Refusals are answered with chunk -2, which matches no planted fault, so a broken frame uses none
// up.
void BootloaderSimulator::handleFrame(const QByteArray &frame)
{
    if (frame.size() < 3) {
        violation(QStringLiteral("frame of %1 bytes is too short").arg(frame.size()));
        return;
    }
    const char *bytes = frame.constData();
    const quint8 code = quint8(bytes[2]);
    // Noted before the checksum is tested, so the list holds damaged frames too.
    commands.append(code);
    emit frameReceived(code);

    if (Protocol::frameChecksum(bytes + 2, frame.size() - 2) != qFromLittleEndian<quint16>(bytes)) {
        violation(QStringLiteral("bad checksum on frame %1").arg(hex(frame)));
        answer(code, statusBadChecksum, Phase::Connect, -2);
        return;
    }

    switch (code) {
    case CmdConnect:
        if (frame.size() != Protocol::connectFrameSize) {
            violation(QStringLiteral("handshake frame of %1 bytes").arg(frame.size()));
            answer(code, statusBadLayout, Phase::Connect, -2);
            return;
        }
        if (qFromLittleEndian<quint32>(bytes + 3) != connectRequestValue) {
            violation(QStringLiteral("wrong handshake value %1").arg(hex(frame.mid(3))));
            answer(code, statusBadHandshake, Phase::Connect, -2);
            return;
        }
        // A valid handshake is taken at any point and starts afresh, dropping what an unfinished
        // session had received. The chunk size is copied, so the session keeps the size it was
        // granted.
        expect = Expect::FileInfo;
        announced = 0;
        sessionChunkSize = grantedChunkSize;
        dataIndex = 0;
        sessionImage.clear();
        answer(code, statusOk, Phase::Connect, 0);
        return;

    case CmdFileInfo: {
        if (expect != Expect::FileInfo) {
            violation(QStringLiteral("file info out of order"));
            answer(code, statusOutOfOrder, Phase::FileInfo, -2);
            return;
        }
        // Byte 8 counts the name and its closing zero. A name of 9 characters gives 10 there and a
        // frame of 19 bytes; a count of zero yields -1 and is refused.
        const int nameLength = frame.size() >= 10 ? quint8(bytes[8]) - 1 : -1;
        if (nameLength < 0 || frame.size() != nameLength + 10 || bytes[9 + nameLength] != 0) {
            violation(QStringLiteral("file info layout: %1").arg(hex(frame)));
            answer(code, statusBadLayout, Phase::FileInfo, -2);
            return;
        }
        // A wrong name, a non-zero byte 3 and an empty image are noted, yet the frame is accepted
        // and the session goes on.
        if (frame.mid(9, nameLength) != QByteArray(Protocol::announcedFileName))
            violation(QStringLiteral("announced name \"%1\"").arg(QString::fromUtf8(frame.mid(9, nameLength))));
        if (bytes[3] != 0)
            violation(QStringLiteral("file info byte 3 is %1").arg(quint8(bytes[3])));
        announced = qFromLittleEndian<quint32>(bytes + 4);
        if (announced == 0)
            violation(QStringLiteral("announced an empty image"));
        expect = Expect::Data;
        answer(code, statusOk, Phase::FileInfo, 0);
        return;
    }

    case CmdData: {
        if (expect != Expect::Data) {
            violation(QStringLiteral("data frame out of order"));
            answer(code, statusOutOfOrder, Phase::Data, -2);
            return;
        }
        // -1 marks a frame too short to hold its length field; otherwise the length must match the
        // frame's size exactly.
        const int length = frame.size() >= 5 ? qFromLittleEndian<quint16>(bytes + 3) : -1;
        if (length < 0 || frame.size() != length + Protocol::dataHeaderSize) {
            violation(QStringLiteral("data frame of %1 bytes announces %2").arg(frame.size()).arg(length));
            answer(code, statusBadLayout, Phase::Data, -2);
            return;
        }
        const qint64 received = sessionImage.size() + qint64(length);
        // Breaches of size are noted, and the data is still stored and acknowledged. An empty
        // chunk after a full image is in order: 2048 bytes at 1024 arrive as 1024, 1024 and 0, and
        // the last finds received equal to announced.
        if (length > sessionChunkSize)
            violation(QStringLiteral("chunk of %1 bytes, %2 granted").arg(length).arg(sessionChunkSize));
        if (received > announced)
            violation(QStringLiteral("%1 bytes sent of an image announced as %2").arg(received).arg(announced));
        else if (length < sessionChunkSize && received != announced)
            violation(QStringLiteral("short chunk of %1 bytes before the end of the image").arg(length));
        sessionImage.append(bytes + Protocol::dataHeaderSize, length);
        dataSizes.append(length);
        // Counts accepted data frames from 0, the number by which a planted fault names its chunk.
        answer(code, statusOk, Phase::Data, dataIndex++);
        return;
    }

    case CmdReboot:
        if (frame.size() != 3)
            violation(QStringLiteral("reboot frame of %1 bytes").arg(frame.size()));
        // An early reboot is noted but still carried out: the partial image becomes lastImage and
        // completed rises, so a caller has to look at the violations as well.
        if (expect != Expect::Data || sessionImage.size() != qint64(announced))
            violation(QStringLiteral("reboot after %1 of %2 bytes").arg(sessionImage.size()).arg(announced));
        lastImage = sessionImage;
        ++completed;
        expect = Expect::Connect;
        emit rebooted();
        switch (rebootAnswer) {
        case RebootAnswer::None:
            // The device restarts without a word, unless a fault is planted here.
            if (hasFault(Phase::Reboot, 0))
                answer(code, statusOk, Phase::Reboot, 0);
            return;
        case RebootAnswer::Ok:
            answer(code, statusOk, Phase::Reboot, 0);
            return;
        case RebootAnswer::Refusal:
            answer(code, statusFailure, Phase::Reboot, 0);
            return;
        }
        return;

    default:
        // Unknown commands get no answer, so the sender has to run into its own timeout.
        violation(QStringLiteral("unknown command %1").arg(code));
        return;
    }
}

// Index of the first planted fault that fits this place, or -1. Outside the data phase the phase
// alone decides.
int BootloaderSimulator::findFault(Phase phase, int chunk) const
{
    for (int i = 0; i < faults.size(); ++i) {
        const Fault &f = faults.at(i);
        if (f.phase != phase)
            continue;
        if (phase == Phase::Data && chunk >= 0) {
            // Index of the final data frame, which a fault planted with chunk -1 means. 5000 bytes
            // at 1024 give 4, the frame of 904 bytes; 4096 bytes also give 4, the empty one. A
            // granted size of zero must not reach the division.
            const int last = sessionChunkSize ? int(announced / sessionChunkSize) : 0;
            if (f.chunk != chunk && !(f.chunk == -1 && chunk == last))
                continue;
        } else if (chunk < 0) {
            continue; // answers to broken frames are not fault sites
        }
        return i;
    }
    return -1;
}

// Takes the fault out of the list, so it strikes once and a repeated frame gets a normal answer
// unless another is planted.
std::optional<BootloaderSimulator::Fault> BootloaderSimulator::takeFault(Phase phase, int chunk)
{
    const int index = findFault(phase, chunk);
    if (index < 0)
        return std::nullopt;
    return faults.takeAt(index);
}

// A silent device returns before takeFault, which leaves its faults planted. NoAnswer and HangUp
// are dealt with here; of the rest, answerFrame applies those that change the content and deliver
// those that change how it is sent.
void BootloaderSimulator::answer(quint8 code, quint8 status, Phase phase, int chunk)
{
    if (silent)
        return;
    const std::optional<Fault> fault = takeFault(phase, chunk);
    if (fault && fault->kind == FaultKind::NoAnswer)
        return;
    if (fault && fault->kind == FaultKind::HangUp) {
        hangUp();
        return;
    }
    const QByteArray text = answerFrame(code, status, fault ? fault->kind : std::optional<FaultKind>()).toBase64();
    deliver(text, fault);
}

// What the device says: the answer frame, with a fault of content applied.
QByteArray BootloaderSimulator::answerFrame(quint8 code, quint8 status, std::optional<FaultKind> fault) const
{
    QByteArray frame(code == CmdConnect ? Protocol::connectAnswerSize : Protocol::shortAnswerSize, '\0');
    char *bytes = frame.data();
    bytes[2] = char(code);
    bytes[3] = char(status);
    if (code == CmdConnect) {
        // The handshake answer carries the identity in bytes 4 to 7 and the chunk size in 8 and 9,
        // both low byte first.
        qToLittleEndian<quint32>(deviceIdentityValue, bytes + 4);
        qToLittleEndian<quint16>(sessionChunkSize, bytes + 8);
        bytes[10] = char(connectAnswerTrailer);
    }
    // NoAnswer stands for no fault here and ends in default; answer has already returned for a
    // real one.
    switch (fault.value_or(FaultKind::NoAnswer)) {
    case FaultKind::WrongCode:
        bytes[2] = char(code ^ 0x02);
        break;
    case FaultKind::BadStatus:
        bytes[3] = char(statusFailure);
        break;
    // Short answers have no such field, so this fault and WrongIdentity change nothing outside the
    // handshake.
    case FaultKind::ZeroChunkSize:
        if (code == CmdConnect)
            qToLittleEndian<quint16>(0, bytes + 8);
        break;
    case FaultKind::WrongIdentity:
        if (code == CmdConnect)
            qToLittleEndian<quint32>(~deviceIdentityValue, bytes + 4);
        break;
    default:
        break;
    }
    // Sealed after the content was altered, so the checksum fits and the updater has to notice the
    // wrong field itself. BadChecksum is applied afterwards, or sealing would undo it.
    Protocol::sealFrame(frame);
    if (fault == FaultKind::BadChecksum)
        bytes[0] = char(bytes[0] ^ 0x5A);
    return frame;
}

// How it reaches the line: whole, or with a fault of delivery.
void BootloaderSimulator::deliver(const QByteArray &text, const std::optional<Fault> &fault)
{
    const QByteArray wire = text + QByteArrayLiteral("*\r\n");
    QList<QByteArray> pieces;
    int pieceDelayMs = 0;
    switch (fault ? fault->kind : FaultKind::NoAnswer) {
    case FaultKind::SplitAnswer: {
        // At least one byte per piece, since a step of zero would keep the loop from ending.
        const int step = qMax(1, fault->pieceSize);
        for (int i = 0; i < wire.size(); i += step)
            pieces.append(wire.mid(i, step));
        pieceDelayMs = fault->pieceDelayMs;
        break;
    }
    case FaultKind::DoubleAnswer:
        pieces.append(wire + wire);
        break;
    case FaultKind::GarbageBefore:
        pieces.append(fault->bytes + wire);
        break;
    case FaultKind::HalfAnswerBefore:
        // The half has no terminator, so it runs straight into the whole answer that follows.
        pieces.append(text.left(text.size() / 2) + wire);
        break;
    case FaultKind::HalfAnswerOnly:
        pieces.append(text.left(text.size() / 2));
        break;
    case FaultKind::Flood: {
        // Line feeds at positions 0, 64, 128 and so on, but no '*', so the flood does not complete
        // an answer.
        QByteArray flood(fault->floodBytes, 'A');
        for (int i = 0; i < flood.size(); i += 64)
            flood[i] = '\n';
        pieces.append(flood);
        break;
    }
    default:
        pieces.append(wire);
        break;
    }
    // An answer starts once the request would have arrived in full and the answer before it is
    // out, and not in the past.
    qint64 due = qMax(qMax(rxLineFreeNs, txLineFreeNs), nowNs());
    for (int i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            due += qint64(pieceDelayMs) * 1000000;
        // Each piece pays for its own line time and adapter delay. 9 bytes at 115200 baud take
        // 781250 ns; with a latency timer of 1 ms and no round trip the piece is due 1.78 ms after
        // the start.
        due += lineNs(pieces.at(i).size());
        // A short packet waits in the adapter until its timer runs out.
        due += latencyTimerNs + roundTripNs;
        schedule(pieces.at(i), due);
    }
    txLineFreeNs = due;
}

// Sends an accepting data answer that no frame asked for. It goes past answer, so neither silence
// nor a planted fault touches it, and the session's state stays as it is.
void BootloaderSimulator::sendStaleAnswer()
{
    deliver(answerFrame(CmdData, statusOk, std::nullopt).toBase64(), std::nullopt);
}

// Noting a breach does not stop the session; the callers decide whether to refuse the frame.
void BootloaderSimulator::violation(const QString &what)
{
    problems.append(what);
}
