#pragma once

#include "linepair.h"
#ifdef Q_OS_LINUX
#include "ptypair.h"
#endif

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVector>

#include <map>
#include <memory>
#include <optional>

class QSocketNotifier;
class QTimer;
class BootloaderSimulator;

#ifdef Q_OS_LINUX
// One deadline timer for many simulated devices in one process: each device
// hands in the moment its next delivery is due, and the one timerfd wakes
// the process for the earliest. Nothing spins.
class DeliveryScheduler : public QObject
{
    Q_OBJECT

public:
    explicit DeliveryScheduler(QObject *parent = nullptr);
    ~DeliveryScheduler() override;
    bool isValid() const { return timerFd >= 0; }
    void arm(BootloaderSimulator *device, qint64 dueNs);
    void cancel(BootloaderSimulator *device);

private:
    void onDue();
    void rearm();

    int timerFd = -1;
    QSocketNotifier *notifier = nullptr;
    std::multimap<qint64, BootloaderSimulator *> queue;
    std::map<BootloaderSimulator *, std::multimap<qint64, BootloaderSimulator *>::iterator> armed;
};
#endif

// A stand-in for the device's boot loader, on the master side of a
// pseudo-terminal (open(), Linux) or at the far end of a line inside the
// process (openInProcess(), any system). It reads the updater's frames off the line, checks each
// one strictly (every departure from the protocol is kept as a violation),
// answers in the device's wire form and keeps the image it was sent. Faults
// can be injected at a chosen command or chunk; pacing makes it take and give
// bytes no faster than a real line at a given baud rate.
class BootloaderSimulator : public QObject
{
    Q_OBJECT

public:
    enum class Phase { Connect, FileInfo, Data, Reboot };

    enum class FaultKind {
        NoAnswer,
        BadChecksum,
        WrongCode,
        BadStatus,
        ZeroChunkSize,     // handshake only
        WrongIdentity,     // handshake only
        SplitAnswer,       // pieces of pieceSize bytes, pieceDelayMs apart
        DoubleAnswer,      // the answer twice in one write
        GarbageBefore,     // `bytes`, then the answer, in one write
        HalfAnswerBefore,  // half the answer's text, then the whole answer
        HalfAnswerOnly,    // half the answer's text and nothing more
        HangUp,            // the line goes dead instead of an answer
        Flood,             // floodBytes bytes without a terminator instead of an answer
    };

    struct Fault
    {
        FaultKind kind = FaultKind::NoAnswer;
        Phase phase = Phase::Connect;
        int chunk = 0;            // Data only: index of the data frame; -1 is the last
        int pieceSize = 1;
        int pieceDelayMs = 0;
        QByteArray bytes = QByteArrayLiteral("%%noise%%");
        int floodBytes = 1 << 20;
    };

    enum class RebootAnswer { None, Ok, Refusal };

    explicit BootloaderSimulator(QObject *parent = nullptr);
    ~BootloaderSimulator() override;

#ifdef Q_OS_LINUX
    bool open(QString *error = nullptr);
#endif
    // The line's near end, for the updater to talk to; it belongs to the
    // simulator and lives as long as it does.
    QIODevice *openInProcess();
    QString portPath() const;

    void setGrantedChunkSize(quint16 size) { grantedChunkSize = size; }
    void setBaudRate(int baud) { baudRate = baud; }
    // Plays a USB adapter's latency timer: an answer, shorter than the
    // adapter's packet, reaches the host only once the timer has run out,
    // `ms` milliseconds after it came in (0: at once).
    void setLatencyTimer(int ms) { latencyTimerNs = qint64(ms) * 1000000; }
    // Plays a USB link's round trip (a boot loader on native USB answers a
    // frame's end a polling interval later: 125 us at high speed, 1 ms at
    // full speed): every answer is held `us` microseconds more.
    void setRoundTrip(int us) { roundTripNs = qint64(us) * 1000; }
    void setRebootAnswer(RebootAnswer answer) { rebootAnswer = answer; }
    void setSilent(bool on) { silent = on; }
#ifdef Q_OS_LINUX
    // Deliveries woken by a scheduler shared with other devices, exactly at
    // their time and without spinning (many devices in one process).
    void setScheduler(DeliveryScheduler *shared) { scheduler = shared; }
#endif
    // How late each paced delivery went out after its due time.
    QVector<qint64> latenessNs() const { return lateness; }
    void addFault(const Fault &fault) { faults.append(fault); }
    void hangUp();
    // The line is about to close: bytes still waiting for their terminator
    // are a violation. hangUp() does this itself.
    void endOfLine();

