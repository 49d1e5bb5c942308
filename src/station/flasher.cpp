/*
 * Follows each flash job from its start to its outcome and hands the outcome's record to a writer
 * thread. flash() wires a job's signals, starts it, and at its end passes the outcome to the
 * caller's conclude, or else to record() or setAside(). record() counts, prints and calls
 * writeRecord(), which links the line to the one before, posts it to the DiskWorker and keeps a
 * copy in pendingRecords until onRecordDone() hears that it was written. While recordError is not
 * empty, records count as blocked. The posted tasks run on the writer's thread, and their messages
 * come back through fromWriter().
 */
#include "flasher.h"

#include "diskworker.h"
#include "hostchecks.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QUuid>

#include <cstdio>

QString failureLine(const AttemptResult &attempt)
{
    QString text = attempt.facts.port + QStringLiteral(": ") + attempt.message;
    // The hint is for a port that the system would not let this user open. A new group membership
    // takes effect at the next login, hence its second half.
    if (attempt.cause == AttemptCause::OpenFailed && attempt.openFailure == OpenFailure::PermissionDenied)
        text += QStringLiteral(" (add your user to the 'dialout' group, then log in again)");
    return text;
}

Flasher::Flasher(const QByteArray &image, const ImageFacts &imageFacts, const RecordOrigin &origin, TextSink &console,
                 QObject *parent)
    : QObject(parent)
    , image(image)
    , facts(imageFacts)
    , origin(origin)
    , console(console)
{
    // Makes the overdue alarm too, so writeRecord() and onRecordDone() can use the pointer without
    // testing it.
    setTimers(Timers::system());
}

// release() gives up the worker without running its destructor, which would wait for the job under
// way. The wait here is at most 2000 ms, or 0 once finishRecords() has found the disk hung.
Flasher::~Flasher()
{
    // A writer still held by a hung disk goes with the process; one that
    // has been waited for in vain already is not waited for again.
    if (writer && !writer->stopWithin(writerHung ? 0 : 2000))
        (void)writer.release();
}

void Flasher::setRecordFile(RecordFile *file)
{
    records = file;
    // Destroying the old worker waits for its job under way. head() is read before the new worker
    // exists, while this thread still has the file to itself.
    writer.reset();
    chainHead = file ? file->head() : RecordChain::zeros();
    if (!file)
        return;
    writer = std::make_unique<DiskWorker>(QStringLiteral("records"));
    // A pipe's reader that is behind gets the waiting records as it catches up.
    writer->setIdleTask([this, file] {
        if (file->unsent() == 0)
            return false;
        QString error;
        if (!file->flush(&error)) {
            fromWriter([this, error] {
                console.failure(QStringLiteral("cannot write the records to %1: %2").arg(records->path(), error));
            });
            // No repeat after a failure: the task runs again when the queue next empties, so a
            // lasting error is not said at every pause.
            return false;
        }
        return file->unsent() > 0;
    });
    connect(writer.get(), &DiskWorker::done, this, &Flasher::onRecordDone);
}

