#pragma once

#include "alarm.h"
#include "portfacts.h"
#include "slotstate.h"

#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

// A slot as given on the command line: "NAME=PATH", a path, or a port name.
struct SlotSetting
{
    QString name;  // what the operator reads
    QString path;  // what the station watches
};

// What a station knows of the world around it: its clock, what sits at a
// slot's path, the ports the system reports. The station asks nothing of the
// system except through this, so that its orchestration can be played in a
// test on a clock of the test's own.
class StationSystem
{
public:
    virtual ~StationSystem() = default;
    // Milliseconds on a clock that only goes forward.
    virtual qint64 nowMs() const = 0;
    virtual SlotObservation observe(const QString &path) const = 0;
    // The node a path leads to now (links followed), or empty.
    virtual QString nodeOf(const QString &path) const = 0;
    virtual QSet<QString> reportedPorts() const = 0;
    // Whether changes show as changes of folders (inotify on Linux); if not,
    // the port list is looked at on every look.
    virtual bool watchesFolders() const = 0;
    // For a system without folders to watch: calls `changed` (on the
    // station's thread) whenever its port list may have changed, from now
    // on; false when it cannot tell, and the list is then looked at on
    // every look.
    virtual bool notifyPortChanges(std::function<void()> changed)
    {
        Q_UNUSED(changed)
        return false;
    }
    // A port's stable place where the system knows one without links to
    // follow (Windows: its device's location path), or empty.
    virtual QString placeOf(const QString &port) const
    {
        Q_UNUSED(port)
        return QString();
    }
    // Where the station's waits (and its engines') get their alarms: on
    // the same clock as nowMs().
    virtual Timers &timers() = 0;

    // The system the program runs on.
    static StationSystem &host();

    // A port as the system reports it: its name and its node, and what
    // the same enumeration tells of it.
    struct ReportedPort
    {
        QString name;
        QString location;
        PortLookup::PortKind kind = PortLookup::PortKind::Unknown;
        QString usbId;
        QString serialNumber;
        QString place; // Windows: the location path
    };
    using PortSource = std::function<QList<ReportedPort>()>;
    // The host with its port list and its sysfs (Linux) stood in for.
    static std::unique_ptr<StationSystem> hostWith(PortSource ports, const QString &sysRoot);
};
