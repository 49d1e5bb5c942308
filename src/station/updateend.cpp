#include "updateend.h"

UpdateEnd UpdateEnd::classify(const FlashOutcome &outcome, SlotState::Action action, bool stoppedByOperator,
                              bool stationStopping)
{
    UpdateEnd end;
    const AttemptResult &attempt = outcome.run.decisive;
    if (stoppedByOperator) {
        end.kind = Kind::StoppedByOperator;
        return end;
    }
    if (outcome.neverSent()) {
        end.kind = Kind::Untried;
        return end;
    }
    const bool openFailed = attempt.cause == AttemptCause::OpenFailed;
    // A station that stops takes no board back into its care.
    if (openFailed && attempt.openFailure == OpenFailure::OutOfResources && !stationStopping) {
        end.kind = Kind::WaitForResources;
        return end;
    }
    // The node exists a moment before udev gives it its group and mode, and
    // the application of a restarting board may still hold it.
    if (openFailed && (attempt.openFailure == OpenFailure::PermissionDenied || attempt.openFailure == OpenFailure::Busy)
        && !stationStopping)
        end.kind = Kind::RefusedOpen;

    const bool checking = action != SlotState::Action::Flash;
    if (outcome.result == FlashResult::Updated)
        end.slotOutcome = SlotState::Outcome::Updated;
    else if (!stationStopping && !attempt.bootLoaderAnswered
             && (attempt.cause == AttemptCause::NoAnswer
                 || (checking && openFailed && attempt.openFailure == OpenFailure::NoSuchPort)))
        end.slotOutcome = SlotState::Outcome::Silent;
    end.backInBootLoader = action == SlotState::Action::CheckOnly && attempt.bootLoaderAnswered
            && outcome.result == FlashResult::Interrupted && !stationStopping;
    end.answeredAfterSlotUpdate = checking && attempt.bootLoaderAnswered;
    return end;
}
