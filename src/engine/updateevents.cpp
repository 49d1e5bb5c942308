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
    }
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
