/*
 * Keeps one small JSON file for each slot, so that a restarted station can tell what happened
 * there before. write() replaces the slot's file; read() and orphans() load files back through
 * parse(), which decides whether the content still counts for this station and boot. A file is
 * named after its slot's path alone, so the station and the boot are stored inside it and compared
 * on reading. Nothing is cached between calls: the folder is the only state, and the object just
 * holds the three strings it was made with.
 */
#include "stationmemory.h"

#include "liveprocess.h"
#include "nativefile.h"
#include "nativename.h"
#include "slotlocks.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// fileOf() names files with this ending and orphans() lists by it, so the two must keep sharing
// it.
const QString suffix = QStringLiteral("memory");

// These words are stored in the files and compared by parse(): with one reworded, files already on
// disk would read back as None.
QString kindName(SlotMemory::Kind kind)
{
    switch (kind) {
    case SlotMemory::Kind::Passed: return QStringLiteral("passed");
    case SlotMemory::Kind::UnderWay: return QStringLiteral("under way");
    case SlotMemory::Kind::None: break;
    }
    return QString();
}

} // namespace

StationMemory::StationMemory(const QString &folder, const QString &station, const QString &boot)
    : where(folder), station(station), boot(boot)
{
}

QString StationMemory::defaultFolder()
{
    // systemd may name several state folders, separated by colons.
    const QString service = qEnvironmentVariable("STATE_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    // Just the first folder is used: "/var/lib/a:/var/lib/b" gives "/var/lib/a".
    if (!service.isEmpty())
        return service;
#ifdef Q_OS_WIN
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    return (local.isEmpty() ? QDir::tempPath() : QDir::fromNativeSeparators(local)) + QStringLiteral("/naviro2flash");
#else
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative path is passed over, since it would name a different folder for each working
    // directory.
    if (!state.isEmpty() && QDir::isAbsolutePath(state))
        return state + QStringLiteral("/naviro2flash");
    return QDir::homePath() + QStringLiteral("/.local/state/naviro2flash");
#endif
}

// The result serves as a mark to compare for equality, not as a time; it is empty where neither
// branch gives one.
QString StationMemory::currentBoot()
{
#ifdef Q_OS_LINUX
    // The kernel draws this id anew at each boot and keeps it until the next.
    QFile id(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (id.open(QIODevice::ReadOnly))
        return QString::fromLatin1(id.readAll().trimmed());
#endif
#ifdef Q_OS_WIN
    // When the machine started, to the minute (the tick count and the clock
    // are read a moment apart).
    const qint64 bootMs = QDateTime::currentMSecsSinceEpoch() - qint64(GetTickCount64());
    // Whole minutes absorb small differences between readings: starts worked out as 120010 and
    // 120025 ms both give 2.
    return QString::number(bootMs / 60000);
#endif
    return QString();
}

// The path is turned into its key first, so spellings with the same key share one file.
QString StationMemory::fileOf(const QString &path) const
{
    return where + QLatin1Char('/') + SlotLocks::fileNameOf(SlotLocks::pathKey(path), suffix);
}

// Gives None for another station's file, for a pass from another boot and for text that is not a
// JSON object: that reads as an empty object, whose missing kind matches neither name.
SlotMemory StationMemory::parse(const QByteArray &text) const
{
    SlotMemory memory;
    const QJsonObject o = QJsonDocument::fromJson(text).object();
    if (o.value(QLatin1String("station")).toString() != station)
        return memory;
    // A board that passed is known by its node and by times on the clock
    // since boot, which both begin again with the next boot; an update left
    // unfinished stays unfinished whatever came after.
    const QString kind = o.value(QLatin1String("kind")).toString();
    const bool thisBoot = o.value(QLatin1String("boot")).toString() == boot;
    if (kind == kindName(SlotMemory::Kind::Passed) && thisBoot)
        memory.kind = SlotMemory::Kind::Passed;
    else if (kind == kindName(SlotMemory::Kind::UnderWay))
        memory.kind = SlotMemory::Kind::UnderWay;
    else
        return memory;
    // A missing key or a value that is not a number becomes -1, the mark for an unknown time. JSON
    // numbers are read as doubles, exact up to 2^53, far beyond any count of milliseconds here.
    const auto number = [&o](const char *key) { return qint64(o.value(QLatin1String(key)).toDouble(-1)); };
    memory.slot = o.value(QLatin1String("slot")).toString();
    memory.path = o.value(QLatin1String("path")).toString();
    memory.pid = number("pid");
    memory.pidStart = o.value(QLatin1String("pid_start")).toString();
    memory.device.serialNumber = o.value(QLatin1String("serial_number")).toString();
    memory.device.usbId = o.value(QLatin1String("usb_id")).toString();
    memory.device.node = o.value(QLatin1String("node")).toString();
    memory.device.nodeId = o.value(QLatin1String("node_id")).toString();
    memory.writtenMs = number("written_ms");
    memory.endedMs = number("ended_ms");
    memory.leftMs = number("left_ms");
    memory.passedAt = o.value(QLatin1String("passed_at")).toString();
    memory.imageSha256 = o.value(QLatin1String("image_sha256")).toString();
    memory.started = QDateTime::fromString(o.value(QLatin1String("started")).toString(), Qt::ISODateWithMs);
    // Counted since boot, so it means nothing after another one; `started` is a calendar time and
    // still holds.
    memory.startedMs = thisBoot ? number("started_ms") : -1;
    memory.location = o.value(QLatin1String("location")).toString();
    // write() leaves the byte counts out of a passed memory; the -1 this gives is raised to 0, the
    // field's default.
    memory.bytesAcknowledged = qMax<qint64>(0, number("bytes_acknowledged"));
    memory.totalBytes = qMax<qint64>(0, number("total_bytes"));
    return memory;
}

// A file that cannot be opened gives None without a word, as a slot with nothing remembered has
// none. `damaged` is set just when the content is no JSON object, and is otherwise left as it was.
SlotMemory StationMemory::read(const QString &path, QString *damaged) const
{
    QFile file(fileOf(path));
    if (!file.open(QIODevice::ReadOnly))
        return SlotMemory();
    // A longer file is cut here, so its JSON no longer closes and it is reported as damaged.
    const QByteArray text = file.read(64 * 1024);
    // A crash or a power cut mid-write leaves a torn or zero-filled file:
    // what it held is unknown, and that is said.
    QJsonParseError error {};
    // Parsed here for the error text, which parse() does not pass on.
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (!document.isObject()) {
        if (damaged)
            *damaged = text.isEmpty() ? QStringLiteral("%1 is empty").arg(file.fileName())
                                      : QStringLiteral("%1 is damaged (%2)").arg(file.fileName(), error.errorString());
        return SlotMemory();
    }
    SlotMemory memory = parse(text);
    // The file must also name this slot itself; its file name alone is not taken as proof.
    if (SlotLocks::pathKey(memory.path) != SlotLocks::pathKey(path))
        return SlotMemory();
    return memory;
}

QList<SlotMemory> StationMemory::orphans() const
{
    QList<SlotMemory> found;
    const QStringList names = QDir(where).entryList({QStringLiteral("naviro2flash-slot-*.") + suffix}, QDir::Files);
    for (const QString &name : names) {
        QFile file(where + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const SlotMemory memory = parse(file.read(64 * 1024));
        // A process number can be given out again, so the start time goes with it to tell the
        // writer from a later process. Memories of this very process are left out.
        if (memory.kind != SlotMemory::Kind::None && memory.pid != QCoreApplication::applicationPid()
            && !processRuns(memory.pid, memory.pidStart))
            found.append(memory);
    }
    return found;
}

// Writing None removes the slot's file and counts as success. `error` must not be null: it is
// written to without a check.
bool StationMemory::write(const SlotMemory &memory, QString *error)
{
    if (memory.kind == SlotMemory::Kind::None) {
        forget(memory.path);
        return true;
    }
    // parse() looks for these same keys; one renamed here alone would read back as missing.
    QJsonObject o {
        {QStringLiteral("station"), station},
        {QStringLiteral("boot"), boot},
        {QStringLiteral("kind"), kindName(memory.kind)},
        {QStringLiteral("slot"), memory.slot},
        {QStringLiteral("path"), memory.path},
        {QStringLiteral("pid"), double(memory.pid)},
        {QStringLiteral("pid_start"), memory.pidStart},
        {QStringLiteral("serial_number"), memory.device.serialNumber},
        {QStringLiteral("usb_id"), memory.device.usbId},
        {QStringLiteral("node"), memory.device.node},
        {QStringLiteral("node_id"), memory.device.nodeId},
        {QStringLiteral("written_ms"), double(memory.writtenMs)},
        {QStringLiteral("image_sha256"), memory.imageSha256},
    };
    if (memory.kind == SlotMemory::Kind::Passed) {
        o.insert(QStringLiteral("ended_ms"), double(memory.endedMs));
        o.insert(QStringLiteral("left_ms"), double(memory.leftMs));
        o.insert(QStringLiteral("passed_at"), memory.passedAt);
    } else {
        // Stored in UTC, so it names the same moment if the time zone changes: 14:02:11.250 at
        // UTC+2 becomes 12:02:11.250Z.
        o.insert(QStringLiteral("started"), memory.started.toUTC().toString(Qt::ISODateWithMs));
        o.insert(QStringLiteral("started_ms"), double(memory.startedMs));
        o.insert(QStringLiteral("location"), memory.location);
        o.insert(QStringLiteral("bytes_acknowledged"), double(memory.bytesAcknowledged));
        o.insert(QStringLiteral("total_bytes"), double(memory.totalBytes));
    }
    // mkpath() also succeeds when the folder is already there.
    if (!QDir().mkpath(where)) {
        *error = QStringLiteral("cannot make %1").arg(where);
        return false;
    }
    const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    return NativeFile::replace(fileOf(memory.path), text, -1, error);
}

void StationMemory::forget(const QString &path)
{
    // A slot without a file is no error: remove() then just returns false.
    QFile::remove(fileOf(path));
}
