#include "station.h"

#include "flasher.h"
#include "portfacts.h"

#include <QFileInfo>
#include <QSerialPortInfo>

namespace {

QSet<QString> reportedPorts()
{
    QSet<QString> locations;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports)
        locations.insert(info.systemLocation());
    return locations;
}

// A slot given as a port name ("ttyUSB0", as --list shows it) is watched at
// the device path the system gives that name.
QString devicePath(const QString &slot)
{
    return slot.contains(QLatin1Char('/')) ? slot : QSerialPortInfo(slot).systemLocation();
}

// Where a slot's path leads now: cheap enough to ask at every poll.
QString locationOf(const QString &slot)
{
    return QFileInfo(devicePath(slot)).canonicalFilePath();
}

// Who the device in a slot is, as far as the system can tell; asked only when
// a device appears.
QString identityOf(const QString &path)
{
    const PortFacts facts = PortLookup::describe(path);
    return facts.location + QLatin1Char('|') + facts.usbId + QLatin1Char('|') + facts.serialNumber;
}

} // namespace

Station::Station(Flasher &flasher, const QStringList &slotPaths, QObject *parent)
    : QObject(parent)
    , flasher(flasher)
    , watchSystem(slotPaths.isEmpty())
{
    for (const QString &path : slotPaths)
        slotList.append(Slot(path));
    pollTimer.setInterval(pollIntervalMs);
    connect(&pollTimer, &QTimer::timeout, this, &Station::poll);
}

void Station::start()
{
    if (watchSystem) {
        presentAtStart = reportedPorts();
        systemPorts = presentAtStart;
    }
    pollTimer.start();
    poll();
}

void Station::stop()
{
    stopping = true;
    pollTimer.stop();
    if (flasher.running() == 0) {
        emit stopped();
        return;
    }
    connect(&flasher, &Flasher::idle, this, &Station::stopped, Qt::UniqueConnection);
    flasher.stopAll();
}

bool Station::isPresent(const Slot &slot) const
{
    if (watchSystem)
        return systemPorts.contains(slot.path);
    return QFileInfo::exists(devicePath(slot.path)); // follows a slot's symbolic link
}

void Station::poll()
{
    if (watchSystem) {
        systemPorts = reportedPorts();
        // A port present at the start is left alone until it goes away; if
        // it comes back, that is a device plugged in after the start.
        presentAtStart.intersect(systemPorts);
        for (const QString &location : qAsConst(systemPorts)) {
            if (presentAtStart.contains(location))
                continue;
            const bool known = std::any_of(slotList.cbegin(), slotList.cend(),
                                           [&](const Slot &s) { return s.path == location; });
            if (!known)
                slotList.append(Slot(location));
        }
    }

    for (int i = 0; i < slotList.size(); ++i) {
        Slot &slot = slotList[i];
        if (slot.busy)
            continue;
        const bool present = isPresent(slot);
        if (slot.occupied) {
            // Swapped faster than a poll: the slot now leads somewhere else.
            const bool swapped = present && locationOf(slot.path) != slot.location;
            if (!present || swapped) {
                slot.occupied = false;
                slot.goneFor.start();
            }
            if (!swapped)
                continue;
        }
        if (!present)
            continue;
        const bool rejoining = slot.lastUpdated && slot.goneFor.isValid() && slot.goneFor.elapsed() < rejoinWindowMs
                && identityOf(slot.path) == slot.identity;
        if (rejoining) {
            slot.occupied = true;
            continue;
        }
        startUpdate(i);
    }
}

void Station::startUpdate(int index)
{
    Slot &slot = slotList[index];
    slot.busy = true;
    slot.occupied = true;
    slot.identity = identityOf(slot.path);
    slot.location = locationOf(slot.path);
    const QString path = slot.path;
    flasher.flash({path}, [this, path](const FlashOutcome &outcome) {
        for (Slot &s : slotList) {
            if (s.path != path)
                continue;
            s.busy = false;
            s.lastUpdated = outcome.result == FlashResult::Updated;
            if (!isPresent(s)) {
                s.occupied = false;
                s.goneFor.start();
            }
        }
    });
}
