/*
 * Turns the engine's enum values and an attempt's outcome into text. The three name functions each
 * map one value to a fixed word, while attemptMessage picks a sentence by cause and fills it from
 * the AttemptResult. It borrows the step's word from updateStepName, so a changed step word
 * changes those sentences too. Nothing here keeps state, so a result's cause and details must be
 * set before its message is asked for, as PortSearch::finishRun does.
 */
#include "updateevents.h"

// The words the records and scripts see: part of naviro2flash's interface,
// so they never change once shipped.
QString attemptCauseName(AttemptCause cause)
{
    switch (cause) {
    case AttemptCause::None: return QStringLiteral("none");
    case AttemptCause::OpenFailed: return QStringLiteral("open-failed");
    case AttemptCause::NoAnswer: return QStringLiteral("no-answer");
    case AttemptCause::BadAnswer: return QStringLiteral("bad-answer");
    case AttemptCause::Refused: return QStringLiteral("refused");
    case AttemptCause::Lost: return QStringLiteral("lost");
    case AttemptCause::Interrupted: return QStringLiteral("interrupted");
    case AttemptCause::Answered: return QStringLiteral("answered");
    }
    // Reached only by a value outside the enum. With no default above, a compiler that checks
    // switches can report a newly added cause.
    return QString();
}

QString updateStepName(UpdateStep step)
{
    switch (step) {
    case UpdateStep::Open: return QStringLiteral("open");
    case UpdateStep::Handshake: return QStringLiteral("handshake");
    case UpdateStep::FileInfo: return QStringLiteral("file info");
    case UpdateStep::Data: return QStringLiteral("data");
    case UpdateStep::Reboot: return QStringLiteral("reboot");
    }
    return QString();
}

// Not interchangeable with updateStepName: the same stage can read "open" there and "opening"
// here.
QString sessionStepName(SessionStep step)
{
    switch (step) {
    case SessionStep::Idle: return QStringLiteral("idle");
    case SessionStep::Opening: return QStringLiteral("opening");
    case SessionStep::Handshake: return QStringLiteral("handshake");
    case SessionStep::FileInfo: return QStringLiteral("file info");
    case SessionStep::Data: return QStringLiteral("data");
    case SessionStep::AwaitingRestart: return QStringLiteral("awaiting restart");
    case SessionStep::Ending: return QStringLiteral("ending");
    case SessionStep::Ended: return QStringLiteral("ended");
    }
    return QString();
}

QString attemptMessage(const AttemptResult &result)
{
    const QString step = updateStepName(result.step);
    // chunkIndex counts from 0 but people read from 1: index 0 gives "chunk 1". At -1, no chunk
    // being known, the plain word "data" stands in.
    const QString where = result.step == UpdateStep::Data && result.chunkIndex >= 0
            ? QStringLiteral("chunk %1").arg(result.chunkIndex + 1)
            : step;
    // percent() rounds down and gives 0 for a total of 0, so 999 of 1000 bytes reads "99 %", never
    // an early 100.
    const QString progress = QStringLiteral("%1 % (%2 of %3 bytes acknowledged)")
                                     .arg(result.percent())
                                     .arg(result.bytesAcknowledged)
                                     .arg(result.totalBytes);
    switch (result.cause) {
    case AttemptCause::None:
        return QStringLiteral("updated: %1 bytes").arg(result.totalBytes);
    case AttemptCause::OpenFailed:
        switch (result.openFailure) {
        case OpenFailure::PermissionDenied: return QStringLiteral("cannot open the port: permission denied");
        case OpenFailure::NoSuchPort: return QStringLiteral("cannot open the port: no such port");
        case OpenFailure::Busy: return QStringLiteral("cannot open the port: busy (another program holds it)");
        case OpenFailure::TimedOut:
            // Divided as double to keep fractions: 2500 ms reads "2.5 s".
            return QStringLiteral("the port did not open within %1 s; a Bluetooth or network port?")
                    .arg(double(result.openDeadlineMs) / 1000.0);
        case OpenFailure::OutOfResources:
            return QStringLiteral("cannot open the port: the system is out of resources (%1)").arg(result.systemReason);
        // Also takes None and any failure added later, so a new one needs its own case to get its
        // own words.
        default: return QStringLiteral("cannot open the port: %1").arg(result.systemReason);
        }
    case AttemptCause::NoAnswer:
        return result.systemReason.isEmpty() ? QStringLiteral("no boot loader answered")
                                             : QStringLiteral("no boot loader answered (the line failed: %1)").arg(result.systemReason);
    case AttemptCause::BadAnswer:
        return QStringLiteral("wrong or malformed answer to the %1").arg(where);
    case AttemptCause::Refused:
        return QStringLiteral("the boot loader refused the %1 (status %2)").arg(where).arg(result.status);
    case AttemptCause::Lost:
        // An empty systemReason means silence, so the unanswered step is named; otherwise the
        // line's error replaces it.
        return result.systemReason.isEmpty()
                ? QStringLiteral("lost at %1: no answer to the %2").arg(progress, where)
                : QStringLiteral("lost at %1: the line failed (%2)").arg(progress, result.systemReason);
    // A search stopped before its first attempt arrives here with default fields and reads
    // "interrupted at 0 % (0 of 0 bytes acknowledged)".
    case AttemptCause::Interrupted:
        return QStringLiteral("interrupted at %1").arg(progress);
    case AttemptCause::Answered:
        return QStringLiteral("the boot loader answered (chunks of %1 bytes); nothing was sent after the handshake")
                .arg(result.chunkSize);
    }
    return QString();
}
