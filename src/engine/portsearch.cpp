#include "portsearch.h"


PortSearch::PortSearch(QObject *parent)
    : QObject(parent)
    , attempt(this)
{
    qRegisterMetaType<RunResult>();
    connect(&attempt, &UpdateSession::attemptStarted, this, &PortSearch::attemptStarted);
    connect(&attempt, &UpdateSession::attemptFinished, this, &PortSearch::onAttemptFinished);
}

void PortSearch::setPorts(const QStringList &names)
{
    provider = [names] { return names; };
}

void PortSearch::setPortListProvider(PortListProvider listProvider)
{
    provider = std::move(listProvider);
}

void PortSearch::setPortLister(PortLister portLister)
{
    provider = nullptr;
    lister = std::move(portLister);
}

bool PortSearch::start()
{
    // A second search would replace the list under the running walk.
    if (running || attempt.image().isEmpty() || attempt.isRunning())
        return false;
    running = true;
    stopRequested = false;
    run = RunResult();
    ports.clear();
    skipped.clear();
    listed.clear();
    if (provider) {
        ports = provider();
    } else {
        listed = lister ? lister() : PortLookup::systemPorts();
        for (const PortLookup::ListedPort &port : qAsConst(listed))
            (port.kind == PortLookup::PortKind::Bluetooth ? skipped : ports).append(port.name);
    }
    nextPort = 0;
    // The first port is tried from the event loop, so that whoever started
    // the search has returned before anything is said about it.
    QMetaObject::invokeMethod(this, &PortSearch::tryNextPort, Qt::QueuedConnection);
    return true;
}

void PortSearch::stop()
{
    if (!running)
        return;
    stopRequested = true;
    attempt.stop();
}

void PortSearch::tryNextPort()
{
    if (!running)
        return;
    for (const QString &port : qAsConst(skipped))
        emit portSkipped(port, QStringLiteral("a Bluetooth link; not opened (name it to try it)"));
    skipped.clear();
    if (stopRequested || nextPort >= ports.size()) {
        finishRun();
        return;
    }
    attempt.start(ports.at(nextPort++));
}

void PortSearch::onAttemptFinished(const AttemptResult &result)
{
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
    // A stop can reach the session first (its flag, raised by a signal
    // handler): the whole search is over then, not just this port.
    if (result.cause == AttemptCause::Interrupted)
        stopRequested = true;
    emit attemptFinished(result);

    if (result.updated())
        finishRun();
    else
        tryNextPort();
}

void PortSearch::finishRun()
{
    running = false;
    run.updated = run.attempts > 0 && run.decisive.updated();
    run.interrupted = stopRequested && !run.updated;
    if (run.attempts == 0 && stopRequested) {
        run.decisive.cause = AttemptCause::Interrupted;
        run.decisive.message = attemptMessage(run.decisive);
    }
    emit runFinished(run);
}
