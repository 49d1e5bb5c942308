#pragma once

#include "slotstate.h"

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

// What a station keeps of one slot across its own restarts (a crash, a
// service restart, an upgrade): the board that passed there and the node it
// sat at, or the update that was under way. Read back only by a station of
// the same name, on the same boot, for the same slot's path: a PASS is never
// taken from the record file, which another station, an older day or a
// rotation may have written.
struct SlotMemory
{
    enum class Kind { None, Passed, UnderWay };

    Kind kind = Kind::None;
    QString slot;          // the slot's name
    QString path;          // the slot's path, as watched
    qint64 pid = 0;        // the station that wrote it
    QString pidStart;      // and when that process started (processStart())
    DeviceIdentity device; // Passed: the board as last seen; UnderWay: as it arrived
    qint64 writtenMs = -1; // on the system's clock (since boot)

    // Passed
    qint64 endedMs = -1;   // its update's end
    qint64 leftMs = -1;    // when it left the slot (a restart), or -1 while it sits there
    QString passedAt;      // the "14:02:11" the operator was shown
    QString imageSha256;   // the image it passed with (or was being sent)

    // UnderWay: what the interrupted board's record needs
    QDateTime started;
    qint64 startedMs = -1;
    QString location;
    qint64 bytesAcknowledged = 0;
    qint64 totalBytes = 0;
};

class StationMemory
{
public:
    // `boot` tells one boot of the machine from the next: nodes, and the
    // clock the times are on, begin again with each.
    StationMemory(const QString &folder, const QString &station, const QString &boot = currentBoot());

    // $STATE_DIRECTORY (a service's own), else the user's state folder
    // ($XDG_STATE_HOME/naviro2flash; %LOCALAPPDATA%\naviro2flash on Windows).
    static QString defaultFolder();
    static QString currentBoot();

    // This station's memory of the slot at `path` on this boot, or None;
    // `damaged` says why when a file is there and cannot be read.
    SlotMemory read(const QString &path, QString *damaged = nullptr) const;
    // Every memory this station left on this boot whose writer no longer runs.
    QList<SlotMemory> orphans() const;
    // Kept until overwritten or forgotten. Not synced: a power cut ends the
    // boot, and with it everything the memory could describe.
    bool write(const SlotMemory &memory, QString *error);
    void forget(const QString &path);
    QString folder() const { return where; }

private:
    QString fileOf(const QString &path) const;
    SlotMemory parse(const QByteArray &text) const;

    QString where;
    QString station;
    QString boot;
};
