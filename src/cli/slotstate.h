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
};

// One slot of a station, as one explicit state machine:
//
//   Empty           nothing there; the next device to appear is flashed
//   Flashing        an update runs; what the slot shows is the engine's affair
//   Done            the update ended and its device is still there: it waits
//                   to be taken out
//   AwayAfterUpdate the device left within the restart window of its
//                   update's end; if it comes back within the window (on any
//                   node the slot leads to) it is that device restarting
//
// A device that restarts is neither flashed nor recorded again; any other
// arrival is a new device and is flashed.
class SlotState
{
public:
    enum class State { Empty, Flashing, Done, AwayAfterUpdate };
    enum class Action { None, Flash, RestartSeen, Left };

    static constexpr qint64 defaultRestartWindowMs = 5000;

    explicit SlotState(qint64 restartWindowMs = defaultRestartWindowMs) : windowMs(restartWindowMs) {}

    // What the slot sees now; returns what the station must do about it.
    Action observe(const SlotObservation &seen, qint64 nowMs);
    // The update started by the last Flash has ended.
    void flashFinished(bool updated, qint64 nowMs);
    // A slot made for a device that is known to be one updated elsewhere,
    // restarting on a node of its own: it waits to be taken out.
    void adoptRestarted(const DeviceIdentity &device, qint64 updateEndedAtMs);

    // Whether a device appearing on a port of its own at `nowMs` is `updated`
    // (whose update ended at `updateEndedAtMs`) restarting: within two
    // windows, one to leave and one to come back. Without slots there is no
    // place to go by, so the identity must be known and the same.
    static bool isRestartElsewhere(const DeviceIdentity &arrival, const DeviceIdentity &updated, qint64 updateEndedAtMs,
                                   qint64 nowMs, qint64 windowMs);

    State state() const { return current; }
    const DeviceIdentity &device() const { return lastDevice; }
    bool lastUpdated() const { return updated; }
    qint64 updateEndedAtMs() const { return updateEndedAt; }
    // When the state changes by itself if nothing else happens (the window
    // closes), or -1.
    qint64 deadlineMs() const;

private:
    bool withinWindow(qint64 since, qint64 nowMs) const { return since >= 0 && nowMs - since <= windowMs; }
    Action arrive(const SlotObservation &seen, qint64 nowMs, qint64 leftAt);

    qint64 windowMs;
    State current = State::Empty;
    DeviceIdentity lastDevice;
    bool updated = false;
    qint64 updateEndedAt = -1;
    qint64 leftAt = -1;
};

QString slotStateName(SlotState::State state);
