#pragma once

#include "hooks.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class Alarm;
class QFile;
class DiskWorker;
class Timers;

// What takes a record from a station: the check-out command, a broker.
class Courier
{
public:
    virtual ~Courier() = default;
    // How the station's lines name it ("check-out", "broker").
    virtual QString name() const = 0;
    using Output = std::function<void(const QString &line)>;
    using Done = std::function<void(bool delivered, const QString &why)>;
    // Hands over `line` (a record, with its newline), whose id is `id`,
    // tried `tries` times before, from `recordPath`; `done` is called once,
    // later, never from within. A handle for cancel(), or 0 when nothing was
    // started (then `done` is not called and `why` says why).
    virtual quint64 send(const QByteArray &line, const QString &id, int tries, const QString &recordPath, Output output,
                         Done done, QString *why) = 0;
    virtual void cancel(quint64 handle) = 0;
};

// The factory's check-out command as a courier: the record on its standard
// input, its facts in the environment.
class HookCourier : public Courier
{
public:
    HookCourier(HookRunner &runner, const HookCommand &command, int timeoutMs)
        : runner(runner), command(command), timeoutMs(timeoutMs) {}
    QString name() const override { return QStringLiteral("check-out"); }
    quint64 send(const QByteArray &line, const QString &id, int tries, const QString &recordPath, Output output, Done done,
                 QString *why) override;
    void cancel(quint64 handle) override { runner.cancel(handle); }

private:
    HookRunner &runner;
    HookCommand command;
    int timeoutMs;
};

// Hands each record to a consumer (a courier), oldest first and one at a
// time, at least once. What waits is kept in a journal beside the record
// file (for the check-out "RECORDS.delivery", each consumer its own): each
// waiting record whole, by its id, with how often it was tried, and the id
// of the last record the journal took. A restart delivers what waits from
// the journal, wherever the record file has gone since (a rotation by
// rename or by copytruncate), and takes the records the file holds after
// the last one the journal took. A line that is no record (torn by a crash)
// is never handed over. A record that was not taken is tried again, the
// same record first, after a pause that grows, or at once when the
// consumer is there again (ready()).
class Delivery : public QObject
{
    Q_OBJECT

public:
    // `journalSuffix`: the journal's name beside the record file.
    Delivery(Courier &courier, Timers &timers, const QString &journalSuffix = QStringLiteral(".delivery"),
             QObject *parent = nullptr);
    ~Delivery() override;

    QString journalPath(const QString &recordPath) const;
    // Reads the journal and the records written after its last, which are
    // delivered first. False, with the reason, when the journal cannot be
    // read.
    bool start(const QString &recordPath, QString *error);
    // A record just written to the file.
    void add(const QByteArray &line);
    // The hand-over under way is ended; it and the records behind it are
    // delivered at the next start.
    void stop();
    // The consumer can take records again (a broker connected): the pause
    // after a failure is cut short.
    void ready();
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
    void failed(const Waiting &record, const QString &slot, const QString &reason);
    void delivered(const QString &id);
    void writeJournal();

    Courier &courier;
    QString journalSuffix;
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
