#include "slotlocks.h"

#include "nativename.h"
#include "portfacts.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#ifdef Q_OS_WIN
#include <QLockFile>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace {

#ifndef Q_OS_WIN
// Who holds the flock on the file open at `fd`: the kernel's list of locks
// names the process (Linux); else what the holder wrote into the file.
QString holderOf(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return QString();
#ifdef Q_OS_LINUX
    QFile locks(QStringLiteral("/proc/locks"));
    if (locks.open(QIODevice::ReadOnly)) {
        // "1: FLOCK  ADVISORY  WRITE 4242 00:1a:1234 0 EOF": the device in hex.
        const QByteArray file = QByteArray::number(major(info.st_dev), 16).rightJustified(2, '0') + ':'
                + QByteArray::number(minor(info.st_dev), 16).rightJustified(2, '0') + ':'
                + QByteArray::number(qulonglong(info.st_ino));
        for (const QByteArray &line : locks.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 6 || fields.at(1) != "FLOCK" || fields.at(5) != file)
                continue;
            const qint64 pid = fields.at(4).toLongLong();
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
            const QString program = comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed())
                                                                  : QStringLiteral("a program");
            return QStringLiteral("%1, pid %2").arg(program).arg(pid);
        }
    }
#endif
    char text[128] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    const QString written = n > 0 ? QString::fromLocal8Bit(text, int(n)).trimmed() : QString();
    return written.isEmpty() ? QStringLiteral("a program") : written;
}
#endif

} // namespace

#ifdef Q_OS_WIN
struct SlotLocks::Lock
{
    QLockFile file;
    explicit Lock(const QString &path) : file(path) {}
};

static SlotLocks::Taken take(const QString &path, std::unique_ptr<SlotLocks::Lock> *held, QString *holder)
{
    auto lock = std::make_unique<SlotLocks::Lock>(path);
    // A station runs for weeks: only a holder that no longer runs makes a
    // lock stale, never its age.
    lock->file.setStaleLockTime(0);
    if (lock->file.tryLock(0)) {
        *held = std::move(lock);
        return SlotLocks::Taken::Yes;
    }
    if (lock->file.error() != QLockFile::LockFailedError)
        return SlotLocks::Taken::Failed;
    qint64 pid = 0;
    QString host;
    QString program;
    *holder = lock->file.getLockInfo(&pid, &host, &program)
            ? QStringLiteral("%1, pid %2").arg(program.isEmpty() ? QStringLiteral("a program") : program).arg(pid)
            : QStringLiteral("its lock %1 cannot be read").arg(path);
    return SlotLocks::Taken::HeldElsewhere;
}
#else
struct SlotLocks::Lock
{
    int fd = -1;
    explicit Lock(int fd) : fd(fd) {}
    ~Lock() { ::close(fd); }
};

static SlotLocks::Taken take(const QString &path, std::unique_ptr<SlotLocks::Lock> *held, QString *holder)
{
    const QByteArray name = NativeName::encode(path);
    // Never through a link: the lock folder is writable by every user.
    int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0 && errno == EACCES)
        fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *holder = QString::fromLocal8Bit(std::strerror(errno));
        return SlotLocks::Taken::Failed;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *holder = QStringLiteral("not a regular file");
        return SlotLocks::Taken::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        *holder = error == EWOULDBLOCK ? holderOf(fd) : QString::fromLocal8Bit(std::strerror(error));
        ::close(fd);
        return error == EWOULDBLOCK ? SlotLocks::Taken::HeldElsewhere : SlotLocks::Taken::Failed;
    }
    // For a person, and for systems without a list of locks: who holds it.
    if (info.st_uid == ::geteuid() && ::ftruncate(fd, 0) == 0) {
        const QByteArray text = QByteArrayLiteral("naviro2flash, pid ")
                + QByteArray::number(QCoreApplication::applicationPid()) + '\n';
        if (::pwrite(fd, text.constData(), size_t(text.size()), 0) < 0) {
            // Only a note: the lock is the flock.
        }
    }
    *held = std::make_unique<SlotLocks::Lock>(fd);
    return SlotLocks::Taken::Yes;
}
#endif

SlotLocks::SlotLocks() = default;
SlotLocks::~SlotLocks() = default;

QString SlotLocks::defaultFolder()
{
    const QString fromEnvironment = qEnvironmentVariable("NAVIRO2FLASH_LOCK_DIR");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
#ifdef Q_OS_WIN
    const QString programData = qEnvironmentVariable("ProgramData");
    return (programData.isEmpty() ? QDir::tempPath() : programData) + QStringLiteral("/naviro2flash/locks");
#else
    return QStringLiteral("/run/lock");
#endif
}

