/*
 * Turns the engine's signals into one ordered list of text lines, which can be read whole or by
 * kind.
 */
#include "signalrecorder.h"

#include "communication.h"

SignalRecorder::SignalRecorder(Communication *engine)
{
    auto record = [this](const char *kind) {
        // The inner lambda copies `kind`, a pointer to a string literal, so it stays valid after
        // the constructor returns.
        return [this, kind](const QString &text) { events.append(QLatin1String(kind) + QStringLiteral(": ") + text); };
    };
    connect(engine, &Communication::sendStatusInfo, this, record("info"));
    connect(engine, &Communication::sendSucess, this, record("success"));
    connect(engine, &Communication::sendIntermediatetError, this, record("intermediate"));
    connect(engine, &Communication::sendFlashProcessError, this, record("error"));
    connect(engine, &Communication::sendStatusProgressPercent, this, [this](uint percent) {
        percentages.append(percent);
        events.append(QStringLiteral("progress: ") + QString::number(percent));
    });
    // Stored without a colon, so of("reboot-sent") finds nothing; only all() shows it.
    connect(engine, &Communication::lastCommandRebootBoardSent, this,
            [this] { events.append(QStringLiteral("reboot-sent")); });
}

QStringList SignalRecorder::of(const QString &kind) const
{
    QStringList texts;
    // The colon and space belong to the prefix: "info" turns "info: Ready" into "Ready" and cannot
    // match a longer kind.
    const QString prefix = kind + QStringLiteral(": ");
    for (const QString &e : events)
        if (e.startsWith(prefix))
            texts.append(e.mid(prefix.size()));
    return texts;
}

void SignalRecorder::clear()
{
    events.clear();
    percentages.clear();
}