void Flasher::fromWriter(std::function<void()> call)
{
    // Queued, so `call` runs from the event loop of this object's thread, and the console is not
    // used from the writer's. Qt drops the call if this object is gone by then.
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

FlashJob *Flasher::flash(const QStringList &ports, Conclude conclude)
{
    auto *job = new FlashJob(ports, image, this);
    job->setStopFlag(stopFlag);
    if (!lineOpener.isEmpty())
        job->setLineOpener(lineOpener);
    if (stepTimeoutMs > 0)
        job->setStepTimeout(stepTimeoutMs);
    job->setOpenTimeout(openTimeoutMs);
    if (timers)
        job->setTimers(*timers);
    // Listed and watched before start(), so that nothing the job emits from there is missed.
    jobs.append(job);
    watch(job);
    connect(job, &FlashJob::finished, this, [this, job, conclude](const FlashOutcome &finished) {
        // Out of the list first: inside conclude, running() no longer counts this job, and a new
        // job started there keeps idle() from being emitted below.
        jobs.removeOne(job);
        // Deleted later, because this code runs inside the job's own signal.
        job->deleteLater();
        // A copy, since conclude may change the outcome before it is recorded.
        FlashOutcome outcome = finished;
        if (conclude)
            conclude(outcome);
        else if (outcome.neverSent())
            setAside(outcome);
        else
            record(outcome);
        if (jobs.isEmpty())
            emit idle();
    });
    job->start();
    return job;
}

void Flasher::stopAll()
{
    // finished() follows from the event loop, not from within stop(), so the list does not change
    // under this loop.
    for (FlashJob *job : qAsConst(jobs))
        job->stop();
}

void Flasher::watch(FlashJob *job)
{
    UpdateSession &session = job->session();
    connect(&session, &UpdateSession::portOpened, this, [this](const AttemptRef &attempt) {
        console.detail(QStringLiteral("%1: opened").arg(attempt.port));
    });
    connect(&session, &UpdateSession::handshakeAccepted, this, [this](const AttemptRef &attempt, quint16 chunk) {
        console.detail(QStringLiteral("%1: boot loader answered, chunk size %2").arg(attempt.port).arg(chunk));
    });
    connect(&session, &UpdateSession::fileAccepted, this, [this](const AttemptRef &attempt) {
        console.detail(QStringLiteral("%1: file accepted").arg(attempt.port));
    });
    // lastTenth belongs to this connection's lambda, so jobs running side by side do not disturb
    // each other's steps.
    connect(&session, &UpdateSession::bytesAcknowledged, this,
            [this, job, lastTenth = -1](const AttemptRef &attempt, qint64 acknowledged, qint64 total) mutable {
                emit progress(job, acknowledged, total);
                if (lines)
                    console.progress(attempt.port, acknowledged, total);
                // With 250 of 1000 bytes acknowledged the tenth is 2, and "20 %" is said once, at
                // the first report in that tenth. A total of 0 counts as 10 and avoids the
                // division. Tenth 0 prints nothing but is remembered, so an attempt that begins
                // again from 0 gets its steps again.
                const int tenth = total > 0 ? int(acknowledged * 10 / total) : 10;
                if (tenth != lastTenth && tenth > 0)
                    console.detail(QStringLiteral("%1: %2 %").arg(attempt.port).arg(tenth * 10));
                lastTenth = tenth;
            });
    connect(&session, &UpdateSession::rebootSent, this, [this](const AttemptRef &attempt) {
        console.detail(QStringLiteral("%1: reboot sent").arg(attempt.port));
    });
    connect(&job->portSearch(), &PortSearch::attemptFinished, this, &Flasher::onAttemptFinished);
    // ModemManager's probe of a new port would reach the boot loader too.
    connect(&job->portSearch(), &PortSearch::attemptStarted, this, [this](const AttemptRef &, const PortFacts &facts) {
        if (hostWarningSaid)
            return;
        QString warning = HostChecks::modemManagerWarning(facts);
#ifdef Q_OS_WIN
        // On Windows the driver's own setting decides: nobody can ask for less.
        if (warning.isEmpty() && !facts.usbId.isEmpty())
            warning = PortLookup::latencyTimerWarning(facts.port, PortLookup::latencyTimerMs(facts.port));
#endif
        if (warning.isEmpty())
            return;
        // Raised only when there is something to say, so a port without a warning does not use up
        // the one that is shared by all jobs.
        hostWarningSaid = true;
        console.failure(QStringLiteral("warning: ") + warning);
    });
    connect(&job->portSearch(), &PortSearch::portSkipped, this, [this](const QString &port, const QString &reason) {
        console.detail(QStringLiteral("%1: skipped: %2").arg(port, reason));
    });
}

void Flasher::onAttemptFinished(const AttemptResult &attempt)
{
    if (attempt.answerMsMedian >= 0)
        console.detail(QStringLiteral("%1: answers took %2 ms (median), %3 ms (95th percentile)")
                               .arg(attempt.facts.port)
                               .arg(attempt.answerMsMedian, 0, 'f', 1)
                               .arg(attempt.answerMsP95, 0, 'f', 1));
    // Once per run: every slot of a station behind such adapters would say it.
    if (attempt.answerMsMedian > slowAnswerMs && !slowAnswersSaid) {
        // The limit itself stays silent: 8.0 ms says nothing, 8.1 ms warns. This comes before the
        // test of `lines`, so a station that draws its own screen gets the warning too.
        slowAnswersSaid = true;
#ifdef Q_OS_WIN
        const QString fix = QStringLiteral("in Device Manager, the port's Properties, Port Settings, Advanced: "
                                           "Latency Timer (msec) 1");
#else
        // A location ending in ttyUSB3 puts that name into the command; a name that does not begin
        // with ttyUSB is replaced by ttyUSB0.
        const QString node = QFileInfo(attempt.facts.location).fileName();
        const QString fix = QStringLiteral("echo 1 > /sys/bus/usb-serial/devices/%1/latency_timer")
                                    .arg(node.startsWith(QLatin1String("ttyUSB")) ? node : QStringLiteral("ttyUSB0"));
#endif
        console.failure(QStringLiteral("warning: %1: the device's answers took %2 ms (median) after each command; "
                                       "a USB adapter's latency timer is the likely cause and slows every update (%3)")
                                .arg(attempt.facts.port)
                                .arg(attempt.answerMsMedian, 0, 'f', 1)
                                .arg(fix));
    }
    if (!lines)
        return;
    console.portDone(attempt.facts.port);
    if (!attempt.updated())
        console.failure(failureLine(attempt));
}

namespace {
QString orPorts(const QString &port)
{
    // Without a port name the line reads "the search: stopped before anything was sent".
    return port.isEmpty() ? QStringLiteral("the search") : port;
}
} // namespace

void Flasher::setAside(const FlashOutcome &outcome)
{
    ++untriedJobs;
    if (lines)
        console.failure(QStringLiteral("%1: stopped before anything was sent; no record")
                                .arg(orPorts(outcome.run.decisive.facts.port)));
}

void Flasher::record(const FlashOutcome &outcome)
{
    // A result not seen before starts from 0 in the map. Counting and printing do not depend on a
    // record file being set.
    counts[outcome.result] += 1;
    ++finishedJobs;
    if (lines)
        printOutcome(outcome);
    writeRecord(outcome);
}

void Flasher::printOutcome(const FlashOutcome &outcome)
{
    const AttemptResult &attempt = outcome.run.decisive;
    if (outcome.result == FlashResult::Updated) {
        // The transfer's own time gives the rate; the time of the whole search stands in when
        // there is none. 500000 bytes in 4 s print as 125.0 kB/s, and a time of 0 gives rate 0
        // instead of a division by zero.
        const double seconds = outcome.transferSeconds > 0 ? outcome.transferSeconds : outcome.seconds;
        const double rate = seconds > 0 ? double(attempt.totalBytes) / seconds / 1000.0 : 0;
        console.line(QStringLiteral("%1: updated, %2 bytes in %3 s, %4 kB/s")
                             .arg(attempt.facts.port)
                             .arg(attempt.totalBytes)
                             .arg(seconds, 0, 'f', 2)
                             .arg(rate, 0, 'f', 1));
    } else if (outcome.result == FlashResult::NoDevice && outcome.run.attempts != 1) {
        // A single port has said why already.
        console.failure(outcome.run.attempts == 0 ? QStringLiteral("no serial port to try")
                                                  : QStringLiteral("no boot loader answered on any of the %1 ports tried")
                                                            .arg(outcome.run.attempts));
    }
}

void Flasher::writeRecord(const FlashOutcome &given)
{
    // A copy, because an id may have to be made here. An id that the caller has set is kept, so
    // the record carries the one already given out.
    FlashOutcome outcome = given;
    if (outcome.recordId.isEmpty())
        outcome.recordId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Linked here, in the order the records are made and written in.
    const QByteArray line = recordLine(outcome, facts, origin, chainHead);
    // The chain moves on when a line is made, not when it is written. If A and B are made while
    // the disk hangs, B already holds the hash of A, so A must reach the file before B.
    chainHead = RecordChain::hashOf(line);
    if (recordEcho)
        recordEcho(line);
    // Without a record file the chain and the echo still go on, but nothing is kept as pending.
    if (!writer)
        return;
    RecordFile *file = records;
    // done() is heard through this thread's event loop, so the record is in pendingRecords before
    // onRecordDone() can look for its number.
    const quint64 job = writer->post(
            [this, file, line](QString *error) {
                // Each record looks for a rename first, so that a line made after log rotation
                // goes into the new file. A failed look does not stop the append below.
                bool reopened = false;
                QString renameError;
                if (!file->followRename(&renameError, &reopened)) {
                    fromWriter([this, renameError] {
                        console.failure(QStringLiteral("the record file %1 was moved and cannot be made again: %2; records go on into the moved file")
                                                .arg(records->path(), renameError));
                    });
                } else if (reopened) {
                    fromWriter([this] {
                        console.line(QStringLiteral("the record file %1 was moved away; a new one is begun").arg(records->path()));
                    });
                }
                // On false the task keeps its place and is tried again with the same captured
                // line, so the bytes still match the hash that the next record holds.
                return file->append(line, error);
            },
            true);
    // Records keep their order: while older ones wait, this one waits too.
    pendingRecords.append(Pending {job, line, outcome.run.decisive.facts.port});
    // An alarm already running is left alone: it times the oldest waiting record, and restarting
    // it for each new one could put the warning off again and again.
    if (!overdue->isActive() && recordError.isEmpty())
        overdue->start();
    // While records are blocked no alarm is needed: each new one is reported as waiting at once,
    // with the new count.
    if (!recordError.isEmpty())
        sayRecordsWait(outcome.run.decisive.facts.port);
}

void Flasher::sayRecordsWait(const QString &port)
{
    console.failure(QStringLiteral("cannot write the record of %1 to %2: %3 (%4 waiting)")
                            .arg(port, records->path(), recordError)
                            .arg(pendingRecords.size()));
}

void Flasher::setTimers(Timers &clock)
{
    // The engines' waits and the disk's allowance on one clock.
    timers = &clock;
    // The new alarm is not started here, so a running allowance is not carried over: set the clock
    // before records begin to wait.
    delete overdue;
    overdue = clock.make(this);
    overdue->setInterval(overdueMs);
    connect(overdue, &Alarm::timeout, this, [this] {
        if (!pendingRecords.isEmpty() && recordError.isEmpty())
            recordsFailing(QStringLiteral("the disk has not answered for %1 s").arg(overdueMs / 1000));
    });
}

void Flasher::onRecordDone(quint64 job, bool ok, const QString &error)
{
    // Records are written in the order of pendingRecords, so a result for one of them matches the
    // first entry.
    if (pendingRecords.isEmpty() || pendingRecords.first().job != job)
        return; // a look for a renamed file
    if (!ok) {
        // The first failure is announced; the retries after it find recordError set and stay
        // quiet. The record remains first in the list.
        if (recordError.isEmpty())
            recordsFailing(error);
        return;
    }
    const QByteArray written = pendingRecords.takeFirst().line;
    emit recordWritten(written);
    overdue->stop();
    if (!pendingRecords.isEmpty()) {
        // When not blocked, the next record gets a full allowance of its own. When blocked, the
        // state holds until the list is empty: with three waiting, the all-clear comes after the
        // third.
        if (recordError.isEmpty())
            overdue->start();
        return;
    }
    if (recordError.isEmpty())
        return;
    // Cleared before recordsCaughtUp(), so a listener that asks recordsBlocked() gets false.
    recordError.clear();
    console.line(QStringLiteral("the records are written again to %1").arg(records->path()));
    emit recordsCaughtUp();
}

void Flasher::recordsFailing(const QString &error)
{
    // At least one record must be waiting, as first() below needs it; both callers check. The text
    // must not be empty, since an empty recordError means that nothing is blocked.
    recordError = error;
    overdue->stop();
    sayRecordsWait(pendingRecords.first().port);
    emit recordFailed(error);
}

bool Flasher::retryRecords()
{
    if (!writer)
        return true;
    if (!pendingRecords.isEmpty()) {
        writer->retryNow();
        return false;
    }
    // Nothing waits: a look whether log rotation renamed the file away.
    RecordFile *file = records;
    // The key keeps repeated calls from piling up looks behind a slow disk. The look does not keep
    // its place, so a failed one is not retried ahead of records.
    writer->post(
            [this, file](QString *error) {
                bool reopened = false;
                if (!file->followRename(error, &reopened))
                    return false;
                if (reopened)
                    fromWriter([this] {
                        console.line(QStringLiteral("the record file %1 was moved away; a new one is begun").arg(records->path()));
                    });
                return true;
            },
            false, QStringLiteral("rename"));
    return true;
}

void Flasher::reopenRecords()
{
    if (!writer)
        return;
    RecordFile *file = records;
    writer->post(
            [this, file](QString *error) {
                const bool ok = file->reopen(error);
                // Copied here, because `error` belongs to the worker and the message is put
                // together later on another thread.
                const QString why = ok ? QString() : *error;
                fromWriter([this, ok, why] {
                    if (ok)
                        console.line(QStringLiteral("record file reopened: %1").arg(records->path()));
                    else
                        console.failure(QStringLiteral("cannot reopen the record file %1: %2").arg(records->path(), why));
                });
                // Done either way: the message above has told the outcome, and onRecordDone() has
                // no pending record under this number.
                return true;
            },
            false, QString(), DiskWorker::Place::First);
}

bool Flasher::finishRecords(int ms)
{
    if (!writer)
        return true;
    writer->setIdleTask({});
    // False has two meanings, told apart by writing(): still busy is a hang, after which the
    // destructor does not wait again; idle is a refusal by the disk.
    const bool written = writer->finish(ms);
    // Still under way after all that time: the disk hangs.
    writerHung = !written && writer->writing();
    // What the writer said meanwhile has not been heard yet.
    QCoreApplication::sendPostedEvents(this);
    // Tested after the posted events, because onRecordDone() is what takes written records off the
    // list.
    return written && pendingRecords.isEmpty();
}

bool Flasher::finishRecords(int ms, const std::function<void(const QString &)> &error,
                            const std::function<void(const QByteArray &)> &unwritten)
{
    const bool allWritten = finishRecords(ms);
    if (!allWritten)
        error(QStringLiteral("%1 record(s) not written to %2; they follow, one JSON line each")
                      .arg(recordsMissing())
                      .arg(records ? records->path() : QString()));
    // Oldest first, the order in which the lines were chained.
    for (const QByteArray &line : waitingRecords())
        unwritten(line);
    return allWritten;
}

QList<QByteArray> Flasher::waitingRecords() const
{
    QList<QByteArray> lines;
    for (const Pending &pending : pendingRecords)
        lines.append(pending.line);
    return lines;
}
