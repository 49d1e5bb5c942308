/*
 * Runs one port search for one image and sums it up in a FlashOutcome. start() resets the outcome
 * and the clock, the session's signals time the transfer on that clock, and onRunFinished()
 * chooses the result and emits finished().
 */
#include "flashjob.h"

QString flashResultName(FlashResult result)
{
    switch (result) {
    case FlashResult::Updated: return QStringLiteral("updated");
    case FlashResult::Failed: return QStringLiteral("failed");
    case FlashResult::NoDevice: return QStringLiteral("no-device");
    case FlashResult::Interrupted: return QStringLiteral("interrupted");
    case FlashResult::Refused: return QStringLiteral("refused");
    }
    return QString();
}

FlashJob::FlashJob(const QStringList &ports, const QByteArray &image, QObject *parent)
    : QObject(parent)
    , portList(ports)
    , search(this)
{
    search.setImage(image);
    if (!portList.isEmpty())
        search.setPorts(portList);
    UpdateSession &attempt = search.session();
    // Each port opened overwrites the mark, so the transfer counts from the latest one: opened at
    // 3.0 s, rebooted at 7.5 s, makes 4.5 s.
    connect(&attempt, &UpdateSession::portOpened, this, [this] { attemptOpenedNs = clock.nsecsElapsed(); });
    connect(&attempt, &UpdateSession::rebootSent, this, [this] {
        outcome.transferSeconds = double(clock.nsecsElapsed() - attemptOpenedNs) / 1e9;
    });
    connect(&search, &PortSearch::runFinished, this, &FlashJob::onRunFinished);
}

void FlashJob::start()
{
    outcome = FlashOutcome();
    outcome.started = QDateTime::currentDateTimeUtc();
    clock.start();
    if (!search.start()) {
        // No image: nothing to send, nothing was tried.
        RunResult nothing;
        nothing.decisive.message = QStringLiteral("no image to send");
        // Queued, so that finished() does not come from within start().
        QMetaObject::invokeMethod(this, [this, nothing] { onRunFinished(nothing); }, Qt::QueuedConnection);
    }
}

void FlashJob::onRunFinished(const RunResult &run)
{
    outcome.run = run;
    outcome.seconds = double(clock.nsecsElapsed()) / 1e9;
    // The order decides: an update that went through counts as such whatever else is set, and a
    // failure needs a boot loader that answered.
    if (run.updated)
        outcome.result = FlashResult::Updated;
    else if (run.interrupted)
        outcome.result = FlashResult::Interrupted;
    else if (run.anyBootLoaderAnswered)
        outcome.result = FlashResult::Failed;
    else
        outcome.result = FlashResult::NoDevice;
    // Only a list of one port leaves no doubt which port to name.
    if (outcome.run.decisive.facts.port.isEmpty() && portList.size() == 1)
        outcome.run.decisive.facts.port = portList.first();
    if (run.attempts == 0 && !run.interrupted && outcome.run.decisive.message.isEmpty())
        outcome.run.decisive.message = QStringLiteral("no serial port to try");
    emit finished(outcome);
}
