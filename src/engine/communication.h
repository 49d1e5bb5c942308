#pragma once

#include "protocol.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QStringList>

#include <functional>

class QTimer;

// The update engine: finds the boot loader on one of the serial ports and
// writes the firmware image into it. Everything runs on the GUI thread;
// startUpdate() keeps the event loop turning until the search is over and
// reports every outcome as text on its signals.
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

Q_SIGNALS:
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

    // Set when a good answer leaves nothing more to send, so that the wait
    // ends without sitting out the request timer.
    bool transferIdle = false;
    bool searchRunning = false;
    PortListProvider portListProvider;
    int requestTimeoutMs = defaultRequestTimeoutMs;

private:
    bool runAttempt(const QString &name);
    void waitForAttemptEnd();
    void abandonAttempt();
    bool rejectAnswer();
    static int lineTimeMs(qint64 bytes);
};
