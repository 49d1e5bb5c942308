#pragma once

#include "alarm.h"
#include "flasher.h"
#include "hooks.h"
#include "labels.h"
#include "portfacts.h"
#include "slotstate.h"
#include "stationmemory.h"
#include "stationsystem.h"
#include "stationview.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>

class TextSink;
class FlashJob;
class DiskWorker;
class SlotLocks;
class Flasher;
struct FlashOutcome;

// One board's visit to a slot, from its arrival to its departure: what it
// waits for, and what is its alone (its label, its check-in, its update's
// stop by hand, its record's id). Every answer that comes later (a check-in
// ends, an update ends) is addressed to the visit by its id: one for a
// visit that has ended is nobody's.
struct Visit
{
    enum class Phase {
        None,            // no board has visited since the start
        Arrived,         // taken; asked next (or again, after an arrival never really tried)
        WaitingForLabel, // unflashed until its label is scanned
        CheckingIn,      // the factory's check-in is asked about it
        Flashing,        // its update (or the handshake that tells a restart) runs
        Ended,           // its result is known (recorded, or its restart seen)
        Left,            // taken out before it had a result: nothing happened to it
    };
    quint64 id = 0;
    Phase phase = Phase::None;
    QString recordId;  // its record's, if it gets one
    QString label;     // scanned for it, until its record is made
    quint64 checkIn = 0;
    SlotState::Action action = SlotState::Action::None;
    bool stoppedByOperator = false;

    bool open() const { return phase != Phase::None && phase != Phase::Ended && phase != Phase::Left; }
};

// Plug-and-flash: watches slots (the given paths, or every port that the
// system starts reporting after the start) and updates each device the moment
// it appears, every slot on its own. Each slot is a SlotState; the station
// feeds it what it sees, woken by the system when a watched folder changes
// (inotify), with a slow look now and then in case a change went unnoticed.
class Station : public QObject
{
    Q_OBJECT

public:
#ifdef Q_OS_WIN
    // Windows has no folder of port nodes to watch: its port list is looked
    // at twice a second, unless Windows says when it changes.
    static constexpr int fallbackLookMs = 500;
#else
    static constexpr int fallbackLookMs = 2000;
#endif
    // With the system saying when its port list changes, the slow look
    // that catches a change it did not say (each look enumerates every
    // port, the most an idle station does).
    static constexpr int notifiedLookMs = 30000;
    // How soon a board that could not be opened for want of descriptors or
    // memory is tried again.
    static constexpr int shortageRetryMs = 500;

    Station(Flasher &flasher, TextSink &console, const QList<SlotSetting> &slotSettings, qint64 restartWindowMs,
            StationSystem &system = StationSystem::host(), QObject *parent = nullptr);

