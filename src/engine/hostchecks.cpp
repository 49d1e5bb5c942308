/*
 * Looks in /proc, udev's database and /sys for things on the machine that can disturb a serial
 * port: ModemManager probing it, or a USB controller with too many devices. modemManagerWarning
 * ties the smaller checks together, from the node to its device number, from there to udev's
 * record, and then to the running processes. crowdedControllers stands apart and works on the USB
 * tree alone. A file that cannot be read counts as "not found", not as an error.
 */
#include "hostchecks.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace HostChecks {

// Compares the whole name with each process's comm. Linux cuts comm to 15 bytes, so a longer name
// would never match.
bool processRuns(const QString &name, const Roots &roots)
{
    const QByteArray wanted = name.toLocal8Bit();
    const QStringList entries = QDir(roots.proc).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (entry.isEmpty() || !entry.at(0).isDigit())
            continue;
        // A process may end between the listing and this open; the open then fails and the search
        // goes on.
        QFile comm(roots.proc + QLatin1Char('/') + entry + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == wanted)
            return true;
    }
    return false;
}

bool modemManagerRuns(const Roots &roots)
{
    return processRuns(QStringLiteral("ModemManager"), roots);
}

// udev keeps a character device's record in a file named "c" plus its number, "c188:0" for 188:0.
// The first line with the property decides: "E:ID_MM_DEVICE_IGNORE=1" gives true, a value of "0"
// false. No file also means false, so the port counts as one ModemManager may touch.
bool ignoredByModemManager(const QString &deviceNumber, const Roots &roots)
{
    QFile data(roots.udevData + QStringLiteral("/c") + deviceNumber);
    if (!data.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = data.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QByteArray value = line.trimmed();
        if (value.startsWith("E:ID_MM_DEVICE_IGNORE=")) {
            const QByteArray flag = value.mid(int(qstrlen("E:ID_MM_DEVICE_IGNORE=")));
            return flag == "1" || flag == "true" || flag == "yes";
        }
    }
    return false;
}

QString deviceNumberOf(const QString &node)
{
#ifdef Q_OS_UNIX
    struct stat status {};
    if (::stat(QFile::encodeName(node).constData(), &status) != 0 || !S_ISCHR(status.st_mode))
        return QString();
    // st_rdev is the number of the device the node stands for; st_dev would be that of the file
    // system holding the node.
    return QStringLiteral("%1:%2").arg(major(status.st_rdev)).arg(minor(status.st_rdev));
#else
    Q_UNUSED(node)
    return QString();
#endif
}

QString modemManagerWarning(const PortFacts &facts, const Roots &roots)
{
    if (facts.usbId.isEmpty() || facts.location.isEmpty())
        return QString();
    const QString number = deviceNumberOf(facts.location);
    // The checks are ordered by cost: the walk through all processes comes last and is skipped for
    // a port that has no device number or is already ignored.
    if (number.isEmpty() || ignoredByModemManager(number, roots) || !modemManagerRuns(roots))
        return QString();
    // Splits "0403:6001" into "0403" and "6001", as the udev rule matches the two attributes
    // separately.
    const QString vendor = facts.usbId.section(QLatin1Char(':'), 0, 0);
    const QString product = facts.usbId.section(QLatin1Char(':'), 1, 1);
    return QStringLiteral("ModemManager runs and may send modem commands to %1 (%2) while it is updated; keep it off "
                          "with a udev rule, for example in /etc/udev/rules.d/70-naviro2.rules: "
                          "ATTRS{idVendor}==\"%3\", ATTRS{idProduct}==\"%4\", ENV{ID_MM_DEVICE_IGNORE}=\"1\" "
                          "(then: udevadm control --reload; udevadm trigger)")
            .arg(facts.port, facts.location, vendor, product);
}

QStringList crowdedControllers(const QStringList &ttyNames, const Roots &roots, int limit)
{
    // A root hub's folder is "usbN"; the folder above it is its controller.
    static const QRegularExpression rootHub(QStringLiteral("^usb\\d+$"));
    QMap<QString, QString> hubOfController; // controller's path -> its root hub's folder
    for (const QString &name : ttyNames) {
        // Starts at the tty's device and climbs towards the root: from
        // ".../0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0" it stops at "usb1" and files it under
        // "0000:00:14.0". A tty that is not on USB reaches "/" and adds nothing, and ttys under
        // the same root hub share one entry.
        QString path = QFileInfo(roots.sys + QStringLiteral("/class/tty/") + name + QStringLiteral("/device")).canonicalFilePath();
        while (!path.isEmpty() && path != QLatin1String("/")) {
            const QFileInfo here(path);
            if (rootHub.match(here.fileName()).hasMatch()) {
                hubOfController.insert(here.path(), path);
                break;
            }
            path = here.path();
        }
    }
    QStringList warnings;
    for (auto it = hubOfController.cbegin(); it != hubOfController.cend(); ++it) {
        // Every USB device under the root hub (hubs included), each once:
        // a device's folder is the one that holds its idVendor.
        QSet<QString> devices;
        QDirIterator walk(it.value(), {QStringLiteral("idVendor")}, QDir::Files, QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            const QString device = QFileInfo(walk.next()).path();
            // The root hub has an idVendor of its own but is left out of the count.
            if (device != it.value())
                devices.insert(QFileInfo(device).fileName());
        }
        // Exactly the limit is still fine: with 32, the warning starts at 33 devices.
        if (devices.size() > limit)
            warnings.append(QStringLiteral("%1 USB devices (hubs included) are behind the USB host controller %2; many "
                                           "controllers take at most %3, and a board plugged in beyond that is refused "
                                           "with nothing said: spread the hubs over more controllers")
                                    .arg(devices.size())
                                    .arg(QFileInfo(it.key()).fileName())
                                    .arg(limit));
    }
    return warnings;
}

} // namespace HostChecks
