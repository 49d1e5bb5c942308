#pragma once

#include "slotstate.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// What a front end shows of one slot (the station's table, the published
// state): made from the slot's state and its last result as values, never
// read back from a text.
struct SlotView
{
    enum class Phase {
        Waiting,        // nothing to do until a board arrives
        OutOfResources, // a board waits for a descriptor (or memory) to be opened
        Skipped,        // leads to the node of another slot: not flashed
        HeldElsewhere,  // its board's node is another station's: not flashed
        Flashing,       // an update runs
        Asking,         // what came back after a PASS is asked
        Restarting,     // the board that passed is away, within the window
        Passed,         // PASS; the board waits to be taken out
        Restarted,      // PASS, and the board restarted into its application
        Failed,         // FAIL; the board waits to be taken out
        CheckingIn,     // the factory's check-in is asked whether to flash it
        NeedsScan,      // a board waits, unflashed, for its label to be scanned
    };

    // What the operator does about a failure, in one action; the cause in
    // an engineer's words stays in the log and the record.
    enum class Remedy {
        None,
        ReseatAndRetry,  // the contact or the boot loader: seat it again and Retry
        Retry,           // stopped, not failed: Retry, or take it out
        SetAside,        // the board (or the factory's system) refuses it: another board
        CallEngineering, // the station's own set-up (a port it may not open): call engineering
    };

    QString slot;
    SlotState::State state = SlotState::State::Empty;
    Phase phase = Phase::Waiting;
    int percent = -1;     // Flashing, once the first chunk is acknowledged
    double rateKBps = 0;
    QString passedAt;     // "14:02:11" of the PASS the slot keeps, or empty
    bool passedBeforeStart = false;
    QString failedAt;     // Failed
    QString cause;        // Failed: why; Skipped: the node; OutOfResources: what is short
    Remedy remedy = Remedy::None; // Failed: what the operator does
    QString board;        // the board's serial number, else its node
    QString serialNumber; // the board's, as far as the system knows
    QString usbId;        // "VID:PID", or empty
    QString node;         // the port's node it arrived on
    QString scanned;      // the label scanned for its board, or empty
    QString nextLabel;    // an empty slot: the label the next board put in takes
    double answerMs = -1; // Passed, Failed: the median time its answers took, or -1
    // The slot's last result, kept after its board is taken out until the
    // next board arrives, so that an operator still sees which board it
    // was and how it went: "PASS" or "FAIL" (empty: none since the start or
    // the last arrival), when, and a failure's cause.
    QString lastResult;
    QString lastAt;
    QString lastCause;

    // The row's text after the slot's name, state and instruction first.
    QString text() const;
    // How much the operator needs to see it on a short screen: 2 for an
    // update under way, 1 for a failure, 0 otherwise.
    int urgency() const;

    // Every field, for a front end in another process (naviro2station
    // --attach), and back.
    QJsonObject toJson() const;
    static SlotView fromJson(const QJsonObject &object);
};

// The whole station as a front end shows it: who it is, what it sends, its
// counts since its start, and each slot.
struct StationSummary
{
    QString station;
    QString imageLabel;
    QString imageSha256;
    qint64 imageSize = 0;
    int passed = 0;
    int failed = 0;      // a boot loader answered and the update failed
    int noDevice = 0;    // no boot loader answered
    int interrupted = 0;
    int refused = 0;     // the check-in said no
    int undelivered = 0; // records the check-out has yet to deliver
    qint64 runningMs = 0; // since the station started
    bool draining = false;
    QString restartNeeded;    // the image installed changed under the station: why
    QString recordsBlockedBy; // records wait for their disk: why
    int recordsWaiting = 0;
    QStringList labelsWaiting; // scanned, no board has taken them yet
    QString outsideNotice;     // from outside the station: "broker unreachable since 14:02, 3 records waiting"
    QList<SlotView> views;

    int present() const;  // slots with a board in them
    QJsonObject toJson() const;
    static StationSummary fromJson(const QJsonObject &object);
};

// What a station publishes for naviro2flash --monitor: its table's rows,
// each slot's urgency (for a terminal shorter than the table), and who
// published it when.
struct PublishedTable
{
    qint64 pid = 0;
    QString pidStart; // when that process started: a later one of the same number is another
    QString host;
    QDateTime published;
    QStringList head;
    QStringList slotRows;
    QList<int> urgency;
    StationSummary summary; // for other front ends (each slot's view, the counts)

    QByteArray toJson() const;
    bool fromJson(const QByteArray &text);

    // Why this station may not publish at `path`, or empty: the file must
    // be missing, empty, or a table that a station published and that no
    // running station still publishes. Anything else (the records, a table
    // of a station that runs) is someone's and is not replaced.
    static QString claimError(const QString &path);
    // Removes the table at `path` while it is still this process's: another
    // station may have taken the name over since.
    static void withdraw(const QString &path);
    // Whether the station that published it still runs (one on another host,
    // through a shared folder, is taken to).
    bool publisherRuns() const;

    // Where a station publishes its table unless told: the service's
    // runtime folder (RUNTIME_DIRECTORY, set by systemd), or nowhere; a
    // monitor looks there, or in the packaged service's folder. On Windows,
    // which has no runtime folder of a service, the machine's shared program
    // data, one table per station name, so that two stations on one PC
    // never share one.
    static QString defaultPath(bool forMonitor, const QString &station);

    // A running station publishes its table at least this often, changed or
    // not; one whose table is older than silentAfterMs is not answering (a
    // hung or stopped process).
    static constexpr int heartbeatMs = 2000;
    static constexpr int silentAfterMs = 3 * heartbeatMs;

    // What a monitor finds at a path: a table and how its station is, or
    // why there is none, in words for the operator (`why`).
    enum class Found { Missing, Unreadable, NotATable, Gone, Silent, Live };
    static Found read(const QString &path, PublishedTable *table, QString *why,
                      const QDateTime &nowUtc = QDateTime::currentDateTimeUtc());
};
