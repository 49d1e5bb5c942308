#pragma once

#include "flashjob.h"
#include "slotstate.h"

// How an update in a slot ended, read from its outcome alone: the one
// decision the station acts on, with no clock and no slot of its own, so
// that every case is a row of a table.
struct UpdateEnd
{
    enum class Kind {
        StoppedByOperator, // recorded as stopped by the operator; the board waits
        Untried,           // stopped before its first frame: as if never seen, no record
        WaitForResources,  // no descriptor or memory to open it: waits, no record
        RefusedOpen,       // the open was refused: tried again while the slot allows it
        Ended,             // the slot's update is over: given to the slot, then recorded
    };

    Kind kind = Kind::Ended;
    // For the slot (RefusedOpen that is not tried again, and Ended): silence
    // from a board asked after an update may be that board restarting.
    SlotState::Outcome slotOutcome = SlotState::Outcome::Failed;
    // The board just updated here answered from its boot loader again: a
    // failure (it did not start its new firmware), not flashed again.
    bool backInBootLoader = false;
    // The boot loader answered a board asked after this slot's update: the
    // record says how soon after it.
    bool answeredAfterSlotUpdate = false;

    static UpdateEnd classify(const FlashOutcome &outcome, SlotState::Action action, bool stoppedByOperator,
                              bool stationStopping);
};
