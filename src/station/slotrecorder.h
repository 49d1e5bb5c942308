#pragma once

#include "station.h"

#include <QSet>
#include <QString>

// Sets a station's slots up by plugging: each port that appears after the
// start becomes the next slot, at its stable place (the by-path link of
// its USB socket on Linux, which stays the same for whatever board is put
// in; on Windows the location path of the device in the socket, or the COM
// name where Windows tells none), with the port it appeared as.
class SlotRecorder
{
public:
    struct Found
    {
        QString place; // what the slot watches
        QString port;  // what appeared, as the system names it
        // A port that appeared in a socket that is a slot already: the
        // slot's index, and no place (nothing to add).
        int takenBy = -1;
    };

    explicit SlotRecorder(StationSystem &system = StationSystem::host(),
                          const QString &byPathFolder = QStringLiteral("/dev/serial/by-path"));

    // The ports there now are not slots (the engineer's own adapters).
    void begin();
    // A port that appeared since the last look and is not a slot yet, or
    // an empty place. A port pulled and plugged again is found again only
    // if it is not a slot already (then `takenBy` names the slot).
    Found look(const QList<SlotSetting> &slotsSoFar);

    // The link in `byPathFolder` that leads to `node`, or `node` itself.
    static QString stablePlace(const QString &node, const QString &byPathFolder);

private:
    StationSystem &system;
    QString byPath;
    QSet<QString> seen;
};
