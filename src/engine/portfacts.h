#pragma once

#include "updateevents.h"

#include <QString>

class QSerialPortInfo;

namespace PortLookup {

// The port's facts as the system gives them now. Cheap on Linux (a few sysfs
// reads and the /dev/serial link folders), so that it can be asked at the
// start of every attempt without listing every port.
PortFacts describe(const QString &port);

// Where a port's device node is: a path as it is, a bare name (as the
// system reports it) under /dev. On Windows a name stays a name.
QString nodePath(const QString &port);

// The name to open a port by: a path is followed to the device node it leads
// to, so that two paths to one device meet at one lock; a bare name as the
// system reports it is kept as it is.
QString openName(const QString &port);

// "vvvv:pppp" of a USB serial port, or empty.
QString usbIdOf(const QSerialPortInfo &info);

} // namespace PortLookup
