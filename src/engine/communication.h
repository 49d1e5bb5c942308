#pragma once

#include "protocol.h"
#include "updateevents.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QStringList>

#include <functional>

class QTimer;

// The update engine: finds the boot loader on one of the serial ports and
// writes the firmware image into it. Everything runs on the thread that owns
// it, driven by its own events (answers, its request timer, the end of an
// attempt): start() returns at once, and any number of engines can share one
// event loop. Every outcome is reported twice: as the window's texts, and as
// typed events for front ends that must act on what happened.
class Communication : public QObject
{
    Q_OBJECT

public:
    // Where the search gets its port names from. Unset, it asks Qt Serial
    // Port; tools and tests hand in pseudo-terminal paths instead.
    using PortListProvider = std::function<QStringList()>;

    Communication();
    ~Communication() override;

    void setFirmware(const QByteArray &image);
    // Starts the search and returns at once; false (and nothing said) when
    // there is no image or a search is already running. runFinished() ends it.
    bool start();
    // start() and a wait, with the event loop turning, until the search ends.
    void startUpdate();
    bool isUpdateRunning() const { return searchRunning; }
    void setPortListProvider(PortListProvider provider);

    // The window's killThreads() ends a running search. A template so that the
    // engine needs no widgets to build.
    template<typename Window>
    void connectToWindow(Window *window)
    {
        connect(window, &Window::killThreads, this, &Communication::onKillThreads);
    }

    QStringList availablePortNames() const;

public Q_SLOTS:
    // Ends the attempt under way at once: nothing more is written to the
    // device, and no further port is tried. Stays in force for the engine's
    // life, as the window's close does.
    void stop();

Q_SIGNALS:
    // Typed events, in the order they happen. The port is the name the
    // search was given.
    void attemptStarted(const PortFacts &facts);
    void portOpened(const QString &port);
    void handshakeAccepted(const QString &port, quint16 chunkSize);
    void fileAccepted(const QString &port);
    void bytesAcknowledged(const QString &port, qint64 acknowledged, qint64 total);
    void rebootSent(const QString &port);
    void attemptFinished(const AttemptResult &result);
    void runFinished(const RunResult &result);

    void sendStatusInfo(QString info);
    void sendSucess(QString info);
    void sendIntermediatetError(QString info);
    void sendFlashProcessError(QString info);
    void sendStatusProgressPercent(uint status);
    void lastCommandRebootBoardSent();

protected Q_SLOTS:
    void handleError(QSerialPort::SerialPortError error);
    void requestTimeOut();
    void readData();
    void onKillThreads();
    void onWholeRequestFinishedCorrectly();

protected:
    static constexpr qint32 baudRate = 460800;
    static constexpr int defaultRequestTimeoutMs = 1000;

    // How long the device has to answer a command once its frame has crossed
    // the line. Tests shorten it so that no case sits out real seconds.
    void setRequestTimeout(int milliseconds) { requestTimeoutMs = milliseconds; }
    int requestTimeout() const { return requestTimeoutMs; }

    bool processNextCommand();
    bool executeCommand(CommandCode code);
    void splitImage(const QByteArray &image);
    void writeFrame(const QByteArray &frameText);

    void sendConnect();
    bool sendFileInfo();
    void sendReboot();

    bool checkConnectAnswer();
    bool checkFileInfoAnswer();
    bool checkDataAnswer();
    bool checkRebootAnswer();

    QList<CommandCode> commandQueue;
    QSerialPort port;
    QByteArray rxBuffer;
    QByteArray response;
    QString portName;
    qint32 lastCommand = -1;
    quint16 chunkSize = 0;
    quint8 fileInfoByte = 0;
    qint32 firmwareSize = 0;
    QString fileName;
    QByteArray firmware;
    QList<QByteArray> chunks;
    quint32 sentChunks = 0;
    quint32 totalChunks = 0;
    QTimer *requestTimer = nullptr;
    QStringList portNames;
    bool finishedCorrectly = false;
    bool attemptEnded = false;
    bool killRequested = false;

    bool searchRunning = false;
    int nextPortIndex = 0;
    PortListProvider portListProvider;
    int requestTimeoutMs = defaultRequestTimeoutMs;

private:
    void tryNextPort();
    bool beginAttempt(const QString &name);
    void postAttemptEnd();
    void endAttempt();
    void finishAttempt(AttemptResult result);
    void finishSearch();
    void abandonAttempt();
    bool rejectAnswer();
    void noteRejection(Protocol::AnswerVerdict verdict);
    UpdateStep currentStep() const;
    QString describeEnd(const AttemptResult &result) const;
    static OpenFailure classifyOpenFailure(QSerialPort::SerialPortError error, const QString &path);
    static int lineTimeMs(qint64 bytes);

    // The attempt under way, as the typed events tell it.
    AttemptResult attempt;
    bool attemptActive = false;
    bool attemptEndPosted = false;
    quint64 attemptSerial = 0;
    bool rejected = false;
    QString lineLostReason;
    qint64 pendingChunkBytes = 0;
    int refusalStatus = -1;
    RunResult run;
};
