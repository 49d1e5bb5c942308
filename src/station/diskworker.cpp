/*
 * Runs posted jobs one at a time on a thread of its own, so that a slow one does not hold up
 * whoever posts it. One mutex guards the queue and the flags, and is let go while a job runs.
 * `wake` rouses the worker; `settled` tells finish() that the queue is empty or a job failed.
 * Stopping leaves queued jobs undone, so finish() comes first where they matter.
 */
#include "diskworker.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

DiskWorker::DiskWorker(const QString &name, QObject *parent)
    : QObject(parent)
{
    thread.reset(QThread::create([this] { run(); }));
    thread->setObjectName(name);
    thread->start();
}

DiskWorker::~DiskWorker()
{
    stopWithin(-1);
}

quint64 DiskWorker::post(Job job, bool keepsPlace, const QString &key, Place place)
{
    QMutexLocker lock(&mutex);
    const quint64 id = nextId++;
    if (!key.isEmpty()) {
        // The front job may be under way: only those behind it are replaced.
        for (auto it = jobs.begin() + (busy && !jobs.empty() ? 1 : 0); it != jobs.end(); ++it) {
            // The new job inherits the old one's position, whatever `place` says, and the replaced
            // id is reported as done though its job need not have run.
            if (it->key == key) {
                const quint64 replaced = it->id;
                *it = Entry {id, std::move(job), keepsPlace, key};
                lock.unlock();
                emit done(replaced, true, QString());
                return id;
            }
        }
    }
    if (place == Place::First)
        jobs.insert(jobs.begin() + (busy && !jobs.empty() ? 1 : 0), Entry {id, std::move(job), keepsPlace, key});
    else
        jobs.push_back(Entry {id, std::move(job), keepsPlace, key});
    wake.wakeAll();
    return id;
}

void DiskWorker::setIdleTask(std::function<bool()> task)
{
    QMutexLocker lock(&mutex);
    idleTask = std::move(task);
}

void DiskWorker::retryNow()
{
    QMutexLocker lock(&mutex);
    wake.wakeAll();
}

bool DiskWorker::writing() const
{
    QMutexLocker lock(&mutex);
    return busy;
}

int DiskWorker::queued() const
{
    QMutexLocker lock(&mutex);
    return int(jobs.size());
}

bool DiskWorker::finish(int ms)
{
    QDeadlineTimer deadline(ms);
    QMutexLocker lock(&mutex);
    const quint64 failedBefore = failures;
    wake.wakeAll();
    // Only failures of jobs that keep their place count here: with one failed job at the front,
    // the wait ends early and returns false.
    while ((!jobs.empty() || busy) && failures == failedBefore) {
        if (!settled.wait(&mutex, deadline))
            break;
    }
    return jobs.empty() && !busy;
}

bool DiskWorker::stopWithin(int ms)
{
    {
        QMutexLocker lock(&mutex);
        quitting = true;
        wake.wakeAll();
    }
    return ms < 0 ? thread->wait() : thread->wait(QDeadlineTimer(ms));
}

void DiskWorker::run()
{
    QMutexLocker lock(&mutex);
    bool idleMore = false;
    while (!quitting) {
        if (jobs.empty()) {
            settled.wakeAll();
            if (idleMore) {
                wake.wait(&mutex, QDeadlineTimer(50));
            } else {
                wake.wait(&mutex);
            }
            if (quitting)
                break;
            if (jobs.empty() && idleTask) {
                std::function<bool()> task = idleTask;
                busy = true;
                lock.unlock();
                // True asks for another turn in 50 ms; false lets the worker sleep until it is
                // woken.
                idleMore = task();
                lock.relock();
                busy = false;
            } else {
                idleMore = false;
            }
            continue;
        }
        Entry &front = jobs.front();
        const quint64 id = front.id;
        // Copied, since post() may change the queue while the lock is released.
        Job job = front.job;
        const bool keepsPlace = front.keepsPlace;
        busy = true;
        lock.unlock();
        QString error;
        const bool ok = job(&error);
        // Emitted on the worker's thread while `busy` is still set, so finish() cannot return true
        // before it.
        emit done(id, ok, error);
        lock.relock();
        busy = false;
        if (ok || !keepsPlace) {
            jobs.pop_front();
            idleMore = idleTask != nullptr;
            continue;
        }
        // The same job again after a pause, unless asked sooner.
        ++failures;
        settled.wakeAll();
        wake.wait(&mutex, QDeadlineTimer(retryMs));
    }
    // Quitting right after the last job skips the wake-up in the empty-queue branch; without this
    // one finish() would sit out its deadline.
    settled.wakeAll();
}
