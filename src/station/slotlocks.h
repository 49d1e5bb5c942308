#pragma once

#include "station.h"

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <vector>

// Keeps a second station off the slots and boards that this one watches:
// two stations on one board would both open it, one flashing it and the
// other recording it as busy or silent. A station holds a lock on each of
// its slots for as long as it runs (its path and every link on the way to
// the node, so that two names of one hub position meet), and on a board's
// node while the board is in one of its slots (so that a station watching
// the node by another name, or every new port, keeps off it).
//
// On Unix every lock is one byte of one shared file, locked with fcntl():
// one descriptor holds them all, and a holder that dies lets go of them,
// whoever it ran as.
class SlotLocks
{
public:
    SlotLocks();
    ~SlotLocks();

    // Where the locks live: $NAVIRO2FLASH_LOCK_DIR, else the system's lock
    // folder (/run/lock, shared by every user; %ProgramData%\naviro2flash\locks
    // on Windows).
    static QString defaultFolder();
    // The names a slot is locked under: its path as written (made absolute)
    // and every link it leads through as far as the chain resolves, but not
    // the node at its end, which is a board's only while the board is there.
    static QStringList keysOf(const SlotSetting &slot);
    // A path as one key, however it was spelled: made absolute and clean
    // (COM3, com3 and \\.\COM3 are one on Windows).
    static QString pathKey(const QString &path);
    // The file that stands for `key` in a folder of such files.
    static QString fileNameOf(const QString &key, const QString &kind = QStringLiteral("lock"));

    // Takes every slot's locks in `folder`. False, with `error` naming the
    // slot and the station that holds it, when another station holds one.
    // A lock that cannot be made at all (no lock folder, no permission) is
    // refused as well, with the reason: without it nothing keeps another
    // station off. `warnings` is for what does not stop the station.
    bool acquire(const QList<SlotSetting> &slotSettings, const QString &folder, QString *error, QStringList *warnings);
    // A board's node, while it is in a slot: false, with who holds it, when
    // another station does. Without a lock folder every claim succeeds.
    bool claimNode(const QString &node, QString *holder);
    void releaseNode(const QString &node);
    // The record file, for as long as this station writes it: false, with
    // who holds it, when another station does (two stations on one file
    // would mix their records and share one delivery journal). Its real
    // path is locked: a link or another spelling of it meets the same lock.
    bool claimRecordFile(const QString &path, QString *holder);
    // The descriptors the locks hold: one for all of them (a handle per
    // lock on Windows).
    int descriptors() const;

    struct Lock;
    enum class Taken { Yes, HeldElsewhere, Failed };

private:
    // The lock on `key` while this station runs (none without a folder).
    Taken hold(const QString &key, QString *said);

    QString where;
    QStringList slotKeys;
    std::vector<std::unique_ptr<Lock>> locks;
    std::map<QString, std::unique_ptr<Lock>> nodeLocks;
};