    // Puts a good answer to a data frame on the line unasked, as a device does
    // that still answers a run which was killed: whoever opens the port next
    // finds it waiting.
    void sendStaleAnswer();

    // What the line carried.
    qint64 bytesReceived() const { return rxCount; }
    qint64 bytesSent() const { return txCount; }
    QList<int> commandLog() const { return commands; }
    QList<int> dataFrameSizes() const { return dataSizes; }
    QStringList violations() const { return problems; }
    int completedSessions() const { return completed; }

    // The image of the last session that reached the reboot command, or of
    // the session under way when none has.
    QByteArray image() const { return completed > 0 ? lastImage : sessionImage; }
    quint32 announcedSize() const { return announced; }

    // The scheduler's wake-up for this device.
    void deliverDue() { onDeliveryDue(); }
    // The process's one monotonic clock, in nanoseconds.
    static qint64 nowNs();

Q_SIGNALS:
    void frameReceived(int code);
    void rebooted();
    void bytesArrived();
    // The simulator is going away: its line is still open (a link to it
    // can be taken away before the system gives its number to another).
    void closing();

private:
    enum class Expect { Connect, FileInfo, Data, Closed };

    void onReadable();
    qint64 ingest();
    void onWritable();
    void onDeliveryDue();
    void consumeLine();
    void handleFrameText(const QByteArray &text);
    void handleFrame(const QByteArray &frame);
    void answer(quint8 code, quint8 status, Phase phase, int chunk);
    QByteArray answerFrame(quint8 code, quint8 status, std::optional<FaultKind> fault) const;
    void deliver(const QByteArray &text, const std::optional<Fault> &fault);
    void violation(const QString &what);
    int findFault(Phase phase, int chunk) const;
    bool hasFault(Phase phase, int chunk) const { return findFault(phase, chunk) >= 0; }
    std::optional<Fault> takeFault(Phase phase, int chunk);
    void schedule(const QByteArray &bytes, qint64 dueNs);
    void transmit(const QByteArray &bytes);
    void armDeliveryTimer();

    qint64 lineNs(qint64 bytes) const;

    bool lineOpen() const;
    qint64 readLine(char *buffer, qint64 size);
    qint64 writeLine(const char *data, qint64 size);

#ifdef Q_OS_LINUX
    PtyPair pty;
#endif
    std::unique_ptr<LinePair> inProcess;
#ifdef Q_OS_LINUX
    DeliveryScheduler *scheduler = nullptr;
#endif
    QVector<qint64> lateness;
    QTimer *inProcessTimer = nullptr;
    bool inProcessDead = false;
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
    QSocketNotifier *deliveryNotifier = nullptr;
    int deliveryTimerFd = -1;

    quint16 grantedChunkSize = 1024;
    int baudRate = 0;
    qint64 latencyTimerNs = 0;
    qint64 roundTripNs = 0;
    RebootAnswer rebootAnswer = RebootAnswer::None;
    bool silent = false;
    QList<Fault> faults;

    QByteArray lineBuffer;
    QByteArray pendingOut;
    struct Delivery { qint64 dueNs; QByteArray bytes; };
    QList<Delivery> deliveries;
    QElapsedTimer clock;
    qint64 rxLineFreeNs = 0;
    qint64 txLineFreeNs = 0;

    Expect expect = Expect::Connect;
    quint32 announced = 0;
    quint16 sessionChunkSize = 0;
    int dataIndex = 0;
    QByteArray sessionImage;
    QByteArray lastImage;
    int completed = 0;

    qint64 rxCount = 0;
    qint64 txCount = 0;
    QList<int> commands;
    QList<int> dataSizes;
    QStringList problems;
};
