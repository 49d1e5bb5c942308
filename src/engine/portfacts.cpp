#include "portfacts.h"

#include "nativename.h"

#include <QDir>
#include <QHash>
#include <QMutex>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPortInfo>

#include <atomic>
#include <iterator>

#ifdef Q_OS_UNIX
#include <climits>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#endif

#ifdef Q_OS_WIN
#include <qt_windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>
#endif

namespace PortLookup {

#ifdef Q_OS_LINUX
namespace {
std::atomic<int> folderReads {0};
} // namespace
#endif

namespace {

#ifdef Q_OS_LINUX
QString readSysfs(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.read(256)).trimmed();
}

} // namespace

// Every port's facts name its link in /dev/serial/by-id and by-path: with a
// hundred adapters each folder holds a hundred links, and reading it again
// for each port resolved every link of it for every port. It is read again
// only when it has changed (links come and go by entries of the folder,
// which change its change time).
QString linkTo(const QString &folder, const QString &location)
{
    struct Listing
    {
        dev_t device = 0;
        ino_t inode = 0;
        qint64 changedNs = -1;
        QHash<QString, QString> linkOf; // location -> its first link, by name
    };
    static QMutex mutex;
    static QHash<QString, Listing> listings;
    struct stat seen {};
    QMutexLocker lock(&mutex);
    if (::stat(QFile::encodeName(folder).constData(), &seen) != 0) {
        listings.remove(folder);
        return QString();
    }
    const qint64 changedNs = qint64(seen.st_ctim.tv_sec) * 1000000000 + seen.st_ctim.tv_nsec;
    Listing &listing = listings[folder];
    if (listing.device != seen.st_dev || listing.inode != seen.st_ino || listing.changedNs != changedNs) {
        listing = Listing();
        listing.device = seen.st_dev;
        listing.inode = seen.st_ino;
        listing.changedNs = changedNs;
        ++folderReads;
        const QDir dir(folder);
        const QStringList entries = dir.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString &entry : entries) {
            const QString link = dir.filePath(entry);
            const QString target = QFileInfo(link).canonicalFilePath();
            if (!target.isEmpty() && !listing.linkOf.contains(target))
                listing.linkOf.insert(target, link);
        }
        // A change within the clock's last tick may carry the same change
        // time as the listing: a listing that young is read again next time.
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        if (qint64(now.tv_sec) * 1000000000 + now.tv_nsec - changedNs < 50 * 1000000)
            listing.changedNs = -1;
    }
    return listing.linkOf.value(location);
}

int linkFolderReads()
{
    return folderReads;
}

namespace {

// The USB device a tty hangs off: the nearest parent in sysfs that carries
// the vendor and product identifiers.
void describeUsb(const QString &location, PortFacts *facts)
{
    const QString node = QFileInfo(location).fileName();
    QString device = QFileInfo(QStringLiteral("/sys/class/tty/%1/device").arg(node)).canonicalFilePath();
    for (int depth = 0; !device.isEmpty() && depth < 6; ++depth) {
        const QString vendor = readSysfs(device + QStringLiteral("/idVendor"));
        const QString product = readSysfs(device + QStringLiteral("/idProduct"));
        if (!vendor.isEmpty() && !product.isEmpty()) {
            facts->usbId = vendor.toLower() + QLatin1Char(':') + product.toLower();
            facts->serialNumber = readSysfs(device + QStringLiteral("/serial"));
            return;
        }
        const int slash = device.lastIndexOf(QLatin1Char('/'));
        device = slash > 0 ? device.left(slash) : QString();
    }
}
#endif

} // namespace

#ifdef Q_OS_UNIX
namespace {

// The node a path leads to, links resolved; empty if it leads nowhere.
QString resolved(const QString &path)
{
    char buffer[PATH_MAX];
    if (!::realpath(NativeName::encode(path).constData(), buffer))
        return QString();
    return NativeName::decode(QByteArray(buffer));
}

} // namespace
#endif

QString windowsPortKey(const QString &name)
{
    QString key = name;
    // "\\.\COM3" (the form --list prints), "\\?\COM3" (the long-path
    // form, which reaches the same device), "COM3:" (the DOS device form).
    for (const char *prefix : {"\\\\.\\", "//./", "\\\\?\\", "//?/"}) {
        if (key.startsWith(QLatin1String(prefix))) {
            key.remove(0, 4);
            break;
        }
    }
    if (key.endsWith(QLatin1Char(':')))
        key.chop(1);
    return key.toUpper();
}

bool isLocationPath(const QString &text)
{
    // Segments such as PCIROOT(0), PCI(1400), ACPI(_SB_), USBROOT(0),
    // USB(2), USBMI(0), joined by '#'.
    static const QRegularExpression form(QStringLiteral("^[A-Z]+\\([0-9A-Z_]*\\)(#[A-Z]+\\([0-9A-Z_]*\\))+$"),
                                         QRegularExpression::CaseInsensitiveOption);
    return form.match(text.trimmed()).hasMatch();
}

