#pragma once

#include "updateevents.h"

#include <QList>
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
// nothing is to be opened. On Windows the name in the form Qt opens (its key
// below).
QString openName(const QString &port);

// Windows names a port without regard to case, and by its name ("COM3") as
// well as by its path ("\\.\COM3", the form --list prints; "\\?\COM3") and
// its DOS device form ("COM3:"): this is the form in which every spelling of
// one port is equal. Used on Windows only, but a
// pure function everywhere, so that it is tested everywhere.
QString windowsPortKey(const QString &name);

// A Windows device's place on the machine, as Device Manager shows it under
// "Location paths": "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)", the
// same for whatever board is plugged into that socket. Windows' stand-in
// for Linux's by-path links: a station's slot may be named by it.
bool isLocationPath(const QString &text);

// The facts of the port among `reported` that `port` names on Windows (by
// any spelling of its name, or by its location path, kept in byPath), with
// `port` kept as given; only `port` when none matches.
PortFacts describeAmong(const QString &port, const QList<PortFacts> &reported);

// The form in which two names of one port are equal on this system: on
// Windows the key above, elsewhere the name as given (a path's links are
// followed where a node is needed, not here).
QString normalName(const QString &port);

// What a port is, as far as the system tells: a wire (USB, built in), a
// radio link, or a port without a device (a pseudo-terminal, a program's).
enum class PortKind { Unknown, Usb, Builtin, Bluetooth, Virtual };
QString portKindName(PortKind kind);

// A port as the system lists it: everything the one enumeration tells, so
// that --list, the search and the station ask the system once.
struct ListedPort
{
    QString name;
    PortKind kind = PortKind::Unknown;
    QString location; // the node (Linux), "\\.\COM3" (Windows)
    QString description;
    QString manufacturer;
    QString usbId;
    QString serialNumber;
    QString place; // Windows: its device's location path (see isLocationPath), or empty
};

#ifdef Q_OS_LINUX
// The first link in `folder` (by name) that leads to `location`; the folder
// is read again only once it has changed. linkFolderReads() counts the
// reads, for the tests.
QString linkTo(const QString &folder, const QString &location);
int linkFolderReads();
#endif

// Every port the system reports, in its order, each with its kind: one
// enumeration (on Windows, and one walk of the device registry).
QList<ListedPort> systemPorts();

// A Linux tty's kind from sysfs under `sysRoot` ("/sys", or a folder that
// plays it): an rfcomm node, or a tty that hangs off a Bluetooth
// controller, is Bluetooth; otherwise the bus its device sits on.
PortKind kindFromSysfs(const QString &name, const QString &sysRoot);
// A Windows port's kind from its device's instance ID ("BTHENUM\...",
// "USB\VID_...", "FTDIBUS\...", "ACPI\PNP0501\...").
PortKind kindFromInstanceId(const QString &instanceId);

// The latency timer of a Windows port's adapter, in milliseconds, where its
// driver keeps one among its device's parameters (FTDI's "LatencyTimer"),
// else -1. Elsewhere -1: Linux asks the driver for low latency instead.
int latencyTimerMs(const QString &port);
// The warning for a latency timer that holds answers back (above 2 ms),
// with where to change it; empty when there is nothing to say.
QString latencyTimerWarning(const QString &port, int ms);

// "vvvv:pppp" of a USB serial port, or empty.
QString usbIdOf(const QSerialPortInfo &info);

} // namespace PortLookup
