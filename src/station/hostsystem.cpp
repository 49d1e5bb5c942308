// The system a station runs on, each platform's: its clock since boot,
// what sits at a slot's path, its port list, and (Windows) word of changes.

#include "stationsystem.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QObject>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#ifdef Q_OS_WIN
#include <QWinEventNotifier>
#include <qt_windows.h>
#endif

namespace {

// The system's own port list (the one lister, with kinds), by name and node.
QList<StationSystem::ReportedPort> systemPortList()
{
    QList<StationSystem::ReportedPort> reported;
    for (const PortLookup::ListedPort &listed : PortLookup::systemPorts())
        reported.append({listed.name, listed.location, listed.kind, listed.usbId, listed.serialNumber, listed.place});
    return reported;
}

class HostSystem : public StationSystem
{
public:
    HostSystem(PortSource ports, QString sysRoot) : ports(std::move(ports)), sysRoot(std::move(sysRoot)) {}
    // Since the machine started: the station's memory of its slots outlives
    // the process, and its times must still mean something to the next one.
    qint64 nowMs() const override
    {
        QElapsedTimer sinceBoot;
        sinceBoot.start();
        return sinceBoot.msecsSinceReference();
    }
    SlotObservation observe(const QString &path) const override
    {
#ifdef Q_OS_UNIX
        // A slot whose node and link are the ones of the last look is the
        // same board: its facts are not read again (an idle station looks
        // every 2 s, and each full look follows every link and reads sysfs).
        const QByteArray key = identityKey(path);
        if (key.isEmpty()) {
            observed.remove(path);
            return SlotObservation();
        }
        const auto known = observed.constFind(path);
        if (known != observed.cend() && known->first == key)
            return known->second;
#endif
        SlotObservation seen;
        const PortFacts facts = describe(path);
        seen.present = !facts.location.isEmpty();
        seen.device.node = facts.location;
        seen.device.serialNumber = facts.serialNumber;
        seen.device.usbId = facts.usbId;
#ifdef Q_OS_UNIX
        if (seen.present)
            identify(path, &seen);
        if (seen.present)
            observed.insert(path, {key, seen});
        else
            observed.remove(path);
#endif
        return seen;
    }
#ifdef Q_OS_WIN
    // A COM port's node is the port the system reports under that name (or
    // at that place).
    QString nodeOf(const QString &path) const override { return describe(path).location; }
    // Windows keeps its serial ports' names in the registry key SERIALCOMM
    // under HARDWARE\DEVICEMAP, a value per port that comes and goes with
    // its device: a change there is a port that came or went. DEVICEMAP is
    // watched, since SERIALCOMM itself is gone while no port is there.
    bool notifyPortChanges(std::function<void()> changed) override
    {
        if (portsChanged)
            return true;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP", 0, KEY_NOTIFY, &deviceMap) != ERROR_SUCCESS)
            return false;
        changeEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!changeEvent || !armNotification()) {
            closeNotification();
            return false;
        }
        portsChanged = std::move(changed);
        notifier = std::make_unique<QWinEventNotifier>(changeEvent);
        QObject::connect(notifier.get(), &QWinEventNotifier::activated, &turn, [this] {
            // Asked again before the list is read, so that no change
            // between the two goes unheard.
            if (!armNotification())
                notifier->setEnabled(false);
            snapshotValid = false;
            portsChanged();
        });
        return true;
    }
    ~HostSystem() override { closeNotification(); }
    QString placeOf(const QString &port) const override
    {
        const QString key = PortLookup::windowsPortKey(port);
        for (const ReportedPort &listedPort : listed())
            if (PortLookup::windowsPortKey(listedPort.location) == key || PortLookup::windowsPortKey(listedPort.name) == key)
                return listedPort.place;
        return QString();
    }
#else
    QString nodeOf(const QString &path) const override
    {
        // As observe(): the same node at the same link is not followed again.
        const QByteArray key = identityKey(path);
        if (key.isEmpty()) {
            nodes.remove(path);
            return QString();
        }
        const auto known = nodes.constFind(path);
        if (known != nodes.cend() && known->first == key)
            return known->second;
        const QString canonical = QFileInfo(path).canonicalFilePath();
        nodes.insert(path, {key, canonical});
        return canonical;
    }
#endif
    QSet<QString> reportedPorts() const override
    {
        // A radio link is no board in a slot: its open would page its peer.
        // On Linux sysfs (under the root given) tells it port by port;
        // elsewhere the list's own kinds.
        QSet<QString> locations;
        for (const ReportedPort &port : listed()) {
#ifdef Q_OS_LINUX
            const PortLookup::PortKind kind = PortLookup::kindFromSysfs(port.name, sysRoot);
#else
            const PortLookup::PortKind kind = port.kind;
#endif
            if (kind != PortLookup::PortKind::Bluetooth)
                locations.insert(port.location);
        }
        return locations;
    }
    Timers &timers() override { return Timers::system(); }
#ifdef Q_OS_WIN
    // Windows has no folder of port nodes: its port list is looked at instead.
    bool watchesFolders() const override { return false; }
#else
    bool watchesFolders() const override { return true; }
#endif

private:
    // The system's list, asked once for everything one look asks (every
    // slot's observation and node, the new ports): a snapshot that lasts
    // until the event loop turns. On Windows, where each port's facts come
    // from the list, that is one enumeration per look for all slots.
    const QList<ReportedPort> &listed() const
    {
        if (!snapshotValid) {
            snapshot = ports();
            snapshotValid = true;
            QTimer::singleShot(0, &turn, [this] { snapshotValid = false; });
        }
        return snapshot;
    }
    PortFacts describe(const QString &path) const
    {
#ifdef Q_OS_WIN
        QList<PortFacts> reported;
        for (const ReportedPort &port : listed()) {
            PortFacts facts;
            facts.port = port.name;
            facts.location = port.location;
            facts.usbId = port.usbId;
            facts.serialNumber = port.serialNumber;
            facts.byPath = port.place;
            reported.append(facts);
        }
        return PortLookup::describeAmong(path, reported);
#else
        // Linux tells a node's facts by itself (sysfs), without the list.
        return PortLookup::describe(path);
#endif
    }
#ifdef Q_OS_UNIX
    // What tells one node at a path from another: the node (device, inode,
    // change time) and the link to it (inode, change time).
    // Empty when nothing is at the path.
    static QByteArray identityKey(const QString &path)
    {
        const QByteArray name = QFile::encodeName(path);
        struct stat node {};
        struct stat link {};
        if (::stat(name.constData(), &node) != 0 || ::lstat(name.constData(), &link) != 0)
            return QByteArray();
        return QByteArray::number(qulonglong(node.st_rdev)) + ':' + QByteArray::number(qulonglong(node.st_ino)) + ':'
                + QByteArray::number(qlonglong(node.st_ctim.tv_sec)) + '.' + QByteArray::number(qlonglong(node.st_ctim.tv_nsec))
                + '/' + QByteArray::number(qulonglong(link.st_ino)) + ':' + QByteArray::number(qlonglong(link.st_ctim.tv_sec))
                + '.' + QByteArray::number(qlonglong(link.st_ctim.tv_nsec));
    }
    // The node's and the link's identity, and when the later of the two
    // came to be (their change time), on this clock.
    void identify(const QString &path, SlotObservation *seen) const
    {
        const QByteArray name = QFile::encodeName(path);
        struct stat node {};
        struct stat link {};
        if (::stat(name.constData(), &node) != 0 || ::lstat(name.constData(), &link) != 0)
            return;
        seen->device.nodeId = QStringLiteral("%1:%2").arg(qulonglong(node.st_rdev)).arg(qulonglong(node.st_ino));
        qint64 changedMs = qint64(node.st_ctim.tv_sec) * 1000 + node.st_ctim.tv_nsec / 1000000;
        if (S_ISLNK(link.st_mode)) {
            // A link made anew (the board plugged in again, a swap between
            // two looks) may get the inode of the one before: its making
            // time tells them apart. The node's own change time would not
            // do: udev changes its mode and group after it appears.
            seen->device.nodeId += QStringLiteral(" via %1@%2.%3")
                                           .arg(qulonglong(link.st_ino))
                                           .arg(qlonglong(link.st_ctim.tv_sec))
                                           .arg(qlonglong(link.st_ctim.tv_nsec), 9, 10, QLatin1Char('0'));
            changedMs = qMax(changedMs, qint64(link.st_ctim.tv_sec) * 1000 + link.st_ctim.tv_nsec / 1000000);
        }
        const qint64 ago = QDateTime::currentMSecsSinceEpoch() - changedMs;
        seen->sinceMs = nowMs() - qMax<qint64>(0, ago);
    }
#endif
#ifdef Q_OS_WIN
    bool armNotification()
    {
        return ::RegNotifyChangeKeyValue(deviceMap, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changeEvent, TRUE)
                == ERROR_SUCCESS;
    }
    void closeNotification()
    {
        notifier.reset();
        if (changeEvent)
            ::CloseHandle(changeEvent);
        if (deviceMap)
            ::RegCloseKey(deviceMap);
        changeEvent = nullptr;
        deviceMap = nullptr;
    }
    HKEY deviceMap = nullptr;
    HANDLE changeEvent = nullptr;
    std::unique_ptr<QWinEventNotifier> notifier;
    std::function<void()> portsChanged;
#endif
    PortSource ports;
    QString sysRoot;
    mutable QList<ReportedPort> snapshot;
    mutable QHash<QString, QPair<QByteArray, SlotObservation>> observed; // by slot path: its identity, what was seen
    mutable QHash<QString, QPair<QByteArray, QString>> nodes;            // by slot path: its identity, its node
    mutable bool snapshotValid = false;
    QObject turn; // ends the snapshot's turn, and goes with the system
};

} // namespace

StationSystem &StationSystem::host()
{
    static HostSystem system(systemPortList, QStringLiteral("/sys"));
    return system;
}

std::unique_ptr<StationSystem> StationSystem::hostWith(PortSource ports, const QString &sysRoot)
{
    return std::make_unique<HostSystem>(std::move(ports), sysRoot);
}
