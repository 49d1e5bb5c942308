#pragma once

#include "portsearch.h"
#include "protocol.h"
#include "updateevents.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// The update engine as the window knows it: a search over the serial ports
// (PortSearch, one UpdateSession at a time) and the window's texts, made
// from the session's typed events in the order and words the window has
// always shown. Front ends that must act on what happened listen to the
// typed events instead; nobody has to read a sentence to learn a state.
class Communication : public QObject
{
    Q_OBJECT

public:
    using PortListProvider = PortSearch::PortListProvider;
    static constexpr qint32 baudRate = UpdateSession::defaultBaudRate;
    static constexpr int defaultRequestTimeoutMs = UpdateSession::defaultStepTimeoutMs;

    Communication();
    ~Communication() override;

    void setFirmware(const QByteArray &image);
    // Starts the search and returns at once; false (and nothing said) when
    // there is no image or a search is already running. runFinished() ends it.
    bool start();
    // start() and a wait, with the event loop turning, until the search ends.
    void startUpdate();
    bool isUpdateRunning() const { return search.isRunning(); }
    void setPortListProvider(PortListProvider provider);
    void setPorts(const QStringList &ports);
    void setPortLister(PortSearch::PortLister lister) { search.setPortLister(std::move(lister)); }
    // How long the device has to answer each command (and to restart).
    void setRequestTimeout(int milliseconds) { search.session().setStepTimeout(milliseconds); }
    int requestTimeout() const { return search.session().stepTimeout(); }
    void setBaudRate(qint32 baud) { search.session().setBaudRate(baud); }
    void setStopFlag(const std::atomic<bool> *flag) { search.session().setStopFlag(flag); }
    // How long a port may take to open before the search leaves it behind.
    void setOpenTimeout(int milliseconds) { search.session().setOpenTimeout(milliseconds); }
    void setLineOpener(UpdateSession::LineOpener opener) { search.session().setLineOpener(std::move(opener)); }
    const PortSearch &portSearch() const { return search; }
    const UpdateSession &session() const { return search.session(); }

    // The window's killThreads() ends a running search. A template so that the
    // engine needs no widgets to build.
    template<typename Window>
    void connectToWindow(Window *window)
    {
        connect(window, &Window::killThreads, this, &Communication::onKillThreads);
    }

public Q_SLOTS:
    // Ends the attempt under way at once: nothing more is written to the
    // device, and no further port is tried. A later start() searches again.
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
    void awaitingRestart(const QString &port, int milliseconds);
    void attemptFinished(const AttemptResult &result);
    void runFinished(const RunResult &result);

    void sendStatusInfo(QString info);
    void sendSucess(QString info);
    void sendIntermediatetError(QString info);
    void sendFlashProcessError(QString info);
    void sendStatusProgressPercent(uint status);
    void lastCommandRebootBoardSent();

protected Q_SLOTS:
    void onKillThreads();

private:
    void connectTexts();
    void onRunFinished(const RunResult &result);

    PortSearch search;
};
