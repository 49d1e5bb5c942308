#pragma once

#include "alarm.h"
#include "lineopener.h"
#include "protocol.h"
#include "updateevents.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QVector>
#include <QObject>
#include <QPointer>
#include <QSerialPort>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QIODevice;

// One update attempt on one port: open it, shake hands, announce the image,
// send it chunk by chunk, send the reboot command and wait for the device to
// restart. Where the attempt is lives in one place, step(); every event that
// can happen (an answer, the request timer, a line error, a stop) goes through
// one transition that decides the next step and, when the attempt is over,
// its outcome.
//
// A session owns its serial port and its timer as children, so it works on
// whichever thread it is moved to, and it can be started again once an
// attempt has ended, a stopped one included. It talks to the line through
// QIODevice only: start(QIODevice *, ...) runs an attempt over any line that
// is already open (a simulated boot loader in tests, another transport).
class UpdateSession : public QObject
{
    Q_OBJECT

public:
    using OpenedLine = ::OpenedLine;
    using LineOpener = ::LineOpener;

    static constexpr qint32 defaultBaudRate = 460800;
    static constexpr int defaultStepTimeoutMs = 1000;
    static constexpr int defaultOpenTimeoutMs = 3000;

    explicit UpdateSession(QObject *parent = nullptr);
    ~UpdateSession() override;

    // The image is shared, not copied: any number of sessions can send one.
    void setImage(const QByteArray &image);
    QByteArray image() const { return firmware; }
    void setBaudRate(qint32 baud) { baudRate = baud; }
    qint32 lineBaudRate() const { return baudRate; }
    // How long the device has to answer a command once its frame has crossed
    // the line, and how long it is given to restart after the reboot command.
    void setStepTimeout(int milliseconds) { stepTimeoutMs = milliseconds; }
    int stepTimeout() const { return stepTimeoutMs; }
    // How long a port may take to open (a driver that blocks: a Bluetooth
    // link paging its peer) before it is given up; 0 waits for ever.
    void setOpenTimeout(int milliseconds) { openTimeoutMs = milliseconds; }
    int openTimeout() const { return openTimeoutMs; }
    // A flag that a signal handler (or another thread) may raise: it is read
    // before every frame is written, and once it is up nothing more is sent.
    // A look, not an update: the attempt ends as Answered once the boot
    // loader has granted its chunk size, and nothing follows the handshake
    // on the line. Only between attempts.
    void setHandshakeOnly(bool only) { handshakeOnly = only; }
    void setStopFlag(const std::atomic<bool> *flag) { stopFlag = flag; }
    // The session's waits (an answer, the restart, an open) on `timers`'
    // clock instead of the system's. Only between attempts.
    void setTimers(Timers &timers);

    // Starts an attempt on the named port (a bare name as the system reports
    // it, or a path). Returns at once; false (and nothing said) while an
    // attempt runs or without an image. The open happens from the event loop.
    bool start(const QString &port);
    // The same over a line that is already open and stays the caller's; it is
    // closed when the attempt ends.
    bool start(QIODevice *line, const PortFacts &facts);
    // Ports named to start(const QString &) are reached through `opener`
    // instead of the system's serial ports (a station's tests, another
    // transport); an empty opener restores the system's.
    void setLineOpener(LineOpener opener) { lineOpener = std::move(opener); }
    void setLineOpener(std::function<OpenedLine(const QString &port)> open)
    {
        lineOpener = LineOpener::direct(std::move(open));
    }

    // How many threads to reach ports the process has started so far: they
    // are kept for the next open, so a station makes few however many
    // boards it flashes.
    static int reachThreadsStarted();