PortFacts describeAmong(const QString &port, const QList<PortFacts> &reported)
{
    const QString key = windowsPortKey(port);
    const bool place = isLocationPath(port);
    PortFacts facts;
    for (const PortFacts &candidate : reported) {
        if (place ? candidate.byPath.compare(port.trimmed(), Qt::CaseInsensitive) == 0
                  : windowsPortKey(candidate.port) == key || windowsPortKey(candidate.location) == key) {
            facts = candidate;
            break;
        }
    }
    facts.port = port;
    return facts;
}

QString normalName(const QString &port)
{
#ifdef Q_OS_WIN
    return windowsPortKey(port);
#else
    return port;
#endif
}

QString nodePath(const QString &port)
{
#ifdef Q_OS_WIN
    return port;
#else
    return port.contains(QLatin1Char('/')) ? port : QStringLiteral("/dev/") + port;
#endif
}

QString openName(const QString &port)
{
#ifdef Q_OS_UNIX
    // Resolved here, byte for byte and relative to the current folder: Qt
    // Serial Port would put a relative name under /dev and re-encode one that
    // is not UTF-8, and either way open a port nobody named.
    const QString canonical = resolved(nodePath(port));
    if (canonical.isEmpty() || QFile::encodeName(canonical) != NativeName::encode(canonical))
        return QString();
    return canonical;
#else
    // Every spelling of a port as the one Qt Serial Port opens ("COM3:" or
    // "\\?\COM3" given to it as they are would name no device).
    return windowsPortKey(port);
#endif
}

PortFacts describe(const QString &port)
{
    PortFacts facts;
    facts.port = port;
#ifdef Q_OS_LINUX
    facts.location = resolved(nodePath(port));
    if (facts.location.isEmpty())
        return facts;
    describeUsb(facts.location, &facts);
    facts.byId = linkTo(QStringLiteral("/dev/serial/by-id"), facts.location);
    facts.byPath = linkTo(QStringLiteral("/dev/serial/by-path"), facts.location);
    if (facts.byPath.isEmpty())
        facts.byPath = facts.byId;
#else
    // QSerialPortInfo(name) would match the name exactly: "com3" or
    // "\\.\COM3" would find nothing.
    QList<PortFacts> reported;
    const QList<ListedPort> ports = systemPorts();
    for (const ListedPort &listed : ports) {
        PortFacts one;
        one.port = listed.name;
        one.location = listed.location;
        one.usbId = listed.usbId;
        one.serialNumber = listed.serialNumber;
        one.byPath = listed.place;
        reported.append(one);
    }
    facts = describeAmong(port, reported);
#endif
    return facts;
}

QString portKindName(PortKind kind)
{
    switch (kind) {
    case PortKind::Usb: return QStringLiteral("usb");
    case PortKind::Builtin: return QStringLiteral("built-in");
    case PortKind::Bluetooth: return QStringLiteral("bluetooth");
    case PortKind::Virtual: return QStringLiteral("virtual");
    case PortKind::Unknown: break;
    }
    return QStringLiteral("unknown");
}

PortKind kindFromSysfs(const QString &name, const QString &sysRoot)
{
    if (name.startsWith(QLatin1String("rfcomm")))
        return PortKind::Bluetooth;
    const QString entry = sysRoot + QStringLiteral("/class/tty/") + name;
    const QString self = QFileInfo(entry).canonicalFilePath();
    const QString device = QFileInfo(entry + QStringLiteral("/device")).canonicalFilePath();
    // A bound rfcomm tty sits under its controller's hci device.
    if (self.contains(QLatin1String("/bluetooth/")) || device.contains(QLatin1String("/bluetooth/")))
        return PortKind::Bluetooth;
    if (self.isEmpty())
        return PortKind::Unknown;
    if (device.isEmpty())
        return PortKind::Virtual;
    const QString bus = QFileInfo(QFileInfo(device + QStringLiteral("/subsystem")).canonicalFilePath()).fileName();
    if (bus == QLatin1String("bluetooth"))
        return PortKind::Bluetooth;
    if (bus.startsWith(QLatin1String("usb")))
        return PortKind::Usb;
    if (bus == QLatin1String("pnp") || bus == QLatin1String("platform") || bus == QLatin1String("pci")
        || bus == QLatin1String("amba") || bus == QLatin1String("serial-base"))
        return PortKind::Builtin;
    return PortKind::Unknown;
}

PortKind kindFromInstanceId(const QString &instanceId)
{
    const QString bus = instanceId.section(QLatin1Char('\\'), 0, 0).toUpper();
    if (bus.startsWith(QLatin1String("BTH")))
        return PortKind::Bluetooth;
    if (bus == QLatin1String("USB") || bus == QLatin1String("FTDIBUS") || bus == QLatin1String("SILABSER")
        || bus == QLatin1String("USBSER"))
        return PortKind::Usb;
    if (bus == QLatin1String("ACPI") || bus == QLatin1String("PCI") || bus == QLatin1String("ROOT"))
        return bus == QLatin1String("ROOT") ? PortKind::Virtual : PortKind::Builtin;
    return PortKind::Unknown;
}