QStringList SlotLocks::keysOf(const SlotSetting &slot)
{
    if (slot.path.isEmpty())
        return {QStringLiteral("every-new-port")};
    QStringList keys {pathKey(slot.path)};
#ifndef Q_OS_WIN
    // Each link on the way. A name that is not there now (no board in the
    // slot) may be a link that comes with the board, unless it is where
    // nodes are made; the node at the end is locked only while a board is
    // on it (claimNode).
    QString at = keys.first();
    for (int hops = 0; hops < 40; ++hops) {
        const QFileInfo link(at);
        if (!link.isSymLink())
            break;
        const QString next = pathKey(link.symLinkTarget());
        const QFileInfo target(next);
        const QString folder = target.absolutePath();
        const bool nodeName = folder == QLatin1String("/dev") || folder == QLatin1String("/dev/pts");
        if (next.isEmpty() || keys.contains(next) || (target.exists() ? !target.isSymLink() : nodeName))
            break;
        keys.append(next);
        at = next;
    }
#endif
    return keys;
}

QString SlotLocks::pathKey(const QString &path)
{
    if (path.isEmpty())
        return QString();
#ifdef Q_OS_WIN
    return PortLookup::normalName(path);
#else
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
#endif
}

QString SlotLocks::fileNameOf(const QString &key, const QString &kind)
{
    // Readable where it can be: "/dev/ttyACM0" is naviro2flash-slot-%2Fdev%2FttyACM0.lock.
    QString name = QString::fromLatin1(QUrl::toPercentEncoding(key, QByteArrayLiteral(":+@=,")));
    if (name.size() > 180) {
        // File names stop at 255 bytes; a long path keeps its end, which is
        // where by-path names differ, and a hash of the whole.
        name = QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(16))
                + QLatin1Char('-') + name.right(150);
    }
    return QStringLiteral("naviro2flash-slot-%1.%2").arg(name, kind);
}

bool SlotLocks::acquire(const QList<SlotSetting> &slotSettings, const QString &folder, QString *error, QStringList *warnings)
{
    QList<SlotSetting> wanted = slotSettings;
    if (wanted.isEmpty())
        wanted.append(SlotSetting {QStringLiteral("every new port"), QString()});
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        warnings->append(QStringLiteral("cannot make the lock folder %1: another station could take these slots too").arg(folder));
        return true;
    }
    where = folder;
    for (const SlotSetting &slot : qAsConst(wanted)) {
        for (const QString &key : keysOf(slot)) {
            const QString path = folder + QLatin1Char('/') + fileNameOf(key);
            std::unique_ptr<Lock> lock;
            QString holder;
            switch (take(path, &lock, &holder)) {
            case Taken::Yes:
                locks.push_back(std::move(lock));
                slotKeys.append(key);
                continue;
            case Taken::Failed:
                warnings->append(QStringLiteral("cannot lock slot %1 in %2 (%3): another station could take it too")
                                         .arg(slot.name, folder, holder));
                continue;
            case Taken::HeldElsewhere:
                break;
            }
            const QString by = slot.path.isEmpty() || key == pathKey(slot.path) ? QString()
                                                                                : QStringLiteral(" (by %1)").arg(key);
            *error = QStringLiteral("slot %1%2 is watched by another station (%3); stop it first, or give this one other slots")
                             .arg(slot.name, by, holder);
            locks.clear();
            slotKeys.clear();
            return false;
        }
    }
    return true;
}

bool SlotLocks::claimNode(const QString &node, QString *holder)
{
    const QString key = pathKey(node);
    // A slot named by its node holds that node's lock already.
    if (where.isEmpty() || key.isEmpty() || nodeLocks.count(key) > 0 || slotKeys.contains(key))
        return true;
    std::unique_ptr<Lock> lock;
    QString said;
    switch (take(where + QLatin1Char('/') + fileNameOf(key), &lock, &said)) {
    case Taken::Yes:
        nodeLocks.emplace(key, std::move(lock));
        return true;
    case Taken::HeldElsewhere:
        *holder = said;
        return false;
    case Taken::Failed:
        break;
    }
    return true; // no lock to be had: as without a lock folder
}

void SlotLocks::releaseNode(const QString &node)
{
    nodeLocks.erase(pathKey(node));
}
