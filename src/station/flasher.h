#pragma once

#include "textsink.h"

#include <memory>
#include "flashjob.h"
#include "records.h"

#include <QList>
#include <QMap>
#include <QObject>

#include <functional>

// Runs flash jobs side by side on this thread and turns their typed events
// into lines for a person and lines in the record file.
class DiskWorker;

class Flasher : public QObject
{
    Q_OBJECT

public:
    // Whoever started a job may decide what its end means (a station: the
    // board restarting is not recorded, an early open is tried again); it
    // then calls record() or setAside() itself. Without one, a job that sent
    // anything is recorded.
    using Conclude = std::function<void(FlashOutcome &)>;

    Flasher(const QByteArray &image, const ImageFacts &imageFacts, const RecordOrigin &origin, TextSink &console,
            QObject *parent = nullptr);
    ~Flasher() override;

    // Records are written to `file` on a thread of their own (the file is
    // that thread's from now on), so that a disk that hangs holds up no
    // update.
    void setRecordFile(RecordFile *file);
    const RecordOrigin &recordOrigin() const { return origin; }
    // Who runs the line and what it makes, from the next record on (a new
    // shift entered in the window).
    void setWho(const QString &operatorName, const QString &lot, const QString &workOrder)
    {
        origin.operatorName = operatorName;
        origin.lot = lot;
        origin.workOrder = workOrder;
    }
    const ImageFacts &imageFacts() const { return facts; }
    void setStopFlag(const std::atomic<bool> *flag) { stopFlag = flag; }
    // A stop has been asked for (the flag is up): no new job should start.
    bool stopRequested() const { return stopFlag && stopFlag->load(std::memory_order_relaxed); }
    // Every record line as it is made, before it is written (--json).
    void setRecordEcho(std::function<void(const QByteArray &)> echo) { recordEcho = std::move(echo); }
    // Ports reached through `opener` rather than the system's serial ports.
    void setLineOpener(UpdateSession::LineOpener opener) { lineOpener = std::move(opener); }
    // How long a device has to answer each command (the engine's default when 0).
    void setStepTimeout(int milliseconds) { stepTimeoutMs = milliseconds; }
    // How long a port may take to open before it is given up.
    void setOpenTimeout(int milliseconds) { openTimeoutMs = milliseconds; }
    // The engines' waits and the records' allowance (overdueMs) on
    // `clock` (a test's) instead of the system's.
    void setTimers(Timers &clock);
    // A station draws its own screen: no lines from here, only errors.
    void setLinesEnabled(bool on) { lines = on; }

    // Starts one engine over `ports` (all the system's when empty). The job
    // is there to be listened to until it is concluded.
    FlashJob *flash(const QStringList &ports, Conclude conclude = {});
    // Counts, prints and records the outcome of a job that was tried.
    void record(const FlashOutcome &outcome);
    // A job stopped before its first frame: neither counted nor recorded.
    void setAside(const FlashOutcome &outcome);
    // The records still waiting to be written, as they would have been.
    QList<QByteArray> waitingRecords() const;
    void stopAll();
    int running() const { return int(jobs.size()); }

    int count(FlashResult result) const { return counts.value(result); }
    int total() const { return finishedJobs; }
    // Jobs stopped before their first frame: neither counted nor recorded.
    int untried() const { return untriedJobs; }
    // Records not written yet are kept, in order, and tried again every
    // second; this tries them now (or, with none waiting, notices a record
    // file renamed away). True when none is waiting.
    bool retryRecords();
    int recordsMissing() const { return int(pendingRecords.size()); }
    // Whether records wait because the disk refused them or has not
    // answered for overdueMs: no new board is taken meanwhile.
    bool recordsBlocked() const { return !recordError.isEmpty(); }
    QString recordsBlockedBy() const { return recordError; }
    // At the end: waits at most `ms` for the records still on their way
    // (see DiskWorker::finish). True when all were written; the rest stay
    // in waitingRecords().
    bool finishRecords(int ms);
    // The same, and the records never written are not lost with the
    // process: `error` says how many, then `unwritten` takes each line (for
    // standard error, the journal).
    bool finishRecords(int ms, const std::function<void(const QString &)> &error,
                       const std::function<void(const QByteArray &)> &unwritten);
    // Renamed away by log rotation or not, the path is opened afresh
    // (SIGHUP); said on the console.
    void reopenRecords();

    static constexpr int overdueMs = 2000;

Q_SIGNALS:
    void idle();
    // An attempt of `job` has had this much of the image acknowledged.
    void progress(FlashJob *job, qint64 acknowledged, qint64 total);
    // Records cannot be written now (`error`), or can again (all written).
    void recordFailed(const QString &error);
    void recordsCaughtUp();
    // A record reached the record file (synced, for a regular file).
    void recordWritten(const QByteArray &line);

private:
    void watch(FlashJob *job);
    void onRecordDone(quint64 job, bool ok, const QString &error);
    void recordsFailing(const QString &error);
    void sayRecordsWait(const QString &port);
    void fromWriter(std::function<void()> call);
    void onAttemptFinished(const AttemptResult &attempt);
    void printOutcome(const FlashOutcome &outcome);
    void writeRecord(const FlashOutcome &outcome);

    QByteArray image;
    ImageFacts facts;
    RecordOrigin origin;
    TextSink &console;
    RecordFile *records = nullptr;
    const std::atomic<bool> *stopFlag = nullptr;
    std::function<void(const QByteArray &)> recordEcho;
    QByteArray chainHead = RecordChain::zeros(); // what the next record follows
    UpdateSession::LineOpener lineOpener;
    int stepTimeoutMs = 0;
    Timers *timers = nullptr;
    int openTimeoutMs = UpdateSession::defaultOpenTimeoutMs;
    QList<FlashJob *> jobs;
    QMap<FlashResult, int> counts;
    int finishedJobs = 0;
    int untriedJobs = 0;
    bool lines = true;
    // Answers slower than this (median) point at an adapter's latency timer.
    static constexpr double slowAnswerMs = 8.0;
    bool slowAnswersSaid = false;
    bool hostWarningSaid = false; // ModemManager, or an adapter's latency timer: once per run
    struct Pending
    {
        quint64 job;
        QByteArray line;
        QString port;
    };
    QList<Pending> pendingRecords;
    QString recordError;   // why records wait, while they do
    Alarm *overdue = nullptr; // the oldest record waiting has not been answered
    std::unique_ptr<DiskWorker> writer;
    bool writerHung = false; // finishRecords() waited for its disk in vain
};

// The line a person reads about an attempt that did not update its device.
QString failureLine(const AttemptResult &attempt);
