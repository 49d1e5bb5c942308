#pragma once

#include "hooks.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class Alarm;
class QFile;
class DiskWorker;
class Timers;

// Hands each record to the factory's own system through the check-out
// command (the record on its standard input, its facts in the environment),
// oldest first and one at a time, at least once. What waits is kept in a
// journal beside the record file ("RECORDS.delivery"): each waiting record
// whole, by its id, with how often it was tried, and the id of the last
// record the journal took. A restart delivers what waits from the journal,
// wherever the record file has gone since (a rotation by rename or by
// copytruncate), and takes the records the file holds after the last one
// the journal took. A line that is no record (torn by a crash) is never
// handed over. A check-out that fails is tried again, the same record first,
// after a pause that grows.
class Delivery : public QObject
{
    Q_OBJECT

public:
    Delivery(HookRunner &runner, const HookCommand &command, int timeoutMs, Timers &timers, QObject *parent = nullptr);
    ~Delivery() override;

    static QString journalPath(const QString &recordPath);
    // Reads the journal and the records written after its last, which are
    // delivered first. False, with the reason, when the journal cannot be
    // read.
    bool start(const QString &recordPath, QString *error);
    // A record just written to the file.
    void add(const QByteArray &line);
    // The check-out under way is ended; it and the records behind it are
    // delivered at the next start.
    void stop();
    // Waits at most `ms` for the journal to reach its disk.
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
        QString id;       // its record_id (a record without one: its line's SHA-256)
        QByteArray line;  // as written, with its newline
        int tries = 0;    // check-outs that failed for it
    };
    static QString idOf(const QByteArray &line, bool *isRecord);
    bool readJournal(QString *error, bool *found);
    void takeFromFile(QFile &file, QList<Waiting> *found, QString *lastInFile, int *noRecords);
    void next();
    void delivered(const QString &id);
    void writeJournal();

    HookRunner &runner;
    HookCommand command;
    int timeoutMs;
    QString recordPath;
    QList<Waiting> queue;
    QString lastTaken; // the id of the last record the journal took
    quint64 underWay = 0;
    int failures = 0;
    QString lastFailure;
    Alarm *pause;
    std::unique_ptr<DiskWorker> journalWriter;
    bool journalHung = false; // finish() waited for its disk in vain
};
