#pragma once

#include "hostchecks.h"
#include "portfacts.h"
#include "updateevents.h"

#include <QList>
#include <QString>
#include <QStringList>

// Why a device is not found, in words a person can act on: each port's cause
// with its fix, and what the machine itself tells (a user outside the
// serial ports' group, a program holding a port, a braille or modem service
// that takes adapters, an adapter without its driver). Read from the
// system's folders and tables; every reading takes its roots or its facts
// as data, so that tests give what the system would.
namespace Diagnosis {

// A cause and what to do about it; the fix is empty when there is nothing
// to do (a boot loader that answers) or nothing known to try.
struct Advice
{
    QString cause;
    QString fix;
};

// Who runs the program, as far as a port's permissions go.
struct Account
{
    QString user;
    QStringList groupsNow;    // the groups this process has (its login's)
    QStringList groupsListed; // the groups the system lists the user in (from the next login on)

    static Account current();
};

// What the system tells about one port beyond its facts.
struct PortContext
{
    PortLookup::PortKind kind = PortLookup::PortKind::Unknown;
    QString port;
    QString node;              // the device node (Linux), or empty
    QString nodeGroup;         // the group that owns the node, where it may read and write it
    Account account;
    QStringList holders;       // the programs that have the node open: "minicom (pid 4711)"
    bool brlttyRuns = false;
    QString modemManagerWarning; // HostChecks::modemManagerWarning for the port, or empty
    bool windows = false;
};

// The context of `facts`'s port on this machine (Linux: its node's group,
// the programs holding it, the services that take adapters).
PortContext contextOf(const PortFacts &facts, PortLookup::PortKind kind,
                      const HostChecks::Roots &roots = HostChecks::Roots());

// The cause of how an attempt ended, and its fix.
Advice advise(const AttemptResult &result, const PortContext &context);

// The programs that have `node` open, from /proc/PID/fd under `procRoot`:
// "name (pid N)", in the order of their pids. Only the processes this user
// may look into: empty for another user's, unless run as root.
QStringList holdersOf(const QString &node, const QString &procRoot = QStringLiteral("/proc"));

// A Linux tty's driver ("ftdi_sio", "cdc_acm"), or empty.
QString driverOf(const QString &ttyName, const QString &sysRoot = QStringLiteral("/sys"));
// A Linux USB serial adapter's latency timer in milliseconds, or -1.
int latencyTimerMs(const QString &ttyName, const QString &sysRoot = QStringLiteral("/sys"));

// A USB serial adapter the system sees without a port to open.
struct StrandedAdapter
{
    QString usbId;    // "1a86:7523"
    QString product;  // as the device names itself, or empty
    QString driver;   // the driver that would give it a port ("ch341")
    QString place;    // its sysfs name ("1-1.4"), or Windows' instance ID
    int problem = 0;  // Windows: the device's problem code
};

// Linux: every USB device under `sysRoot`/bus/usb/devices that is a known
// serial adapter (or has a CDC ACM interface) and has no tty beneath it.
QList<StrandedAdapter> strandedAdapters(const QString &sysRoot = QStringLiteral("/sys"));
// Windows: every present USB serial adapter (a known id or an FTDI bus
// device) that Windows reports with a problem code.
QList<StrandedAdapter> adaptersWithProblems();
// Whether a Windows device instance ID ("USB\VID_0403&PID_6001\A10K3Z",
// "FTDIBUS\VID_0403+PID_6001+A10K3ZA\0000") is a USB serial adapter's, and
// its "vvvv:pppp" where the ID tells it.
bool isSerialAdapterInstance(const QString &instanceId, QString *usbId = nullptr);
// The driver a known adapter needs, or empty: the table behind both lists.
QString driverForUsbId(const QString &usbId);

Advice adviseStranded(const StrandedAdapter &adapter, bool brlttyRuns, bool windows);
// The words for a Windows device problem code (Device Manager's "Code 28").
QString windowsProblemText(int problem);

} // namespace Diagnosis