    SessionStep step() const { return current; }
    bool isRunning() const { return current != SessionStep::Idle && current != SessionStep::Ended; }
    AttemptRef attempt() const { return ref; }
    // No line open and no timer running: what is left between attempts.
    bool isQuiet() const;

public Q_SLOTS:
    // Ends the attempt: nothing more is written, the line is closed now, and
    // attemptFinished follows from the event loop. After the reboot command
    // has gone out the device has the whole image, and the attempt ends as
    // updated.
    void stop();

Q_SIGNALS:
    void stepChanged(const AttemptRef &attempt, SessionStep step);
    void attemptStarted(const AttemptRef &attempt, const PortFacts &facts);
    // The system's own word on the line, as Qt Serial Port reports it (an
    // open that works reports NoError too).
    void lineError(const AttemptRef &attempt, QSerialPort::SerialPortError error, const QString &reason);
    void openFailed(const AttemptRef &attempt);
    void portOpened(const AttemptRef &attempt);
    void handshakeAccepted(const AttemptRef &attempt, quint16 chunkSize);
    void fileAccepted(const AttemptRef &attempt);
    // A data frame went out: the sent-th (from 1) of count.
    void chunkSent(const AttemptRef &attempt, int sent, int count);
    void bytesAcknowledged(const AttemptRef &attempt, qint64 acknowledged, qint64 total);
    void rebootSent(const AttemptRef &attempt);
    // The wait for the device's restart has begun; it ends within the given time.
    void awaitingRestart(const AttemptRef &attempt, int milliseconds);
    void rebootAnswered(const AttemptRef &attempt);
    // An answer did not pass its check; quiet for a handshake that grants no chunk.
    void answerRejected(const AttemptRef &attempt, bool quiet);
    void timedOut(const AttemptRef &attempt);
    void attemptFinished(const AttemptResult &result);

private:
    enum class Event { Answer, Timer, LineFailed, Stop };
    struct PendingReach;

    void open();
    void onReached(quint64 id, const ReachedPort &reached);
    void onOpenDeadline();
    void abandonReach();
    const LineOpener &opener() const;
    void talkOverLine();
    void begin(const PortFacts &facts);
    void setStep(SessionStep step);
    void onReadyRead();
    void onSerialError(QSerialPort::SerialPortError error);
    void loseLine(QSerialPort::SerialPortError error, QString reason);
    void onLineClosed();
    void onLineLost(const QString &reason);
    void onTimer();
    void makeTimers(Timers &timers);
    void onAnswer(const QByteArray &answer);
    void sendFileInfo();
    int chunkLength(int index) const;
    QByteArray chunkWire(int index) const;
    void sendNextChunk();
    void sendReboot();
    bool writeFrame(const QByteArray &frame);
    bool writeWire(const QByteArray &wire);
    qint64 writeDirectly(const QByteArray &wire);
    void takeOverReads();
    void giveBackReads();
    void readDirectly();
    void closeSerial();
    void fail(AttemptCause cause, UpdateStep where, int status = -1);
    void conclude(AttemptCause cause, UpdateStep where);
    void finish();
    void releaseLine();
    bool stopRequested() const;
    static int lineTimeMs(qint64 bytes, qint32 baud);
    void measureAnswer(int answerBytes);

    QByteArray firmware;
    qint32 baudRate = defaultBaudRate;
    int stepTimeoutMs = defaultStepTimeoutMs;
    bool handshakeOnly = false;
    const std::atomic<bool> *stopFlag = nullptr;
    LineOpener lineOpener;

    QSerialPort *serial = nullptr;
    QPointer<QIODevice> line;
    Alarm *requestTimer = nullptr;
    Alarm *openDeadline = nullptr;
    int openTimeoutMs = defaultOpenTimeoutMs;
    PendingReach *pendingReach = nullptr; // while a reach runs
    ReachedPort held;           // what holds the port for the attempt (the node's flock)
    int serialFlagsBefore = -1; // the port's flags before low latency was asked for, or -1

    SessionStep current = SessionStep::Idle;
    AttemptRef ref;
    AttemptResult result;
    QString openPath;
    QByteArray rxBuffer;
    quint16 chunkSize = 0;
    int chunkCount = 0;
    int chunksSent = 0;
    int preparedChunk = -1;  // the chunk whose frame preparedWire holds
    QByteArray preparedWire;
    qint64 pendingChunkBytes = 0;
    bool endPosted = false;
    QElapsedTimer answerClock;
    qint64 commandWrittenNs = -1; // when the last command was handed to the line, or -1
    qint64 commandWireBytes = 0;
    bool serialWriting = false; // Qt Serial Port's write sequence is open (see writeDirectly)
    int readsTaken = -1;        // the port's descriptor, read here rather than by Qt (see takeOverReads), or -1
    QVector<qint32> answerMicroseconds;
};
