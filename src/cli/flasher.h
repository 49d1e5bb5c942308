#pragma once

#include "console.h"
#include "flashjob.h"
#include "records.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QTimer>

#include <functional>

// Runs flash jobs side by side on this thread and turns their typed events
// into lines for a person, JSON on stdout (--json) and lines in the record
// file (--record).
class Flasher : public QObject
{
    Q_OBJECT

public:
    // The one decision about a job that ended: its outcome is recorded; it
    // is not (a station's restarted board, a job stopped before its first
    // frame); or its board is to be tried again (an open refused at first,
    // no descriptor to spare), unrecorded.
    enum class Verdict { Record, NoRecord, TryAgain };
    using Done = std::function<void(const FlashOutcome &, Verdict)>;
    // Sees the outcome before it is counted and recorded, may add to it, and
    // gives the verdict (Record when there is no one to decide).
    using Decide = std::function<Verdict(FlashOutcome &)>;

    Flasher(const QByteArray &image, const ImageFacts &imageFacts, const RecordOrigin &origin, Console &console,
            QObject *parent = nullptr);

    void setRecordFile(RecordFile *file) { records = file; }
    const RecordOrigin &recordOrigin() const { return origin; }
    void setStopFlag(const std::atomic<bool> *flag) { stopFlag = flag; }
    // A stop has been asked for (the flag is up): no new job should start.
    bool stopRequested() const { return stopFlag && stopFlag->load(std::memory_order_relaxed); }
    void setJsonOutput(bool on) { json = on; }
    // Ports reached through `opener` rather than the system's serial ports.
    void setLineOpener(UpdateSession::LineOpener opener) { lineOpener = std::move(opener); }
    // How long a device has to answer each command (the engine's default when 0).
    void setStepTimeout(int milliseconds) { stepTimeoutMs = milliseconds; }
    // A station draws its own screen: no lines from here, only errors.
    void setLinesEnabled(bool on) { lines = on; }

    // Starts one engine over `ports` (all the system's when empty); `done`
    // runs once its record is written. The job is there to be listened to
    // until then.
    FlashJob *flash(const QStringList &ports, Done done = {}, Decide decide = {});
    // The records still waiting to be written, as they would have been.
    QList<QByteArray> waitingRecords() const { return pendingRecords; }
    void stopAll();
    int running() const { return int(jobs.size()); }

    int count(FlashResult result) const { return counts.value(result); }
    int total() const { return finishedJobs; }
    // Jobs stopped before their first frame: neither counted nor recorded.
    int untried() const { return untriedJobs; }
    // Records that could not be written are kept and tried again here, in
    // order; true once none is waiting.
    bool retryRecords();
    int recordsMissing() const { return int(pendingRecords.size()); }

Q_SIGNALS:
    void idle();
    // An attempt of `job` has had this much of the image acknowledged.
    void progress(FlashJob *job, qint64 acknowledged, qint64 total);
    void recordFailed(const QString &error);

private:
    void watch(FlashJob *job);
    void flushRecordsLater();
    void onAttemptFinished(const AttemptResult &attempt);
    Verdict onFinished(FlashJob *job, FlashOutcome &outcome, const Decide &decide);
    void printOutcome(const FlashOutcome &outcome);
    void writeRecord(const FlashOutcome &outcome);
    bool appendRecord(const QByteArray &line, QString *error);

    QByteArray image;
    ImageFacts imageFacts;
    RecordOrigin origin;
    Console &console;
    RecordFile *records = nullptr;
    const std::atomic<bool> *stopFlag = nullptr;
    bool json = false;
    UpdateSession::LineOpener lineOpener;
    int stepTimeoutMs = 0;
    QList<FlashJob *> jobs;
    QMap<FlashResult, int> counts;
    int finishedJobs = 0;
    int untriedJobs = 0;
    bool lines = true;
    QList<QByteArray> pendingRecords;
    QString recordError;
    QTimer recordFlush;
};

// The line a person reads about an attempt that did not update its device.
QString failureLine(const AttemptResult &attempt);
