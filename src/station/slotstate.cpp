#include "slotstate.h"

bool DeviceIdentity::differsFrom(const DeviceIdentity &other) const
{
    if (!serialNumber.isEmpty() && !other.serialNumber.isEmpty())
        return serialNumber != other.serialNumber;
    if (!usbId.isEmpty() && !other.usbId.isEmpty())
        return usbId != other.usbId;
    return false;
}

SlotState::Action SlotState::observe(const SlotObservation &seen, qint64 nowMs)
{
    // A board pulled while its refused open waited for its retry takes its
    // count of refusals with it.
    if (!seen.present && current != State::Flashing)
        refusedOpens = 0;
    if (sharedNode && current != State::Flashing)
        return Action::None;
    switch (current) {
    case State::Flashing:
        return Action::None;
    case State::Empty:
        return seen.present ? arrive(seen, nowMs, -1) : Action::None;
    case State::Done:
        if (!seen.present) {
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
        if (seen.device.sameNodeAs(lastDevice) && !seen.device.differsFrom(lastDevice))
            return Action::None;
        // It left unseen: no later than the new one came.
        return arrive(seen, nowMs, arrivalOf(seen, nowMs));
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
    // Within the window and not known to be another device: maybe the
    // updated board restarting. The handshake will tell.
    // Measured from the arrival itself where the system tells when that was,
    // so that a look that comes late does not make a restart a stranger.
    const qint64 at = arrivalOf(seen, nowMs);
    if (left > at)
        left = at;
    const bool mayBeRestart = updated && left >= 0 && withinWindow(updateEndedAt, left) && withinWindow(left, at)
            && !seen.device.differsFrom(lastDevice);
    const bool sameBoard = mayBeRestart && !seen.device.serialNumber.isEmpty()
            && seen.device.serialNumber == lastDevice.serialNumber;
    beforeArrival = BeforeArrival {current, lastDevice, updated, updateEndedAt, leftAt};
    rebootCommandSent = false;
    // An arrival taken again after a refused open keeps its first try's time.
    if (refusedOpens == 0)
        firstOpenAtMs = nowMs;
    checkedUpdateEndedAt = mayBeRestart ? updateEndedAt : -1;
    lastDevice = seen.device;
    current = State::Flashing;
    updated = false;
    updateEndedAt = -1;
    leftAt = -1;
    if (!mayBeRestart)
        return Action::Flash;
    return sameBoard ? Action::CheckOnly : Action::Check;
}

void SlotState::untried()
{
    if (current != State::Flashing)
        return;
    current = beforeArrival.current;
    lastDevice = beforeArrival.lastDevice;
    updated = beforeArrival.updated;
    updateEndedAt = beforeArrival.updateEndedAt;
    leftAt = beforeArrival.leftAt;
    checkedUpdateEndedAt = -1;
    rebootCommandSent = false;
}

bool SlotState::tryOpenAgain(qint64 nowMs)
{
    if (current == State::Flashing && refusedOpens < 5 && nowMs - firstOpenAtMs < 1000) {
        ++refusedOpens;
        return true;
    }
    refusedOpens = 0;
    return false;
}

bool SlotState::flashFinished(Outcome outcome, qint64 nowMs)
{
    if (current != State::Flashing)
        return false;
    current = State::Done;
    rebootCommandSent = false;
    refusedOpens = 0;
    const bool restarted = checkedUpdateEndedAt >= 0 && outcome == Outcome::Silent;
    if (restarted) {
        // The board updated here, running its application: the slot keeps
        // that update and its window.
        updated = true;
        updateEndedAt = checkedUpdateEndedAt;
    } else {
        updated = outcome == Outcome::Updated;
        updateEndedAt = nowMs;
    }
    checkedUpdateEndedAt = -1;
    return restarted;
}

void SlotState::takeUpdated(State state, const DeviceIdentity &device, qint64 endedAtMs, qint64 leftAtMs)
{
    checkedUpdateEndedAt = -1;
    current = state;
    lastDevice = device;
    updated = true;
    updateEndedAt = endedAtMs;
    leftAt = leftAtMs;
}

void SlotState::adoptRestarted(const DeviceIdentity &device, qint64 updateEndedAtMs)
{
    takeUpdated(State::Done, device, updateEndedAtMs, -1);
}

bool SlotState::rememberUpdate(const DeviceIdentity &board, qint64 endedAtMs, qint64 leftAtMs, qint64 writtenMs,
                               const SlotObservation &seen)
{
    if (current != State::Empty || endedAtMs < 0)
        return false;
    // A node that changed since (another board, or this one re-plugged)
    // shows a later change time; without the node's identity nothing proves
    // it is the same board.
    const bool untouched = seen.present && !board.nodeId.isEmpty() && seen.device.nodeId == board.nodeId
            && seen.sinceMs >= 0 && seen.sinceMs <= writtenMs && !seen.device.differsFrom(board);
    if (untouched) {
        takeUpdated(State::Done, seen.device, endedAtMs, -1);
        return true;
    }
    // It left while nobody looked: no earlier than the memory last saw it.
    takeUpdated(State::AwayAfterUpdate, board, endedAtMs, leftAtMs >= 0 ? leftAtMs : writtenMs);
    return false;
}

bool SlotState::isRestartElsewhere(const DeviceIdentity &arrival, const DeviceIdentity &updated, qint64 updateEndedAtMs,
                                   qint64 nowMs, qint64 windowMs)
{
    const bool known = (!arrival.serialNumber.isEmpty() && !updated.serialNumber.isEmpty())
            || (!arrival.usbId.isEmpty() && !updated.usbId.isEmpty());
    return known && !arrival.differsFrom(updated) && updateEndedAtMs >= 0 && nowMs - updateEndedAtMs <= 2 * windowMs;
}

qint64 SlotState::deadlineMs() const
{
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

bool SlotState::retry()
{
    if (current != State::Done)
        return false;
    current = State::Empty;
    lastDevice = DeviceIdentity();
    updated = false;
    updateEndedAt = -1;
    leftAt = -1;
    refusedOpens = 0;
    return true;
}
