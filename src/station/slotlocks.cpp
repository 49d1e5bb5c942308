#include "slotlocks.h"

#include "nativename.h"
#include "portfacts.h"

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
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
struct SlotLocks::Lock
{
    QLockFile file;
    explicit Lock(const QString &path) : file(path) {}
};

// One lock file per key.
static SlotLocks::Taken take(const QString &folder, const QString &key, std::unique_ptr<SlotLocks::Lock> *held, QString *holder)
{
    const QString path = folder + QLatin1Char('/') + SlotLocks::fileNameOf(key);
    auto lock = std::make_unique<SlotLocks::Lock>(path);
    // A station runs for weeks: only a holder that no longer runs makes a
    // lock stale, never its age.
    lock->file.setStaleLockTime(0);
    bool taken = lock->file.tryLock(0);
    // A holder that runs keeps its lock file open, and Windows does not let
    // an open file be deleted. A station killed, or a machine that lost its
    // power, leaves a file nobody holds, naming a pid that the system may
    // since have given to another process: the file goes, and the lock is
    // taken.
    if (!taken && lock->file.error() == QLockFile::LockFailedError && QFile::remove(path))
        taken = lock->file.tryLock(0);
    if (taken) {
        *held = std::move(lock);
        return SlotLocks::Taken::Yes;
    }
    if (lock->file.error() != QLockFile::LockFailedError) {
        *holder = QStringLiteral("cannot make %1").arg(path);
        return SlotLocks::Taken::Failed;
    }
    qint64 pid = 0;
    QString host;
    QString program;
    *holder = lock->file.getLockInfo(&pid, &host, &program)
            ? QStringLiteral("%1, pid %2").arg(program.isEmpty() ? QStringLiteral("a program") : program).arg(pid)
            : QStringLiteral("its lock %1 cannot be read").arg(path);
    return SlotLocks::Taken::HeldElsewhere;
}
#else
// Every lock is one byte of one file, the byte at the key's hash, locked with
// fcntl(): a station holds all its locks with a single descriptor however
// many slots it has (a station of 30 slots under a limit of 40 descriptors
// must still have some for its boards), and the kernel lets go of them when
// the holder dies, whoever it ran as. The file stays; it is made writable by
// every user (a write lock needs a descriptor open for writing), and what it
// holds means nothing.
struct SlotLocks::Lock
{
    int fd = -1; // the folder's shared descriptor, not this lock's own
    off_t at = 0;
    Lock(int fd, off_t at) : fd(fd), at(at) {}
    ~Lock()
    {
        struct flock range {};
        range.l_type = F_UNLCK;
        range.l_whence = SEEK_SET;
        range.l_start = at;
        range.l_len = 1;
        ::fcntl(fd, F_SETLK, &range);
    }
};

namespace {

// The lock file of `folder`, opened once for the process: closing any
// descriptor of it would drop every lock the process holds on it.
int lockFileOf(const QString &folder, QString *error)
{
    static std::map<QString, int> opened;
    const auto known = opened.find(folder);
    if (known != opened.end())
        return known->second;
    const QByteArray name = NativeName::encode(folder + QStringLiteral("/naviro2flash-slots.lock"));
    // Never through a link: the lock folder is writable by every user.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *error = QStringLiteral("not a regular file");
        return -1;
    }
    // Whatever the umask: the next station may run as another user.
    if (info.st_uid == ::geteuid() && (info.st_mode & 0777) != 0666)
        ::fchmod(fd, 0666);
    opened.emplace(folder, fd);
    return fd;
}

// Who holds the byte: the kernel names the process.
QString holderOf(int fd, off_t at)
{
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = at;
    range.l_len = 1;
    if (::fcntl(fd, F_GETLK, &range) != 0 || range.l_type == F_UNLCK || range.l_pid <= 0)
        return QStringLiteral("a program");
    QString program = QStringLiteral("a program");
#ifdef Q_OS_LINUX
    QFile comm(QStringLiteral("/proc/%1/comm").arg(range.l_pid));
    if (comm.open(QIODevice::ReadOnly))
        program = QString::fromLocal8Bit(comm.readAll().trimmed());
#endif
    return QStringLiteral("%1, pid %2").arg(program).arg(range.l_pid);
}

} // namespace