namespace {

#ifdef Q_OS_WIN
// The first of a device node's location paths, or empty.
QString locationPathOf(DEVINST node)
{
    wchar_t paths[1024] = {};
    ULONG size = sizeof paths - 2 * sizeof(wchar_t);
    ULONG type = 0;
    if (::CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_LOCATION_PATHS, &type, paths, &size, 0) != CR_SUCCESS
        || type != REG_MULTI_SZ)
        return QString();
    return QString::fromWCharArray(paths); // up to the first NUL: the first path
}

// Where a port's device is plugged in: its own location path or, for a
// driver's child device (FTDIBUS\..., a modem's), its parent's: the USB
// device in the socket.
QString placeOf(DEVINST node)
{
    const QString own = locationPathOf(node);
    if (!own.isEmpty())
        return own;
    DEVINST parent = 0;
    return ::CM_Get_Parent(&parent, node, 0) == CR_SUCCESS ? locationPathOf(parent) : QString();
}

// Calls `each` with every present port's key, its device's instance ID,
// its device's parameters key (which drivers keep their settings in) and
// its device node.
template<typename Each>
void forEachPortDevice(Each each)
{
    // The "Ports (COM & LPT)" device class.
    static const GUID portsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    const HDEVINFO set = ::SetupDiGetClassDevsW(&portsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA info {};
    info.cbSize = sizeof info;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        wchar_t id[512] = {};
        if (!::SetupDiGetDeviceInstanceIdW(set, &info, id, DWORD(std::size(id) - 1), nullptr))
            continue;
        const HKEY key = ::SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        wchar_t name[64] = {};
        DWORD size = sizeof name - sizeof(wchar_t);
        DWORD type = 0;
        if (::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(name), &size) == ERROR_SUCCESS
            && type == REG_SZ)
            each(windowsPortKey(QString::fromWCharArray(name)), QString::fromWCharArray(id), key, info.DevInst);
        ::RegCloseKey(key);
    }
    ::SetupDiDestroyDeviceInfoList(set);
}

// Each present port's device instance ID and place, by the port's key:
// Qt Serial Port tells neither.
struct PortDevice
{
    QString instanceId;
    QString place;
};
QHash<QString, PortDevice> devicesByPort()
{
    QHash<QString, PortDevice> devices;
    forEachPortDevice([&devices](const QString &port, const QString &id, HKEY, DEVINST node) {
        devices.insert(port, PortDevice {id, placeOf(node)});
    });
    return devices;
}
#endif

} // namespace

QList<ListedPort> systemPorts()
{
    QList<ListedPort> listed;
    const auto infos = QSerialPortInfo::availablePorts();
#ifdef Q_OS_WIN
    const QHash<QString, PortDevice> devices = devicesByPort();
#endif
    for (const QSerialPortInfo &info : infos) {
        ListedPort port;
        port.name = info.portName();
        port.location = info.systemLocation();
        port.description = info.description();
        port.manufacturer = info.manufacturer();
        port.usbId = usbIdOf(info);
        port.serialNumber = info.serialNumber();
#ifdef Q_OS_LINUX
        port.kind = kindFromSysfs(port.name, QStringLiteral("/sys"));
#elif defined(Q_OS_WIN)
        const PortDevice device = devices.value(windowsPortKey(port.name));
        port.kind = kindFromInstanceId(device.instanceId);
        port.place = device.place;
#endif
        if (port.kind == PortKind::Unknown && info.hasVendorIdentifier())
            port.kind = PortKind::Usb;
        listed.append(port);
    }
    return listed;
}

int latencyTimerMs(const QString &port)
{
    int ms = -1;
#ifdef Q_OS_WIN
    const QString key = windowsPortKey(port);
    forEachPortDevice([&](const QString &name, const QString &, HKEY parameters, DEVINST) {
        DWORD value = 0;
        DWORD size = sizeof value;
        DWORD type = 0;
        if (name == key
            && ::RegQueryValueExW(parameters, L"LatencyTimer", nullptr, &type, reinterpret_cast<BYTE *>(&value), &size)
                    == ERROR_SUCCESS
            && type == REG_DWORD)
            ms = int(value);
    });
#else
    Q_UNUSED(port)
#endif
    return ms;
}

QString latencyTimerWarning(const QString &port, int ms)
{
    if (ms <= 2)
        return QString();
    return QStringLiteral("%1's adapter holds each answer for up to %2 ms (its latency timer), which slows every "
                          "update; set it to 1 ms: Device Manager, Ports (COM & LPT), %1, Properties, Port Settings, "
                          "Advanced, Latency Timer (msec); then unplug the adapter and plug it in again")
            .arg(port)
            .arg(ms);
}

QString usbIdOf(const QSerialPortInfo &info)
{
    if (!info.hasVendorIdentifier() || !info.hasProductIdentifier())
        return QString();
    return QStringLiteral("%1:%2")
            .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
            .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
}

} // namespace PortLookup
