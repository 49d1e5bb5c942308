#include "lineopener.h"

#include "portfacts.h"

#include <QFile>
#include <QVarLengthArray>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#ifdef Q_OS_LINUX
#include <linux/serial.h>
#endif
#include <termios.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace {

#ifdef Q_OS_UNIX
// The UUCP lock file of a port that belongs to a live process other than
// this one, in the binary (a 4-byte pid) or the ASCII ("%10d\n") form, in
// the folders where programs put them; empty when there is none. Qt Serial
// Port reads only its own form and deletes the others as stale.
QString liveLockFileHolder(const QString &node)
{
    QString name = node.startsWith(QLatin1String("/dev/")) ? node.mid(5) : node;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    static const char *const folders[] = {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp",
                                           "/tmp", "/var/tmp", "/var/lock/lockdev", "/run/lock"};
    for (const char *folder : folders) {
        QFile lock(QString::fromLatin1(folder) + QStringLiteral("/LCK..") + name);
        if (!lock.open(QIODevice::ReadOnly))
            continue;
        const QByteArray content = lock.read(128);
        qint64 pid = 0;
        if (content.size() == int(sizeof(int))) {
            int binary = 0;
            std::memcpy(&binary, content.constData(), sizeof binary);
            pid = binary;
        } else {
            pid = content.split('\n').value(0).trimmed().toLongLong();
        }
        if (pid <= 0 || pid == qint64(::getpid()))
            continue;
        if (::kill(pid_t(pid), 0) == 0 || errno == EPERM)
            return QStringLiteral("locked by process %1 (%2)").arg(pid).arg(lock.fileName());
    }
    return QString();
}

// Said as Qt Serial Port would have said it.
QSerialPort::SerialPortError qtErrorOf(OpenFailure failure)
{
    switch (failure) {
    case OpenFailure::NoSuchPort: return QSerialPort::DeviceNotFoundError;
    case OpenFailure::Other: return QSerialPort::OpenError;
    default: return QSerialPort::PermissionError;
    }
}

// Qt Serial Port's lock file keeps out only programs that use the same kind
// of lock, and root opens a port held in the kernel's exclusive mode as if it
// were free (Qt then clears that mode when it closes). So before the port is
// opened, the node is asked directly: another holder's exclusive mode or
// flock() makes it busy; otherwise the attempt takes the flock itself and
// keeps it until the line is let go. This open is the one a driver may block
// in (an rfcomm node connects to its peer here); Qt's open that follows
// finds the port open already.
void claimNode(ReachedPort &reached)
{
    const QByteArray node = QFile::encodeName(reached.node);
    int fd = -1;
    do {
        fd = ::open(node.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        reached.reason = QString::fromLocal8Bit(std::strerror(error));
        switch (error) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            reached.failure = OpenFailure::NoSuchPort;
            break;
        case EBUSY:
            reached.failure = OpenFailure::Busy;
            break;
        case EACCES:
        case EPERM:
            reached.failure = OpenFailure::PermissionDenied;
            break;
        case EMFILE:
        case ENFILE:
        case ENOMEM:
            reached.failure = OpenFailure::OutOfResources;
            break;
        default:
            reached.failure = OpenFailure::Other;
            break;
        }
        reached.error = qtErrorOf(reached.failure);
        return;
    }
    QString busy = liveLockFileHolder(reached.node);
    int exclusive = 0;
#ifdef TIOCGEXCL
    if (busy.isEmpty() && ::ioctl(fd, TIOCGEXCL, &exclusive) != 0)
        exclusive = 0;
#endif
    if (busy.isEmpty() && (exclusive || ::flock(fd, LOCK_EX | LOCK_NB) != 0))
        busy = QStringLiteral("held by another program");
    if (!busy.isEmpty()) {
        ::close(fd);
        reached.failure = OpenFailure::Busy;
        reached.error = qtErrorOf(reached.failure);
        reached.reason = busy;
        return;
    }
    reached.hold = std::shared_ptr<void>(nullptr, [fd](void *) { ::close(fd); });
    reached.claimed = fd;
}

// Whether `count` more descriptors could be opened now.
bool descriptorsToSpare(int count)
{
    QVarLengthArray<int, 8> opened;
    bool spare = true;
    for (int i = 0; i < count && spare; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        spare = fd >= 0;
        if (spare)
            opened.append(fd);
    }
    for (const int fd : opened)
        ::close(fd);
    return spare;
}
#endif

#ifdef Q_OS_WIN
// Windows gives a COM port to one handle at a time, so the port cannot be
// held from here for Qt's open: it is opened and closed again, which is
// where a driver that blocks (a Bluetooth link paging its peer) shows it.
// What the probe meets otherwise is left for Qt's open to say in its words.
void probePort(ReachedPort &reached)
{
    QString location = reached.node;
    if (!location.startsWith(QLatin1String("\\\\.\\")) && !location.startsWith(QLatin1String("//./")))
        location.prepend(QLatin1String("\\\\.\\"));
    const HANDLE handle = ::CreateFileW(reinterpret_cast<const wchar_t *>(location.utf16()), GENERIC_READ | GENERIC_WRITE,
                                        0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle != INVALID_HANDLE_VALUE)
        ::CloseHandle(handle);
}
#endif

