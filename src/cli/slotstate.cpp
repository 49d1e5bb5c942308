/*
 * Decides from timed looks at one slot whether an arriving device is to be flashed or is the one
 * just updated coming back. Times come in as arguments and must share one clock. Once an arrival
 * yields Flash, further looks change nothing until flashFinished() stores the outcome and end
 * time, on which later restart decisions rest.
 */
#include "slotstate.h"

bool DeviceIdentity::differsFrom(const DeviceIdentity &other) const
{
    // Serial numbers on both sides settle it: equal ones mean the same device even if the USB ids
    // differ.
    if (!serialNumber.isEmpty() && !other.serialNumber.isEmpty())
        return serialNumber != other.serialNumber;
    if (!usbId.isEmpty() && !other.usbId.isEmpty())
        return usbId != other.usbId;
    return false;
}

SlotState::Action SlotState::observe(const SlotObservation &seen, qint64 nowMs)
{
    switch (current) {
    case State::Flashing:
        return Action::None;
    case State::Empty:
        return seen.present ? arrive(seen, nowMs, -1) : Action::None;
    case State::Done:
        if (!seen.present) {
            // With a 5000 ms window and an update ended at 10000, leaving at 15000 still counts,
            // at 15001 no longer.
            if (updated && withinWindow(updateEndedAt, nowMs)) {
                current = State::AwayAfterUpdate;
                leftAt = nowMs;
            } else {
                current = State::Empty;
            }
            return Action::Left;
        }
        // Still the same node: the device waits to be taken out. Another
        // node (or another device) means it left and something came back
        // between two looks.
        if (seen.device.node == lastDevice.node && !seen.device.differsFrom(lastDevice))
            return Action::None;
        // The departure went unseen, so nowMs stands in for its time.
        return arrive(seen, nowMs, nowMs);
    case State::AwayAfterUpdate:
        if (!seen.present) {
            if (!withinWindow(leftAt, nowMs))
                current = State::Empty;
            return Action::None;
        }
        return arrive(seen, nowMs, leftAt);
    }
    return Action::None;
}

// A device is there where the slot had none, or another one than before.
// `left` is when the previous device left, -1 if none was there.
SlotState::Action SlotState::arrive(const SlotObservation &seen, qint64 nowMs, qint64 left)
{
    const bool restarting = updated && left >= 0 && withinWindow(updateEndedAt, left) && withinWindow(left, nowMs)
            && !seen.device.differsFrom(lastDevice);
    lastDevice = seen.device;
    if (restarting) {
        // updateEndedAt stays as it was, so repeated restarts cannot stretch the window.
        current = State::Done;
        leftAt = -1;
        return Action::RestartSeen;
    }
    current = State::Flashing;
    updated = false;
    updateEndedAt = -1;
    leftAt = -1;
    return Action::Flash;
}

void SlotState::flashFinished(bool wasUpdated, qint64 nowMs)
{
    if (current != State::Flashing)
        return;
    current = State::Done;
    updated = wasUpdated;
    updateEndedAt = nowMs;
}

void SlotState::adoptRestarted(const DeviceIdentity &device, qint64 updateEndedAtMs)
{
    current = State::Done;
    lastDevice = device;
    updated = true;
    updateEndedAt = updateEndedAtMs;
    leftAt = -1;
}

bool SlotState::isRestartElsewhere(const DeviceIdentity &arrival, const DeviceIdentity &updated, qint64 updateEndedAtMs,
                                   qint64 nowMs, qint64 windowMs)
{
    // differsFrom() is also false for unknown identities, so one kind of identifier must be
    // present on both sides.
    const bool known = (!arrival.serialNumber.isEmpty() && !updated.serialNumber.isEmpty())
            || (!arrival.usbId.isEmpty() && !updated.usbId.isEmpty());
    return known && !arrival.differsFrom(updated) && updateEndedAtMs >= 0 && nowMs - updateEndedAtMs <= 2 * windowMs;
}

qint64 SlotState::deadlineMs() const
{
    // The extra millisecond is needed because withinWindow() includes its limit: after leaving at
    // 12000 with a 5000 ms window, a look at 17000 changes nothing, one at 17001 empties the slot.
    return current == State::AwayAfterUpdate ? leftAt + windowMs + 1 : -1;
}

QString slotStateName(SlotState::State state)
{
    switch (state) {
    case SlotState::State::Empty: return QStringLiteral("empty");
    case SlotState::State::Flashing: return QStringLiteral("flashing");
    case SlotState::State::Done: return QStringLiteral("done");
    case SlotState::State::AwayAfterUpdate: return QStringLiteral("away after update");
    }
    return QString();
}
