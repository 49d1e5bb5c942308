#pragma once

#include "station.h"

#include <QLockFile>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// Keeps a second station off the slots that this one watches: two stations
// on one slot would both open each board that arrives, one flashing it and
// the other recording it as busy or silent. A station holds one lock file
// per slot (and one for "every new port" when it watches without slots) for
// as long as it runs; one left by a station that died is taken over.
class SlotLocks
{
public:
    // Where the locks live: $NAVIRO2FLASH_LOCK_DIR, else the system's lock
    // folder (/run/lock, shared by every user; %ProgramData%\naviro2flash\locks
    // on Windows).
    static QString defaultFolder();
    // The names a slot is locked under: its path as written (made absolute)
    // and, when a link leads from it now, the node it leads to, so that two
    // stations meet whichever of the two they were given.
    static QStringList keysOf(const SlotSetting &slot);
    // A slot's path as one key, however it was spelled: made absolute and
    // clean (COM3, com3 and \\.\COM3 are one on Windows).
    static QString pathKey(const QString &path);
    // The file that stands for `key` in a folder of such files.
    static QString fileNameOf(const QString &key, const QString &kind = QStringLiteral("lock"));

    // Takes every slot's locks. False, with `error` naming the slot and the
    // station that holds it, when another station holds one. A lock that
    // cannot be made at all (no lock folder, no permission) is a warning in
    // `warnings`: the station still runs.
    bool acquire(const QList<SlotSetting> &slotSettings, const QString &folder, QString *error, QStringList *warnings);
    int held() const { return int(locks.size()); }

private:
    std::vector<std::unique_ptr<QLockFile>> locks;
};