OpenFailure classifyOpenFailure(QSerialPort::SerialPortError error, const QString &path)
{
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return OpenFailure::NoSuchPort;
    case QSerialPort::PermissionError: {
#ifdef Q_OS_WIN
        // Windows denies access to a COM port that another program has open.
        Q_UNUSED(path)
        return OpenFailure::Busy;
#else
        // Qt says PermissionError for a port another program holds as well
        // (its lock file, or the kernel's exclusive mode): which one it is,
        // the file's own permissions tell.
        const QFileInfo file(PortLookup::nodePath(path));
        if (!file.exists())
            return OpenFailure::NoSuchPort;
        return file.isReadable() && file.isWritable() ? OpenFailure::Busy : OpenFailure::PermissionDenied;
#endif
    }
    default:
        return OpenFailure::Other;
    }
}

ReachedPort reachSystemPort(const QString &port)
{
    ReachedPort reached;
    // A path is opened at the node it leads to: the port's lock is named
    // after it, so that a second run reaching the same device through another
    // link finds it busy.
    reached.node = PortLookup::openName(port);
    if (reached.node.isEmpty()) {
        reached.failure = OpenFailure::NoSuchPort;
        reached.error = QSerialPort::DeviceNotFoundError;
        reached.reason = QStringLiteral("No such file or directory");
        return reached;
    }
#ifdef Q_OS_UNIX
    claimNode(reached);
#elif defined(Q_OS_WIN)
    probePort(reached);
#endif
    return reached;
}

OpenedLine openSystemPort(const ReachedPort &reached, QSerialPort &serial)
{
    OpenedLine opened;
    serial.setPortName(reached.node);
    if (serial.open(QIODevice::ReadWrite)) {
        opened.line = &serial;
        opened.failure = OpenFailure::None;
        return opened;
    }
    opened.failure = classifyOpenFailure(serial.error(), reached.node);
    opened.reason = serial.errorString();
#ifdef Q_OS_UNIX
    // Qt sets the kernel's exclusive mode before the rest of its open and
    // does not clear it when the rest fails; on a pseudo-terminal the mode
    // outlives the close, and every later open would be refused as busy.
    // The claim made sure that nobody had set it before.
#ifdef TIOCNXCL
    if (reached.claimed >= 0)
        ::ioctl(reached.claimed, TIOCNXCL);
#endif
    // Qt says "already locked" also when its lock file cannot be made for
    // want of a descriptor; the claim made sure no other program holds the
    // port, so a process without descriptors to spare is short of them.
    if (opened.failure == OpenFailure::Busy && !descriptorsToSpare(3)) {
        opened.failure = OpenFailure::OutOfResources;
        opened.reason = qt_error_string(EMFILE);
    }
    // Qt opens the node (and its lock file) again after the claim: with
    // no descriptor left it says so only in the system's words.
    for (const int shortage : {EMFILE, ENFILE, ENOMEM})
        if (opened.failure == OpenFailure::Other && opened.reason == qt_error_string(shortage))
            opened.failure = OpenFailure::OutOfResources;
#endif
    return opened;
}

} // namespace

LineOpener LineOpener::system()
{
    LineOpener opener;
    opener.describe = [](const QString &port) { return PortLookup::describe(port); };
    opener.reach = reachSystemPort;
    opener.open = [](const QString &, const ReachedPort &reached, QSerialPort &serial) {
        return openSystemPort(reached, serial);
    };
    return opener;
}

LineOpener LineOpener::direct(std::function<OpenedLine(const QString &port)> open)
{
    LineOpener opener;
    if (open)
        opener.open = [open](const QString &port, const ReachedPort &, QSerialPort &) { return open(port); };
    return opener;
}

namespace SerialLine {

// 16 ms on FTDI's adapters by default, which slows a stop-and-wait
// exchange several-fold. A port without the setting (a pseudo-terminal,
// most drivers) refuses the request; that changes nothing.
int requestLowLatency(QSerialPort &serial)
{
#ifdef Q_OS_LINUX
    serial_struct settings {};
    const int fd = int(serial.handle());
    if (::ioctl(fd, TIOCGSERIAL, &settings) != 0 || (settings.flags & ASYNC_LOW_LATENCY))
        return -1;
    const int before = settings.flags;
    settings.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(fd, TIOCSSERIAL, &settings) == 0)
        return before;
#else
    Q_UNUSED(serial)
#endif
    return -1;
}

void restoreLatency(QSerialPort &serial, int flagsBefore)
{
#ifdef Q_OS_LINUX
    serial_struct settings {};
    const int fd = int(serial.handle());
    // A device that is gone has no setting to restore.
    if (flagsBefore >= 0 && ::ioctl(fd, TIOCGSERIAL, &settings) == 0) {
        settings.flags = flagsBefore;
        ::ioctl(fd, TIOCSSERIAL, &settings);
    }
#else
    Q_UNUSED(serial)
    Q_UNUSED(flagsBefore)
#endif
}

} // namespace SerialLine
