#pragma once

#include "portfacts.h"
#include "updatesession.h"

#include <QObject>
#include <QStringList>

#include <functional>

// Looks for the boot loader on a list of ports, one attempt at a time, and
// stops at the first port that is updated. The list is given, or asked for
// when the search starts (the system's ports by default). The session's
// events pass through unchanged; runFinished() says how the whole search
// ended and which attempt decided it.
class PortSearch : public QObject
{
    Q_OBJECT

public:
    using PortListProvider = std::function<QStringList()>;
    // The ports a search walks when none are named, with their kinds.
    using PortLister = std::function<QList<PortLookup::ListedPort>()>;

    explicit PortSearch(QObject *parent = nullptr);

    void setImage(const QByteArray &image) { attempt.setImage(image); }
    void setPorts(const QStringList &ports);
    void setPortListProvider(PortListProvider provider);
    // Where the system's ports come from (PortLookup::systemPorts by
    // default). Of these, radio links are left out without being opened: a
    // Bluetooth port's open pages its peer. Named ports are all tried.
    void setPortLister(PortLister lister);
    UpdateSession &session() { return attempt; }
    const UpdateSession &session() const { return attempt; }

    // Starts the walk and returns at once; false (and nothing said) without
    // an image or while a search runs.
    bool start();
    bool isRunning() const { return running; }
    // The ports the system listed for the last search, with their kinds
    // (those left alone too); empty when the ports were named.
    QList<PortLookup::ListedPort> listedPorts() const { return listed; }


public Q_SLOTS:
    // Ends the attempt under way at once; no further port is tried. A later
    // start() begins a new search.
    void stop();

Q_SIGNALS:
    void attemptStarted(const AttemptRef &attempt, const PortFacts &facts);
    // A port the system reports that the search leaves alone, and why.
    void portSkipped(const QString &port, const QString &reason);
    void attemptFinished(const AttemptResult &result);
    void runFinished(const RunResult &result);

private:
    void tryNextPort();
    void onAttemptFinished(const AttemptResult &result);
    void finishRun();

    UpdateSession attempt;
    PortListProvider provider;
    PortLister lister;
    QStringList ports;
    QStringList skipped;
    QList<PortLookup::ListedPort> listed;
    int nextPort = 0;
    bool running = false;
    bool stopRequested = false;
    RunResult run;
};
