#include "portfacts.h"

#include "nativename.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>

#ifdef Q_OS_UNIX
#include <climits>
#include <cstdlib>
#endif

namespace PortLookup {

namespace {

#ifdef Q_OS_LINUX
QString readSysfs(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.read(256)).trimmed();
}

// The first link in `folder` that leads to `location`.
QString linkTo(const QString &folder, const QString &location)
{
    const QDir dir(folder);
    const QStringList entries = dir.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &entry : entries) {
        const QString link = dir.filePath(entry);
        if (QFileInfo(link).canonicalFilePath() == location)
            return link;
    }
    return QString();
}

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
    if (key.startsWith(QLatin1String("\\\\.\\")) || key.startsWith(QLatin1String("//./")))
        key.remove(0, 4);
    return key.toUpper();
}

PortFacts describeAmong(const QString &port, const QList<PortFacts> &reported)
{
    const QString key = windowsPortKey(port);
    PortFacts facts;
    for (const PortFacts &candidate : reported) {
        if (windowsPortKey(candidate.port) == key || windowsPortKey(candidate.location) == key) {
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
    return port;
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
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        PortFacts one;
        one.port = info.portName();
        one.location = info.systemLocation();
        one.usbId = usbIdOf(info);
        one.serialNumber = info.serialNumber();
        reported.append(one);
    }
    facts = describeAmong(port, reported);
#endif
    return facts;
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