static SlotLocks::Taken take(const QString &folder, const QString &key, std::unique_ptr<SlotLocks::Lock> *held, QString *holder)
{
    const int fd = lockFileOf(folder, holder);
    if (fd < 0)
        return SlotLocks::Taken::Failed;
    quint64 hash = 0;
    const QByteArray digest = QCryptographicHash::hash(NativeName::encode(key), QCryptographicHash::Sha256);
    std::memcpy(&hash, digest.constData(), sizeof hash);
    const off_t at = off_t(hash & 0x3fffffffffffffffULL);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = at;
    range.l_len = 1;
    if (::fcntl(fd, F_SETLK, &range) != 0) {
        const int error = errno;
        if (error != EAGAIN && error != EACCES) {
            *holder = QString::fromLocal8Bit(std::strerror(error));
            return SlotLocks::Taken::Failed;
        }
        *holder = holderOf(fd, at);
        return SlotLocks::Taken::HeldElsewhere;
    }
    *held = std::make_unique<SlotLocks::Lock>(fd, at);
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
    Q_UNUSED(warnings)
    // A station that cannot lock its slots cannot promise that no other
    // takes them: a second one would open the same boards and record them
    // as it saw them. It does not run (NAVIRO2FLASH_LOCK_DIR names another
    // folder).
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot make the lock folder %1, so no other station can be kept off these slots; "
                                "not started (NAVIRO2FLASH_LOCK_DIR names another)")
                         .arg(folder);
        return false;
    }
    where = folder;
    for (const SlotSetting &slot : qAsConst(wanted)) {
        for (const QString &key : keysOf(slot)) {
            std::unique_ptr<Lock> lock;
            QString holder;
            switch (take(folder, key, &lock, &holder)) {
            case Taken::Yes:
                locks.push_back(std::move(lock));
                slotKeys.append(key);
                continue;
            case Taken::Failed:
                *error = QStringLiteral("cannot lock slot %1 in %2 (%3), so no other station can be kept off it; "
                                        "not started (NAVIRO2FLASH_LOCK_DIR names another folder)")
                                 .arg(slot.name, folder, holder);
                locks.clear();
                slotKeys.clear();
                return false;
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

SlotLocks::Taken SlotLocks::hold(const QString &key, QString *said)
{
    if (where.isEmpty() || nodeLocks.count(key) > 0)
        return Taken::Yes;
    std::unique_ptr<Lock> lock;
    const Taken taken = take(where, key, &lock, said);
    if (taken == Taken::Yes)
        nodeLocks.emplace(key, std::move(lock));
    return taken;
}

bool SlotLocks::claimNode(const QString &node, QString *holder)
{
    const QString key = pathKey(node);
    // A slot named by its node holds that node's lock already.
    if (key.isEmpty() || slotKeys.contains(key))
        return true;
    QString said;
    if (hold(key, &said) != Taken::HeldElsewhere)
        return true; // taken, or no lock to be had: as without a lock folder
    *holder = said;
    return false;
}

bool SlotLocks::claimRecordFile(const QString &path, QString *holder)
{
    const QFileInfo info(path);
    const QString real = info.exists() ? info.canonicalFilePath() : pathKey(path);
    // A name of hex digits: a record file's path may hold what no lock
    // file's name may (a drive's colon).
    const QString key = QStringLiteral("record-file-")
            + QString::fromLatin1(QCryptographicHash::hash(NativeName::encode(real), QCryptographicHash::Sha256).toHex());
    QString said;
    switch (hold(key, &said)) {
    case Taken::Yes:
        return true;
    case Taken::HeldElsewhere:
        *holder = said;
        return false;
    case Taken::Failed:
        *holder = QStringLiteral("it cannot be locked in %1: %2").arg(where, said);
        return false;
    }
    return false;
}

int SlotLocks::descriptors() const
{
#ifdef Q_OS_WIN
    return int(locks.size() + nodeLocks.size());
#else
    return where.isEmpty() ? 0 : 1;
#endif
}

void SlotLocks::releaseNode(const QString &node)
{
    nodeLocks.erase(pathKey(node));
}