    // Where the station keeps what it knows of its slots across its own
    // restarts, before start() (none: a restart starts from nothing).
    // start() reads it back: the boards whose updates were under way when
    // the station stopped without finishing them are recorded as
    // interrupted, and a board that passed is remembered only while it is
    // still the board that passed.
    void setMemory(StationMemory *memory) { slotMemory = memory; }
    // The locks this station holds on its slots, and takes on each board's
    // node while the board is in a slot (none: no other station is asked).
    void setLocks(SlotLocks *locks) { slotLocks = locks; }
    // False, with the reason, when a slot's folder can never exist (a part
    // of its path is a file). A folder that does not exist yet is waited for.
    bool start(QString *error);
    // Two slots given one path (as written, made absolute) are refused
    // before the start; links that lead to one node are shown, not refused.
    static QString sameNodeError(const QList<SlotSetting> &slots);
    // A slot that can never appear (a file on the way to its folder).
    static QString impossibleSlotError(const QList<SlotSetting> &slots);
    // Stops watching and stops every update under way; stopped() follows
    // once the last one has ended.
    void stop();
    // Takes no new board, lets the updates under way finish and write their
    // records, then stopped(). For a restart that interrupts nobody (an
    // upgrade); a stop() meanwhile still stops at once.
    void drain();
    bool draining() const { return drainRequested; }
    // A drain taken back before the station has stopped: it takes new
    // boards again (an operator's click on Drain by mistake).
    void resume();
    void setBell(bool on) { ringBell = on; }
    // A command of the factory's asked before each board is flashed
    // (through `runner`): exit status 0 lets it be flashed; anything else,
    // or no answer within `timeoutMs`, refuses it, and the record says so.
    // The board just updated, back in its boot loader, is not asked again.
    void setCheckIn(HookRunner *runner, const HookCommand &command, int timeoutMs);
    // Who runs the line and what it makes, in the records from now on.
    void setWho(const QString &operatorName, const QString &lot, const QString &workOrder);
    // A label scanned: it belongs to the board that arrives next (the one
    // that arrived first, when several wait), or to the next board of the
    // slot at `slotIndex`. The record of that board carries it.
    void scan(const QString &code, int slotIndex = -1);
    // A board without a scanned label waits, unflashed, until one is.
    void setRequireScan(bool on) { requireScan = on; }
    // Labels scanned that no board has taken yet, oldest first.
    QStringList scansWaiting() const { return labels.forNextBoard(); }
    // Those and the ones scanned for a slot's next board ("L7 (for A)").
    QStringList labelsWaiting() const { return labels.waiting(); }
    // How many records wait for the check-out, shown with the counts.
    void setUndelivered(std::function<int()> count) { undelivered = std::move(count); }
    // What the header says about the image being sent.
    void setImageLine(const QString &text) { imageLine = text; }
    // The files the image came from (the program itself, for the image
    // compiled into it; an --image file): one replaced on disk (a package
    // upgrade) means the station no longer flashes what is installed. It
    // says so and takes no new board; the updates under way finish with the
    // image they started with, and the records say which that was.
    void setImageSources(const QStringList &paths);
    // Why the station takes no new board until it is restarted, or empty.
    QString restartNeeded() const { return replacedSource; }
    ~Station() override;
    // Where the table is published for naviro2flash --monitor (empty: not),
    // written on a thread of its own: a disk that hangs holds up nothing.
    void setStatePath(const QString &path);
    // At the end: the table is taken away (while it is still this
    // process's), waiting at most `ms` for its disk.
    void withdrawTable(int ms);
    // Waits at most `ms` for the last table to reach its disk.
    bool tablePublished(int ms);
    // The table as it is published, to one more place (a broker), at every
    // change and heartbeat.
    void setTableSink(std::function<void(const QByteArray &tableJson)> sink) { tableSink = std::move(sink); }
    // A line in the table's head and the window's notice from outside the
    // station (the broker's "unreachable since …"); empty: none.
    void setNotice(const QString &text);
    // A line about the whole station, with the time.
    void say(const QString &text) { event(QString(), text); }
    // A line about a slot by its name (a station's line when empty).
    void sayAbout(const QString &slotName, const QString &text, bool failure) { event(slotName, text, failure); }
    // What a front end shows has changed outside the station (the records
    // waiting for delivery).
    void refresh() { drawTable(); }
    // Looks at every slot now, as after a change the system reported.
    void look();
    // Looks at once at the slots whose paths are in `folder`, which
    // changed: a board's link appearing is seen without a look at every
    // other slot first (the whole look, if no slot is there: a folder on
    // the way to one's).
    void lookInFolder(const QString &folder);
    // Every slot as a front end shows it, in slot order.
    QList<SlotView> views() const;
    // The station's clock's alarms, for a front end timing its own work to it.
    Timers &timers() const { return system.timers(); }
    QList<SlotSetting> slotSettings() const;
    StationSummary summary() const;

    // The operator's hand on one slot (by its place in slot order). Stop:
    // the update under way ends and is recorded as stopped by the operator;
    // its board then waits to be taken out (or asked again). Retry: the
    // board that waits in the slot after its result is taken again as a new
    // arrival. False when there is nothing to stop or retry.
    bool stopSlot(int index);
    bool retrySlot(int index);
    static bool canRetry(const SlotView &view) { return view.state == SlotState::State::Done; }
    static SlotView::Remedy remedyFor(const FlashOutcome &outcome);

    // A table cut to `height` rows: the head whole, then the slots' rows by
    // urgency (each row's number, higher first; ties in slot order), shown
    // in slot order, and a last row saying how many were left out.
    static QStringList fitTable(const QStringList &head, const QStringList &slotRows, const QList<int> &urgency,
                                int height);

