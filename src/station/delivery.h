#pragma once

#include "hooks.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class Alarm;
class DiskWorker;
class Timers;

// Hands each record to the factory's own system through the check-out
// command (the record on its standard input, its facts in the environment),
// oldest first and one at a time, at least once. The record file stays the
// truth: a mark beside it ("RECORDS.delivered") says up to where its records
// were delivered, so that a restart delivers the rest, and a check-out that
// fails is tried again, the same record first, after a pause that grows.
class Delivery : public QObject
{
    Q_OBJECT

public:
    Delivery(HookRunner &runner, const HookCommand &command, int timeoutMs, Timers &timers, QObject *parent = nullptr);
    ~Delivery() override;

    static QString markPath(const QString &recordPath);
    // Reads the mark and the records written after it, which are delivered
    // first. False, with the reason, when the mark cannot be read or kept.
    bool start(const QString &recordPath, QString *error);
    // A record just written to the file.
    void add(const QByteArray &line);
    // The check-out under way is ended; it and the records behind it are
    // delivered at the next start.
    void stop();
    // Waits at most `ms` for the mark to reach its disk.
    bool finish(int ms);

    int waiting() const { return int(queue.size()); }
    // Why the oldest waits (its last check-out's failure), or empty.
    QString failure() const { return lastFailure; }

    // The pauses after a failed check-out: 1 s, doubled each time, at most
    // a minute.
    static constexpr int firstPauseMs = 1000;
    static constexpr int longestPauseMs = 60000;

Q_SIGNALS:
    // A line for the station's log, about the record's slot (or the station).
    void say(const QString &slot, const QString &text, bool failure);
    void changed();

private:
    struct Waiting
    {
        QByteArray line;
        qint64 number = 0;    // its line number there, from 1
    };
    void next();
    void delivered(const Waiting &record);
    void writeMark(const Waiting &record);

    HookRunner &runner;
    HookCommand command;
    int timeoutMs;
    QString recordPath;
    QList<Waiting> queue;
    qint64 fileLines = 0;
    quint64 underWay = 0;
    int failures = 0;
    QString lastFailure;
    Alarm *pause;
    std::unique_ptr<DiskWorker> markWriter;
};
