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

// The name to open a port by: the device node the name leads to (a path as
// given, relative to the current folder; a bare name under /dev), so that two
// names of one device meet at one lock. Empty when it leads to no node: then
// nothing is to be opened. On Windows a name stays a name.
QString openName(const QString &port);

// "vvvv:pppp" of a USB serial port, or empty.
QString usbIdOf(const QSerialPortInfo &info);

} // namespace PortLookup