    // The folder a slot is watched in: the one its path names.
    static QString watchedFolder(const QString &path);
    static QString existingFolderFor(const QString &path, QString *blocker);

Q_SIGNALS:
    void stopped();
    // What views() returns has changed (at most ten times a second while
    // updates make progress).
    void changed();
    // A line about one slot (its place in slot order), as the console
    // prints it without the time and the slot's name.
    void slotEvent(int index, const QString &text, bool failure);
    // A board arrived in a slot and is asked (its log begins here).
    void updateStarted(int index);
    // Every line the station says, about a slot (by name) or itself (empty).
    void said(const QString &slotName, const QString &text, bool failure);

private:
    struct Slot
    {
        QString name;
        QString path;
        SlotState state;
        SlotView view;        // what the operator reads of it
        QElapsedTimer transferClock;
        SlotMemory underWay; // what the update under way has reached
        SlotMemory kept;     // what the memory holds of the slot now
        QString claimedNode; // the node locked for its board, or empty
        Visit visit;         // the board in it now, or the last one's, ended
        // Besides the state machine, what the slot's phase is read from
        // (phaseOf()): the last result while its board is in (Passed,
        // Restarted or Failed, with the failure's cause), the update's
        // action, and what keeps a board from being flashed.
        SlotView::Phase result = SlotView::Phase::Waiting;
        QString failure;
        QString heldBy;     // another station holds its board's node
        QString sharedNode; // another slot leads to the same node
        QString nodeNow;    // where its path led at its last look
        QString shortOf;    // "file descriptors" or "memory" to open its board
    };
    // The visit of the board now taken in the slot: a new one unless it
    // is still open (an arrival taken again, a board that waits for its
    // label).
    void openVisit(Slot &slot);
    static SlotView::Phase phaseOf(const Slot &slot, QString *cause);
    Slot makeSlot(const QString &name, const QString &path) const;

    void lookAtSystemPorts();
    void lookAt(int index);
    void startUpdate(int index, SlotState::Action action);
    void showArrival(Slot &slot, SlotState::Action action);
    void checkIn(int index, SlotState::Action action);
    void leftDuringCheckIn(int index);
    bool boardStillThere(const Slot &slot) const;
    void checkedIn(int index, SlotState::Action action, const HookCall &call, const HookResult &result,
                   const QDateTime &started, qint64 startedMs);
    QList<QPair<QString, QString>> boardFacts(const Slot &slot) const;
    QString portOf(const Slot &slot) const;
    void conclude(int index, SlotState::Action action, FlashOutcome &outcome);
    void lookAgain(int index);
    void applyMemory();
    void recordInterrupted(const SlotMemory &kept);
    void keepMemory(int index);
    void noteUnderWay(int index);
    bool claimNode(Slot &slot, const QString &node);
    void showResult(Slot &slot, const FlashOutcome &outcome);
    void retryArrival(int index, int ms);
    // `fresh`: the slots whose nodes are asked again; the others' are
    // as they were at their last look. Empty: all.
    void markSharedNodes(const QList<int> &fresh = {});
    void onProgress(FlashJob *job, qint64 acknowledged, qint64 total);
    void onRecordFailed(const QString &error);
    void event(const QString &slotName, const QString &text, bool failure = false);
    // The table is drawn (and published) at once after a quiet spell, else
    // at the end of a gap after the last, however many changes came within
    // it; the gap is longer for progress alone.
    enum class TableChange { State, Progress };
    void drawTable(TableChange change = TableChange::State);
    void drawTableNow(bool toConsole, bool toPublish);
    void flushTable();
    void publish(const QStringList &head, const QStringList &slotRows);
    void scheduleDeadline();
    int slotAt(const QString &path) const;
    QList<int> inArrivalOrder(const QList<int> &indices) const;
    bool takeScan(Slot &slot);

    Flasher &flasher;
    TextSink &console;
    StationSystem &system;
    const bool watchSystem;
    const qint64 restartWindowMs;
    QList<Slot> slotList;
    QHash<const QObject *, int> jobSlots; // each running job's slot
    QSet<QString> portsAtStart;
    StationMemory *slotMemory = nullptr;
    SlotLocks *slotLocks = nullptr;
    QFileSystemWatcher watcher;
    Alarm *settleTimer;    // a burst of folder changes is looked at once
    Alarm *fallbackTimer;
    Alarm *deadlineTimer;  // a restart window closing
    Alarm *heartbeatTimer; // the published table, changed or not
    Alarm *tableTimer;     // a table asked for within tableGapMs of the last
    qint64 lastTableMs = -1; // published, on the system's clock
    QElapsedTimer sinceConsole;
    qint64 startedAtMs = -1; // on the system's clock
    bool stopping = false;
    bool drainRequested = false;
    bool ringBell = false;
    bool devicesChanged = false;
    // The image's files as they were at the start: path -> what identifies
    // that version of the file (its inode, size and time).
    QList<QPair<QString, QString>> imageSources;
    QString replacedSource;
    void checkImageSources();
    bool portChangesHeard = false; // the system says when its port list changes
    QString imageLine;
    QString statePath;
    std::function<void(const QByteArray &)> tableSink;
    QString outsideNotice;
    std::unique_ptr<DiskWorker> tableWriter;
    HookRunner *hooks = nullptr;
    HookCommand checkInCommand;
    int hookTimeoutMs = 10000;
    std::function<int()> undelivered;
    Labels labels;
    bool requireScan = false;
    quint64 visitsMade = 0;
    QMetaObject::Connection drainEnd; // the last update's end stops a drain
};
