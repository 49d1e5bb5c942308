#pragma once

#include <QString>
#include <QtGlobal>

// Who a device in a slot is, as far as the system knows. The node it sits
// at tells when something changed, never who it is.
struct DeviceIdentity
{
    QString serialNumber;
    QString usbId;
    QString node;
    // Which node sits at the slot's path (device and inode of the node, and
    // of the link that leads there), or empty when the system cannot say.
    // A board swapped while nobody looked (a paused station) leaves the same
    // path behind, but not the same node.
    QString nodeId;

    bool sameNodeAs(const DeviceIdentity &other) const
    {
        return node == other.node && (nodeId.isEmpty() || other.nodeId.isEmpty() || nodeId == other.nodeId);
    }

    // Known to be another device: both serial numbers known and different,
    // or (without serial numbers) both USB ids known and different. Unknown
    // identities are never "different"; then the timing decides.
    bool differsFrom(const DeviceIdentity &other) const;
};

// What one look at a slot saw.
struct SlotObservation
{
    bool present = false;
    DeviceIdentity device;
    // When what is there appeared, on the station's clock, as far as the
    // system can tell (the node's change time), or -1. A look that comes
    // late (a paused station) still measures the restart window from the
    // arrival itself.
    qint64 sinceMs = -1;
};

// One slot of a station, as one explicit state machine:
//
//   Empty           nothing there; the next device to appear is flashed
//   Flashing        an update runs; what the slot shows is the engine's affair
//   Done            the update ended and its device is still there: it waits
//                   to be taken out
//   AwayAfterUpdate the device left within the restart window of its
//                   update's end; what comes back within the window may be
//                   that device restarting
//
// Every arrival is asked, never guessed about: the station shakes hands with
// it. The clock only says how to read the answer. An arrival within the
// restart window after the slot's update is a Check: silence then is the
// updated board running its application (flashFinished() says Restarted: no
// record), while a boot loader that answers is a new board and is flashed.
// If the arrival shows the serial number of the board just updated, it is a
// CheckOnly: its boot loader, if it answers, is that board back in its boot
// loader, and it is not flashed again.
class SlotState
{
public:
    enum class State { Empty, Flashing, Done, AwayAfterUpdate };
    enum class Action { None, Flash, Check, CheckOnly, Left };
    // How the update that a Flash, Check or CheckOnly started ended.
    enum class Outcome { Updated, Failed, Silent };

    static constexpr qint64 defaultRestartWindowMs = 5000;

    explicit SlotState(qint64 restartWindowMs = defaultRestartWindowMs) : windowMs(restartWindowMs) {}

    // What the slot sees now; returns what the station must do about it.
    Action observe(const SlotObservation &seen, qint64 nowMs);
    // The update started by the last Flash or Check has ended. True when it
    // was the updated board restarting (a Check met with silence): the slot
    // keeps its update, and nothing is to be recorded.
    bool flashFinished(Outcome outcome, qint64 nowMs);
    static bool startsUpdate(Action action)
    {
        return action == Action::Flash || action == Action::Check || action == Action::CheckOnly;
    }
    // A slot made for a device that is known to be one updated elsewhere,
    // restarting on a node of its own: it waits to be taken out.
    void adoptRestarted(const DeviceIdentity &device, qint64 updateEndedAtMs);
    // A restarted station's memory of this slot: its last board passed, its
    // update having ended at `endedAtMs` and the board having left at
    // `leftAtMs` (-1: it sat in the slot when the memory was written, at
    // `writtenMs`), all on this clock; `seen` is what sits in the slot now.
    // The memory holds only for the board it describes: the same node,
    // unchanged since the memory was written (the board waits to be taken
    // out), or an arrival within the restart window after the board left
    // (asked, as after any update here). Anything else is a new board. True
    // when the board still sits there.
    bool rememberUpdate(const DeviceIdentity &board, qint64 endedAtMs, qint64 leftAtMs, qint64 writtenMs,
                        const SlotObservation &seen);

    // Whether a device appearing on a port of its own at `nowMs` is `updated`
    // (whose update ended at `updateEndedAtMs`) restarting: within two
    // windows, one to leave and one to come back. Without slots there is no
    // place to go by, so the identity must be known and the same.
    static bool isRestartElsewhere(const DeviceIdentity &arrival, const DeviceIdentity &updated, qint64 updateEndedAtMs,
                                   qint64 nowMs, qint64 windowMs);

    // The board that arrived was never really tried (stopped before the
    // first frame, an open refused at first, no descriptor to spare): the
    // slot is as it was before it came, and the next look takes it again.
    void untried();
    // An open refused within the first second of an arrival (the node is
    // there a moment before udev gives it its group and mode, or a
    // restarting board's application still holds it) is tried again, up to
    // five times: true, and the arrival is to be taken again (untried()).
    // False: the refusal is the result.
    bool tryOpenAgain(qint64 nowMs);
    // The update under way has sent its reboot command: the board may come
    // back on a node of its own at any moment.
    void rebootSent() { rebootCommandSent = current == State::Flashing; }
    bool awaitingRestart() const { return current == State::Flashing && rebootCommandSent; }

    // The operator asks for the board that waits in the slot after its
    // result to be taken again: the slot forgets it, and the next look sees
    // a new arrival. False unless a board waits (Done).
    bool retry();

    // The slot's path leads to the node of another slot (links that came
    // to converge): which board is in which slot is unknown, so nothing
    // that arrives is taken until they part.
    void setSharesNode(bool shares) { sharedNode = shares; }
    bool sharesNode() const { return sharedNode; }

    State state() const { return current; }
    const DeviceIdentity &device() const { return lastDevice; }
    bool lastUpdated() const { return updated; }
    qint64 updateEndedAtMs() const { return updateEndedAt; }
    // AwayAfterUpdate: when the updated board left.
    qint64 leftAtMs() const { return leftAt; }
    // While a Check runs: when the slot's update it may be the restart of ended.
    qint64 checkedUpdateEndedAtMs() const { return checkedUpdateEndedAt; }
    // When the state changes by itself if nothing else happens (the window
    // closes), or -1.
    qint64 deadlineMs() const;

private:
    bool withinWindow(qint64 since, qint64 nowMs) const { return since >= 0 && nowMs - since <= windowMs; }
    Action arrive(const SlotObservation &seen, qint64 nowMs, qint64 leftAt);
    // The slot holds a board updated (here or elsewhere) whose update ended
    // at `endedAtMs`.
    void takeUpdated(State state, const DeviceIdentity &device, qint64 endedAtMs, qint64 leftAtMs);
    static qint64 arrivalOf(const SlotObservation &seen, qint64 nowMs)
    {
        return seen.sinceMs >= 0 ? qMin(seen.sinceMs, nowMs) : nowMs;
    }

    qint64 windowMs;
    State current = State::Empty;
    DeviceIdentity lastDevice;
    bool updated = false;
    qint64 updateEndedAt = -1;
    qint64 leftAt = -1;
    qint64 checkedUpdateEndedAt = -1; // >= 0 while a Check runs
    bool rebootCommandSent = false;
    bool sharedNode = false;

    // The slot as it was before the arrival under way, for untried().
    struct BeforeArrival
    {
        State current = State::Empty;
        DeviceIdentity lastDevice;
        bool updated = false;
        qint64 updateEndedAt = -1;
        qint64 leftAt = -1;
    } beforeArrival;
    // The arrival's open tries: how many were refused, since when.
    int refusedOpens = 0;
    qint64 firstOpenAtMs = -1;
};

QString slotStateName(SlotState::State state);
