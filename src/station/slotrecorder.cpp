/*
 * Turns changes in the system's port list into places for new slots. begin() stores the ports
 * already there, and look() compares the current list with that set and then replaces it, so
 * without begin() first the ports already plugged in would count as new.
 */
#include "slotrecorder.h"

#include "portfacts.h"

#include <QDir>
#include <QFileInfo>

SlotRecorder::SlotRecorder(StationSystem &system, const QString &byPathFolder)
    : system(system)
    , byPath(byPathFolder)
{
}

void SlotRecorder::begin()
{
    seen = system.reportedPorts();
}

SlotRecorder::Found SlotRecorder::look(const QList<SlotSetting> &slotsSoFar)
{
    const QSet<QString> now = system.reportedPorts();
    QStringList appeared;
    for (const QString &port : now)
        if (!seen.contains(port))
            appeared.append(port);
    // A port that left may come back as the next slot's board.
    seen = now;
    // QSet has no fixed order; sorted, ttyACM0 is tried before ttyACM1 when both appear in one
    // look.
    appeared.sort();
    Found again;
    for (const QString &port : qAsConst(appeared)) {
        // Where the system tells the socket itself (Windows), that; on
        // Linux the by-path link; else the port's own name.
        QString place = system.placeOf(port);
#ifdef Q_OS_WIN
        if (place.isEmpty())
            place = PortLookup::windowsPortKey(port);
#else
        if (place.isEmpty())
            place = stablePlace(port, byPath);
#endif
        int taken = -1;
        for (int i = 0; i < slotsSoFar.size() && taken < 0; ++i)
            if (slotsSoFar.at(i).path == place)
                taken = i;
        if (taken < 0)
            return Found {place, port, -1};
        // Only a fallback: the loop goes on, and a later port at a new place is returned instead.
        again = Found {QString(), port, taken};
    }
    return again;
}

QString SlotRecorder::stablePlace(const QString &node, const QString &byPathFolder)
{
    const QString target = QFileInfo(node).canonicalFilePath();
    // The canonical path is empty when the node does not exist, for example unplugged again
    // already.
    if (target.isEmpty())
        return node;
    // Device nodes are not regular files, so links to them are listed only with QDir::System. Of
    // two links to one node, the first by name wins.
    const QFileInfoList links = QDir(byPathFolder).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &link : links)
        if (link.isSymLink() && link.canonicalFilePath() == target)
            return link.absoluteFilePath();
    return node;
}
