#include "slotlocks.h"

#include "portfacts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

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
#ifdef Q_OS_WIN
    // COM3, com3 and \\.\COM3 are one port.
    return {PortLookup::normalName(slot.path)};
#else
    const QFileInfo info(slot.path);
    QStringList keys {QDir::cleanPath(info.absoluteFilePath())};
    const QString node = info.canonicalFilePath();
    if (!node.isEmpty() && node != keys.first())
        keys.append(node);
    return keys;
#endif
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
    for (const SlotSetting &slot : qAsConst(wanted)) {
        for (const QString &key : keysOf(slot)) {
            const QString path = folder + QLatin1Char('/') + fileNameOf(key);
            auto lock = std::make_unique<QLockFile>(path);
            // A station runs for weeks: only a holder that no longer runs
            // makes a lock stale, never its age.
            lock->setStaleLockTime(0);
            if (lock->tryLock(0)) {
                locks.push_back(std::move(lock));
                continue;
            }
            if (lock->error() != QLockFile::LockFailedError) {
                warnings->append(QStringLiteral("cannot lock slot %1 in %2: another station could take it too")
                                         .arg(slot.name, folder));
                continue;
            }
            qint64 pid = 0;
            QString host;
            QString program;
            const QString holder = lock->getLockInfo(&pid, &host, &program)
                    ? QStringLiteral("%1, pid %2").arg(program.isEmpty() ? QStringLiteral("a program") : program).arg(pid)
                    : QStringLiteral("its lock %1 cannot be read").arg(path);
            const QString where = slot.path.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(key);
            *error = QStringLiteral("slot %1%2 is watched by another station (%3); stop it first, or give this one other slots")
                             .arg(slot.name, where, holder);
            locks.clear();
            return false;
        }
    }
    return true;
}
