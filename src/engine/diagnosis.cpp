/*
 * Turns what the system shows about a serial port, a failed attempt or a USB adapter without a
 * port into a cause and a fix in plain words. contextOf gathers one port's surroundings (owning
 * group, login, programs holding it, interfering services) into a PortContext; advise is then
 * given just that and the attempt's result, so gathering and wording stay apart. For adapters that
 * never got a port, strandedAdapters (Linux) and adaptersWithProblems (Windows) fill the same
 * StrandedAdapter record, which adviseStranded puts into words. Both lean on the id table in
 * driverForUsbId to tell a serial adapter from other USB devices.
 */
#include "diagnosis.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QRegularExpression>

#ifdef Q_OS_UNIX
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>
#endif

#ifdef Q_OS_WIN
#include <qt_windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <iterator>
#endif

namespace Diagnosis {

namespace {

// Gives an empty array both for a file that cannot be opened and for an empty one, so callers test
// for emptiness alone. Trimming drops the newline that ends such one-line system files; with it, a
// comparison like the one with "02" in strandedAdapters would not match.
QByteArray readSmall(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(4096).trimmed() : QByteArray();
}

#ifdef Q_OS_UNIX
// A group id without an entry in the group database gives an empty name, which contextOf's callers
// see as "no usable group".
QString groupName(gid_t gid)
{
    const struct group *entry = ::getgrgid(gid);
    return entry ? QString::fromLocal8Bit(entry->gr_name) : QString();
}
#endif

// The fix for a program found holding a port, where the program is known
// to take ports by itself.
QString fixForHolder(const QString &holder, const PortContext &context)
{
    // Holders arrive in the form holdersOf builds, "name (pid N)", so the space at the end of the
    // prefix makes it match the whole program name: "brltty (pid 812)" matches below, "brltty-x
    // (pid 812)" does not. A change to that form has to be made here too.
    if (holder.startsWith(QLatin1String("ModemManager ")))
        return context.modemManagerWarning.isEmpty()
                ? QStringLiteral("keep ModemManager off the adapter with a udev rule setting "
                                 "ENV{ID_MM_DEVICE_IGNORE}=\"1\" for its USB id, or stop it: sudo systemctl stop ModemManager")
                : context.modemManagerWarning;
    if (holder.startsWith(QLatin1String("brltty ")))
        return QStringLiteral("the braille display service took the adapter: sudo systemctl mask --now brltty-udev.service "
                              "brltty.service (or, without a braille display: sudo apt remove brltty), then plug the "
                              "device in again");
    return QStringLiteral("close %1 (or end it), then try again").arg(holder);
}

} // namespace

Account Account::current()
{
    Account account;
#ifdef Q_OS_UNIX
    // The effective user id counts, since that is the one the kernel checks when a port is opened.
    // Under sudo this therefore describes root.
    const struct passwd *self = ::getpwuid(::geteuid());
    if (self) {
        account.user = QString::fromLocal8Bit(self->pw_name);
        // 64 is a first guess. When the user is in more groups, getgrouplist returns a negative
        // value and writes the needed number into count: with 70 groups, count becomes 70, the
        // vector grows to 70 and the second call fills it.
        int count = 64;
        std::vector<gid_t> listed(size_t(count), 0);
        if (::getgrouplist(self->pw_name, self->pw_gid, listed.data(), &count) < 0 && count > 0) {
            listed.resize(size_t(count));
            ::getgrouplist(self->pw_name, self->pw_gid, listed.data(), &count);
        }
        // Bounded by the vector as well as by count, because count may hold the number of groups
        // needed rather than the number written.
        for (int i = 0; i < count && i < int(listed.size()); ++i)
            account.groupsListed.append(groupName(listed[size_t(i)]));
    }
    // Called with size 0, getgroups just returns how many groups there are. The extra slot keeps
    // the size of the second call above 0 even for a process without supplementary groups, as 0
    // would again ask for the number and fill nothing.
    const int now = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(size_t(qMax(now, 0)) + 1, 0);
    const int got = ::getgroups(int(groups.size()), groups.data());
    for (int i = 0; i < got; ++i)
        account.groupsNow.append(groupName(groups[size_t(i)]));
    // POSIX leaves open whether getgroups includes the effective group, so it is added here and
    // removeDuplicates drops it if it was there already. Without it, a user whose primary group
    // owns the port could be told to join that group.
    account.groupsNow.append(groupName(::getegid()));
    account.groupsNow.removeDuplicates();
    account.groupsListed.removeDuplicates();
#else
    account.user = qEnvironmentVariable("USERNAME");
#endif
    return account;
}

// The account is read for every platform, the node's group and the holders on Unix alone.
// Elsewhere those stay empty, and advise takes its branches by that emptiness and by the windows
// flag.
PortContext contextOf(const PortFacts &facts, PortLookup::PortKind kind, const HostChecks::Roots &roots)
{
    PortContext context;
    context.kind = kind;
    context.port = facts.port;
    context.node = facts.location;
    context.account = Account::current();
#ifdef Q_OS_WIN
    context.windows = true;
#endif
#ifdef Q_OS_UNIX
    // stat follows links, so a port given by a link such as one in /dev/serial/by-id yields the
    // group of the real node. The group must have both read and write: mode 0660 masks to 0060 and
    // passes, 0640 masks to 0040 and leaves nodeGroup empty, since joining that group would not be
    // enough to use the port.
    struct stat status {};
    if (!facts.location.isEmpty() && ::stat(QFile::encodeName(facts.location).constData(), &status) == 0
        && (status.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
        context.nodeGroup = groupName(status.st_gid);
    if (!facts.location.isEmpty())
        context.holders = holdersOf(facts.location, roots.proc);
    context.brlttyRuns = HostChecks::processRuns(QStringLiteral("brltty"), roots);
    context.modemManagerWarning = HostChecks::modemManagerWarning(facts, roots);
#endif
    return context;
}

// Works in two stages: the first switch settles each ending except a failed open and returns; a
// failed open goes on to the second switch. There, Busy, and PermissionDenied on Windows, break
// out to the part on other programs at the end. The cause starts as attemptMessage's text and
// stays so wherever a branch sets just the fix.
Advice advise(const AttemptResult &result, const PortContext &context)
{
    Advice advice;
    advice.cause = attemptMessage(result);
    const QString node = context.node.isEmpty() ? context.port : context.node;
    const QString bootLoader = QStringLiteral("if the device is on this port, start it in its boot loader (as its "
                                              "manual says), then try again");
    switch (result.cause) {
    // Nothing to repair in these endings, so the fix stays empty.
    case AttemptCause::None:
    case AttemptCause::Answered:
    case AttemptCause::Interrupted:
        return advice;
    case AttemptCause::OpenFailed:
        break;
    case AttemptCause::NoAnswer:
        advice.cause = QStringLiteral("nothing answered the handshake");
        if (!result.systemReason.isEmpty())
            advice.cause += QStringLiteral(" (the line failed: %1)").arg(result.systemReason);
        // A running ModemManager may be what disturbed the handshake, so its udev rule is offered
        // next to the boot loader hint, not in place of it.
        advice.fix = context.modemManagerWarning.isEmpty() ? bootLoader
                                                           : bootLoader + QStringLiteral("; ") + context.modemManagerWarning;
        return advice;
    case AttemptCause::BadAnswer:
        advice.cause = QStringLiteral("something answered, but not the boot loader (a device running its firmware, "
                                      "a modem, another device)");
        advice.fix = bootLoader;
        return advice;
    case AttemptCause::Refused:
        advice.fix = QStringLiteral("restart the device in its boot loader and try again; if it refuses again, "
                                    "this image is not for this device");
        return advice;
    case AttemptCause::Lost:
        advice.fix = QStringLiteral("the device stays in its boot loader: check the cable (a short one, no "
                                    "unpowered hub) and try again");
        return advice;
    }

    switch (result.openFailure) {
    case OpenFailure::PermissionDenied:
        if (context.windows)
            break; // Windows says "access denied" for a port another program has open
        // Joining a group helps when the port has one that may read and write it and this process
        // lacks it. The test for root keeps the usermod command below from ever naming the root
        // group.
        if (!context.nodeGroup.isEmpty() && context.nodeGroup != QLatin1String("root")
            && !context.account.groupsNow.contains(context.nodeGroup)) {
            // The system lists the user in the group, but the running process does not have it:
            // groups are fixed at login, so after "usermod -aG dialout anna" the open session
            // still lacks dialout. Advising usermod again would change nothing; a new login does.
            if (context.account.groupsListed.contains(context.nodeGroup)) {
                advice.cause = QStringLiteral("permission denied: %1 is in the group '%2', which may open %3, "
                                              "but this login began before that")
                                       .arg(context.account.user, context.nodeGroup, node);
                advice.fix = QStringLiteral("log out and in again (or restart the computer), then try again");
            } else {
                advice.cause = QStringLiteral("permission denied: %1 is not in the group '%2', which may open %3")
                                       .arg(context.account.user.isEmpty() ? QStringLiteral("this user") : context.account.user,
                                            context.nodeGroup, node);
                // With no user name known, the command carries $USER, which the person's shell
                // fills in when it is pasted.
                advice.fix = QStringLiteral("sudo usermod -aG %1 %2, then log out and in again")
                                     .arg(context.nodeGroup,
                                          context.account.user.isEmpty() ? QStringLiteral("$USER") : context.account.user);
            }
        } else {
            advice.cause = QStringLiteral("permission denied: %1 may be opened by its owner only").arg(node);
            advice.fix = QStringLiteral("ask the computer's administrator for a udev rule that gives the port to a "
                                        "group you are in (GROUP=\"dialout\", MODE=\"0660\")");
        }
        return advice;
    case OpenFailure::Busy:
        // Leaves the switch for the shared part below, which names the holder if one was found.
        break;
    case OpenFailure::NoSuchPort:
        advice.cause = QStringLiteral("no such port: the device was unplugged or restarted, or the name is wrong");
        advice.fix = QStringLiteral("connect the device and try again (naviro2flash --list shows the ports there are)");
        return advice;
    case OpenFailure::TimedOut:
        advice.fix = QStringLiteral("a board is wired by USB: try its USB port");
        return advice;
    case OpenFailure::OutOfResources:
        advice.fix = QStringLiteral("close programs that are not needed, then try again");
        return advice;
    case OpenFailure::Other:
    case OpenFailure::None:
        return advice;
    }

    // Held by another program.
    if (!context.holders.isEmpty()) {
        // The cause names all holders, the fix speaks of the first, which is the one with the
        // lowest pid as holdersOf sorts them.
        advice.cause = QStringLiteral("busy: %1 has the port open").arg(context.holders.join(QStringLiteral(", ")));
        advice.fix = fixForHolder(context.holders.constFirst(), context);
    } else if (context.windows) {
        advice.cause = QStringLiteral("busy: another program has the port open");
        advice.fix = QStringLiteral("close the program that uses it (a terminal program, another updater, the "
                                    "device maker's tool), then try again");
    } else {
        // Reached on Linux when holdersOf found nobody, for instance because the holder runs as
        // another user and its descriptors cannot be read. That is why the suggested fuser command
        // needs sudo.
        advice.cause = QStringLiteral("busy: another program has the port open");
        advice.fix = QStringLiteral("close the program that uses it (sudo fuser -v %1 names it), then try again").arg(node);
    }
    return advice;
}

// Looks through each process folder for a descriptor link that leads to the node. A folder that
// cannot be read gives an empty list of links, so its process is passed over without an error.
QStringList holdersOf(const QString &node, const QString &procRoot)
{
    QStringList holders;
    // The links in /proc name the resolved file. For a node given as a link, say one in
    // /dev/serial/by-id, only the canonical path (/dev/ttyUSB0) can match; it is empty when the
    // node no longer exists, and then the name as given is compared alone.
    const QString canonicalNode = QFileInfo(node).canonicalFilePath();
    // Keyed by the number so that pids come out in numeric order; the folder list is sorted as
    // text, where "1000" stands before "200".
    QMap<qint64, QString> byPid;
    const QStringList entries = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        const QString fds = procRoot + QLatin1Char('/') + entry + QStringLiteral("/fd");
        // QDir::System is needed here: Qt counts device nodes and links with no existing target as
        // system entries, and without the flag the very links to a serial port would be left out.
        const QStringList links = QDir(fds).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
        for (const QString &link : links) {
            const QString target = QFile::symLinkTarget(fds + QLatin1Char('/') + link);
            if (target == node || (!canonicalNode.isEmpty() && target == canonicalNode)) {
                const QString name = QString::fromLocal8Bit(readSmall(procRoot + QLatin1Char('/') + entry + QStringLiteral("/comm")));
                byPid.insert(pid, QStringLiteral("%1 (pid %2)").arg(name.isEmpty() ? QStringLiteral("a program") : name).arg(pid));
                // One match is enough: a program with several descriptors on the port is listed
                // once.
                break;
            }
        }
    }
    for (const QString &holder : qAsConst(byPid))
        holders.append(holder);
    return holders;
}

QString driverOf(const QString &ttyName, const QString &sysRoot)
{
    // The driver entry is a link whose last path part is the driver's name: a target ending in
    // "drivers/ftdi_sio" gives "ftdi_sio". A tty without that link gives an empty string.
    const QString link = QFile::symLinkTarget(sysRoot + QStringLiteral("/class/tty/") + ttyName + QStringLiteral("/device/driver"));
    return link.isEmpty() ? QString() : QFileInfo(link).fileName();
}

int latencyTimerMs(const QString &ttyName, const QString &sysRoot)
{
    bool number = false;
    // A missing file reads as empty text, which toInt refuses just like text that is no number, so
    // both end as -1; "16" gives 16.
    const int ms = readSmall(sysRoot + QStringLiteral("/class/tty/") + ttyName + QStringLiteral("/device/latency_timer")).toInt(&number);
    return number ? ms : -1;
}

QString driverForUsbId(const QString &usbId)
{
    // Keys must be written in lower case, as the lookup lowers its argument. An id that is not
    // listed gives an empty string, which callers take as "not a known serial adapter", so a new
    // row also widens what strandedAdapters and adaptersWithProblems report.
    static const QHash<QString, QString> drivers {
        {QStringLiteral("0403:6001"), QStringLiteral("ftdi_sio")}, {QStringLiteral("0403:6010"), QStringLiteral("ftdi_sio")},
        {QStringLiteral("0403:6011"), QStringLiteral("ftdi_sio")}, {QStringLiteral("0403:6014"), QStringLiteral("ftdi_sio")},
        {QStringLiteral("0403:6015"), QStringLiteral("ftdi_sio")}, {QStringLiteral("10c4:ea60"), QStringLiteral("cp210x")},
        {QStringLiteral("10c4:ea70"), QStringLiteral("cp210x")},   {QStringLiteral("1a86:7523"), QStringLiteral("ch341")},
        {QStringLiteral("1a86:5523"), QStringLiteral("ch341")},    {QStringLiteral("067b:2303"), QStringLiteral("pl2303")},
        {QStringLiteral("067b:23a3"), QStringLiteral("pl2303")},
    };
    return drivers.value(usbId.toLower());
}

QList<StrandedAdapter> strandedAdapters(const QString &sysRoot)
{
    // Matches the names a tty leaves below a USB interface: "ttyUSB0", "ttyACM3" or the plain
    // class folder "tty". The anchors keep longer names such as "ttyUSB0x" out.
    static const QRegularExpression ttyName(QStringLiteral("^(tty(USB|ACM)\\d+|tty)$"));
    QList<StrandedAdapter> stranded;
    const QString devices = sysRoot + QStringLiteral("/bus/usb/devices");
    const QStringList entries = QDir(devices).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString &entry : entries) {
        // The entries are links into the device tree. The resolved folder is used from here on,
        // while entry keeps the short bus name ("1-1.4") that interface folders begin with and
        // that is shown as the place.
        const QString device = QFileInfo(devices + QLatin1Char('/') + entry).canonicalFilePath();
        if (device.isEmpty() || entry.contains(QLatin1Char(':')))
            continue; // an interface, not a device
        const QString vendor = QString::fromLatin1(readSmall(device + QStringLiteral("/idVendor")));
        const QString product = QString::fromLatin1(readSmall(device + QStringLiteral("/idProduct")));
        if (vendor.isEmpty() || product.isEmpty())
            continue;
        StrandedAdapter adapter;
        adapter.usbId = vendor.toLower() + QLatin1Char(':') + product.toLower();
        adapter.driver = driverForUsbId(adapter.usbId);
        bool hasTty = false;
        // The device's interfaces are its folders named "BUS-PORT:CONFIG.N".
        const QStringList interfaces = QDir(device).entryList({entry + QStringLiteral(":*")}, QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &usbInterface : interfaces) {
            const QString path = device + QLatin1Char('/') + usbInterface;
            // Interface class 02 with subclass 02 is USB's CDC ACM, a serial port by standard and
            // not by vendor id. The id table goes first, so this applies only to devices it does
            // not know.
            if (adapter.driver.isEmpty() && readSmall(path + QStringLiteral("/bInterfaceClass")) == "02"
                && readSmall(path + QStringLiteral("/bInterfaceSubClass")) == "02")
                adapter.driver = QStringLiteral("cdc_acm");
            QDirIterator walk(path, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            // A tty below one interface is enough for the device to count as working, and the
            // search stops there. The iterator does not follow links to folders, so sysfs links
            // back up the tree cannot lead it astray or round in circles.
            while (!hasTty && walk.hasNext()) {
                walk.next();
                hasTty = ttyName.match(walk.fileName()).hasMatch();
            }
        }
        // Without a driver the device is no recognised serial adapter, for example a mouse or a
        // hub; with a tty it has its port. Neither is stranded.
        if (adapter.driver.isEmpty() || hasTty)
            continue;
        adapter.product = QString::fromUtf8(readSmall(device + QStringLiteral("/product")));
        adapter.place = entry;
        stranded.append(adapter);
    }
    return stranded;
}

// Each text is the middle of adviseStranded's sentence, so it has to start with a verb: "the USB
// serial adapter 'X' (10c4:ea60) has no driver installed (Code 28), so it has no COM port".
QString windowsProblemText(int problem)
{
    switch (problem) {
    case 1: return QStringLiteral("is not configured (Code 1)");
    case 10: return QStringLiteral("cannot start (Code 10)");
    case 18: return QStringLiteral("needs its driver installed again (Code 18)");
    case 22: return QStringLiteral("is disabled (Code 22)");
    case 24: return QStringLiteral("is not present or has no driver (Code 24)");
    case 28: return QStringLiteral("has no driver installed (Code 28)");
    case 31: return QStringLiteral("has a driver that Windows could not load (Code 31)");
    case 39: return QStringLiteral("has a driver that is damaged or missing (Code 39)");
    case 43: return QStringLiteral("was stopped after it reported problems (Code 43)");
    case 52: return QStringLiteral("has a driver without a valid signature (Code 52)");
    default: return QStringLiteral("has a problem (Code %1)").arg(problem);
    }
}

// On Windows the problem code decides the advice, elsewhere brlttyRuns does; the parameter of the
// other system is not looked at.
Advice adviseStranded(const StrandedAdapter &adapter, bool brlttyRuns, bool windows)
{
    const QString name = adapter.product.isEmpty() ? QStringLiteral("a USB serial adapter")
                                                   : QStringLiteral("the USB serial adapter '%1'").arg(adapter.product);
    Advice advice;
    if (windows) {
        // The instance ID stands in when no USB id could be read from it. All three values are put
        // in by one arg call, so a "%2" inside a product name is not taken for a placeholder.
        advice.cause = QStringLiteral("%1 (%2) %3, so it has no COM port")
                               .arg(name, adapter.usbId.isEmpty() ? adapter.place : adapter.usbId,
                                    windowsProblemText(adapter.problem));
        // Code 22 means the device was disabled, which installing a driver would not undo.
        if (adapter.problem == 22)
            advice.fix = QStringLiteral("Device Manager: right-click the device, Enable device");
        else
            advice.fix = QStringLiteral("install its driver (from the adapter's maker: FTDI, Silicon Labs, WCH, "
                                        "Prolific; or Windows Update), then unplug it and plug it in again; "
                                        "Device Manager shows it under Other devices or Ports (COM & LPT)");
        return advice;
    }
    advice.cause = QStringLiteral("%1 (%2, USB %3) is connected but has no serial port").arg(name, adapter.usbId, adapter.place);
    // This goes before the driver advice because a service that takes the adapter leaves it
    // without a port even when the right driver is loaded.
    if (brlttyRuns)
        advice.fix = QStringLiteral("the braille display service (brltty) takes such adapters: sudo systemctl mask --now "
                                    "brltty-udev.service brltty.service (or, without a braille display: sudo apt remove "
                                    "brltty), then plug the device in again");
    else
        advice.fix = QStringLiteral("load its driver: sudo modprobe %1, then plug the device in again; if the "
                                    "module is missing, install the kernel's extra modules")
                             .arg(adapter.driver);
    return advice;
}

bool isSerialAdapterInstance(const QString &instanceId, QString *usbId)
{
    // USB's own "VID_0403&PID_6001"; FTDI's bus driver joins with "+".
    static const QRegularExpression ids(QStringLiteral("VID_([0-9A-F]{4})[&+]PID_([0-9A-F]{4})"),
                                        QRegularExpression::CaseInsensitiveOption);
    // "USB\VID_10C4&PID_EA60\0001" gives "10c4:ea60". The id is handed out before the decision, so
    // usbId is also set when the answer is false, and is emptied when the ID holds no such pair.
    const QRegularExpressionMatch match = ids.match(instanceId);
    const QString id = match.hasMatch() ? (match.captured(1) + QLatin1Char(':') + match.captured(2)).toLower() : QString();
    if (usbId)
        *usbId = id;
    // Devices on FTDI's own bus are serial adapters whatever their product id, so the table is not
    // asked. Those on the USB bus must be in it, as keyboards and disks share that prefix.
    if (instanceId.startsWith(QLatin1String("FTDIBUS\\"), Qt::CaseInsensitive))
        return true;
    return instanceId.startsWith(QLatin1String("USB\\"), Qt::CaseInsensitive) && !driverForUsbId(id).isEmpty();
}

QList<StrandedAdapter> adaptersWithProblems()
{
    QList<StrandedAdapter> found;
#ifdef Q_OS_WIN
    // Asks for present devices of all setup classes, since a device without a driver may not be in
    // the ports class. The returned set belongs to this function and must be destroyed after the
    // loop; skipping a device therefore uses continue, not return.
    const HDEVINFO set = ::SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return found;
    SP_DEVINFO_DATA info {};
    // Windows checks this size to know the structure's version; enumeration fails if it is not set
    // beforehand.
    info.cbSize = sizeof info;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
        if (!::SetupDiGetDeviceInstanceIdW(set, &info, id, DWORD(std::size(id) - 1), nullptr))
            continue;
        const QString instanceId = QString::fromWCharArray(id);
        ULONG status = 0;
        ULONG problem = 0;
        // The problem number has meaning only while DN_HAS_PROBLEM is set, so working devices are
        // dropped here, before their names are read.
        if (::CM_Get_DevNode_Status(&status, &problem, info.DevInst, 0) != CR_SUCCESS || !(status & DN_HAS_PROBLEM))
            continue;
        StrandedAdapter adapter;
        if (!isSerialAdapterInstance(instanceId, &adapter.usbId))
            continue;
        // The size is passed in bytes and one wide character short, so the zero-filled last
        // element still ends the text. The friendly name is tried first and the device description
        // only if that fails; if both fail, product stays empty and adviseStranded uses a general
        // name.
        wchar_t name[256] = {};
        if (::SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<BYTE *>(name),
                                                 sizeof name - sizeof(wchar_t), nullptr)
            || ::SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_DEVICEDESC, nullptr, reinterpret_cast<BYTE *>(name),
                                                    sizeof name - sizeof(wchar_t), nullptr))
            adapter.product = QString::fromWCharArray(name);
        adapter.place = instanceId;
        adapter.problem = int(problem);
        adapter.driver = driverForUsbId(adapter.usbId);
        found.append(adapter);
    }
    ::SetupDiDestroyDeviceInfoList(set);
#endif
    return found;
}

} // namespace Diagnosis
