#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <deque>
#include <functional>
#include <memory>

// Writes to a disk on a thread of its own, in order, so that a disk that
// hangs (an NFS share gone away, a frozen filesystem) holds up neither the
// boards' updates nor a window's drawing nor a stop.
//
// Each job returns whether it was done. A job that keeps its place is tried
// again, as it stands, after retryMs, and nothing behind it runs first (a
// record file's order is its truth); a job with a key replaces one with the
// same key that has not started (only the latest table matters).
class DiskWorker : public QObject
{
    Q_OBJECT

public:
    using Job = std::function<bool(QString *error)>;

    static constexpr int retryMs = 1000;

    explicit DiskWorker(const QString &name, QObject *parent = nullptr);
    // Waits for the job under way (see stopWithin()).
    ~DiskWorker() override;

    // Returns the job's number; done() tells how it went. An urgent job
    // goes before those that wait (behind the one under way): a reopened
    // file for the records that it may take.
    enum class Place { Last, First };
    quint64 post(Job job, bool keepsPlace, const QString &key = QString(), Place place = Place::Last);
    // Run after the queue empties; true while it has more to do later (a
    // pipe's reader that is behind), then it runs again after a short pause.
    void setIdleTask(std::function<bool()> task);
    // Tries a job that keeps its place now instead of after its pause.
    void retryNow();
    // Waits at most `ms` for every job posted so far to be done or given
    // up, or until a job that keeps its place fails once more (the disk
    // answered, with a refusal: waiting longer would not help); true when
    // none is left.
    bool finish(int ms);
    // Ends the thread once the job under way is done, waiting at most `ms`
    // for it; false when it is still under way (a thread blocked in the
    // kernel by a hung disk cannot be joined): then the worker must be let
    // go with the process, never destroyed.
    bool stopWithin(int ms);
    int queued() const;
    // A job is under way now (a disk that hangs holds it there).
    bool writing() const;

Q_SIGNALS:
    // On the thread that made the worker.
    void done(quint64 job, bool ok, const QString &error);

private:
    struct Entry
    {
        quint64 id;
        Job job;
        bool keepsPlace;
        QString key;
    };
    void run();

    std::unique_ptr<QThread> thread;
    mutable QMutex mutex;
    QWaitCondition wake;
    QWaitCondition settled;
    std::deque<Entry> jobs;
    std::function<bool()> idleTask;
    quint64 nextId = 1;
    bool busy = false;
    bool quitting = false;
    quint64 failures = 0;
};
