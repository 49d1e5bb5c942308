#pragma once

#include "updateevents.h"

#include <QList>
#include <QString>
#include <QStringList>

// What else on this machine may get between the program and its boards,
// each said once with the fix. Read from the system's folders; tests give
// folders that play them.
namespace HostChecks {

struct Roots
{
    QString proc = QStringLiteral("/proc");
    QString udevData = QStringLiteral("/run/udev/data");
    QString sys = QStringLiteral("/sys");
};

// A process of that name (its comm) runs.
bool processRuns(const QString &name, const Roots &roots = Roots());
// ModemManager is running (a process of that name).
bool modemManagerRuns(const Roots &roots = Roots());
// The character device `deviceNumber` ("188:0") carries udev's
// ID_MM_DEVICE_IGNORE: ModemManager leaves it alone.
bool ignoredByModemManager(const QString &deviceNumber, const Roots &roots = Roots());
// "major:minor" of the device node `node`, or empty.
QString deviceNumberOf(const QString &node);

// A warning when ModemManager may probe the USB port `facts` describes
// (it sends AT commands to new ports, which a boot loader takes for
// garbage or worse), with the udev rule that keeps it off; else empty.
QString modemManagerWarning(const PortFacts &facts, const Roots &roots = Roots());

// Many USB host controllers (xHCI) take 32 devices at most, hubs included;
// past that, a device plugged in is refused. A warning per controller that
// the given tty nodes' adapters sit behind with more devices than that.
QStringList crowdedControllers(const QStringList &ttyNames, const Roots &roots = Roots(), int limit = 32);

} // namespace HostChecks
