#include "station.h"

#include "diskworker.h"
#include "flasher.h"
#include "liveprocess.h"
#include "nativefile.h"
#include "portfacts.h"
#include "slotlocks.h"
#include "updateend.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QSerialPortInfo>

#include <algorithm>
#include <limits>
#include <utility>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#ifdef Q_OS_WIN
#include <QWinEventNotifier>
#include <qt_windows.h>
#endif

namespace {

QString timeOfDay()
{
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
}

// Where the system keeps its serial device nodes; watched without --port.
const QString deviceFolder = QStringLiteral("/dev");

// Why a slot can never appear (a file on the way to its folder), or empty;
// `folder` is then the folder to watch for it.
QString cannotAppear(const QString &name, const QString &path, QString *folder = nullptr)
{
    QString blocker;
    const QString existing = Station::existingFolderFor(path, &blocker);
    if (folder)
        *folder = existing;
    return blocker.isEmpty() ? QString() : QStringLiteral("slot %1 can never appear: %2 is not a folder").arg(name, blocker);
}

} // namespace

Station::Station(Flasher &flasher, TextSink &console, const QList<SlotSetting> &slotSettings, qint64 restartWindowMs,
                 StationSystem &system, QObject *parent)
    : QObject(parent)
    , flasher(flasher)
    , console(console)
    , system(system)
    , watchSystem(slotSettings.isEmpty())
    , restartWindowMs(restartWindowMs)
    , settleTimer(system.timers().make(this))
    , fallbackTimer(system.timers().make(this))
    , deadlineTimer(system.timers().make(this))
    , heartbeatTimer(system.timers().make(this))
    , tableTimer(system.timers().make(this))
{
    for (const SlotSetting &setting : slotSettings)
        slotList.append(makeSlot(setting.name, setting.path));
    // A device being plugged in changes a folder several times within a few
    // milliseconds (the node, then its links); one look after the burst.
    settleTimer->setInterval(5);
    fallbackTimer->setInterval(fallbackLookMs);
    fallbackTimer->setRepeating(true);
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, [this](const QString &folder) {
        // Every new port is judged once the burst of a device's arrival
        // (its node, then its links) is over; a named slot's folder at once.
        if (watchSystem && folder == deviceFolder) {
            devicesChanged = true;
            settleTimer->start();
            return;
        }
        lookInFolder(folder);
    });
    connect(settleTimer, &Alarm::timeout, this, &Station::look);
    connect(fallbackTimer, &Alarm::timeout, this, [this] {
        // The slow look reads the port list even when no change was heard.
        if (portChangesHeard)
            devicesChanged = watchSystem;
        look();
    });
    connect(deadlineTimer, &Alarm::timeout, this, &Station::look);
    // A monitor tells a hung station from an idle one by the table's age.
    heartbeatTimer->setInterval(PublishedTable::heartbeatMs);
    heartbeatTimer->setRepeating(true);
    connect(heartbeatTimer, &Alarm::timeout, this, [this] {
        checkImageSources();
        if (!statePath.isEmpty() || tableSink)
            drawTable();
    });
    connect(tableTimer, &Alarm::timeout, this, [this] { drawTableNow(false, true); });
    // First of the stop's receivers: they read the last table.
    connect(this, &Station::stopped, this, &Station::flushTable);
    connect(&flasher, &Flasher::progress, this, &Station::onProgress);
    connect(&flasher, &Flasher::recordFailed, this, &Station::onRecordFailed);
    connect(&flasher, &Flasher::recordsCaughtUp, this, [this] {
        event(QString(), QStringLiteral("records can be written again; taking devices"));
        drawTable();
        look();
    });
}

Station::Slot Station::makeSlot(const QString &name, const QString &path) const
{
    Slot slot;
    slot.name = name;
    slot.path = path;
    slot.state = SlotState(restartWindowMs);
    return slot;
}

QString Station::watchedFolder(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

// A station started again (a crash, the OOM killer, a stop timeout's
// SIGKILL, a service restart): what its memory says of its slots.
void Station::applyMemory()
{
    if (!slotMemory)
        return;
    QSet<QString> ours;
    for (int i = 0; i < slotList.size(); ++i) {
        Slot &slot = slotList[i];
        ours.insert(SlotLocks::pathKey(slot.path));
        QString damaged;
        const SlotMemory kept = slotMemory->read(slot.path, &damaged);
        if (!damaged.isEmpty()) {
            event(slot.name, QStringLiteral("what this slot held before the restart cannot be read (%1); "
                                            "a board in it is taken as a new one")
                                     .arg(damaged),
                  true);
            slotMemory->forget(slot.path);
            continue;
        }
        if (kept.kind == SlotMemory::Kind::UnderWay) {
            recordInterrupted(kept);
            slotMemory->forget(slot.path);
            continue;
        }
        if (kept.kind != SlotMemory::Kind::Passed)
            continue;
        // A PASS holds for the image it was for: with another one installed
        // the board is no longer up to date.
        if (kept.imageSha256 != flasher.imageFacts().sha256) {
            event(slot.name, QStringLiteral("the board that passed here at %1 got another image (SHA-256 %2); "
                                            "it is taken as a new board")
                                     .arg(kept.passedAt, kept.imageSha256.isEmpty() ? QStringLiteral("unknown")
                                                                                    : kept.imageSha256.left(12)));
            slotMemory->forget(slot.path);
            continue;
        }
        slot.view.passedAt = kept.passedAt;
        slot.view.passedBeforeStart = true;
        slot.view.board = kept.device.serialNumber.isEmpty() ? kept.device.node : kept.device.serialNumber;
        slot.view.serialNumber = kept.device.serialNumber;
        slot.view.usbId = kept.device.usbId;
        slot.view.node = kept.device.node;
        slot.result = SlotView::Phase::Passed;
        if (slot.state.rememberUpdate(kept.device, kept.endedMs, kept.leftMs, kept.writtenMs, system.observe(slot.path))) {
            event(slot.name, QStringLiteral("the board that passed here at %1 is still in its slot (%2, untouched since); "
                                            "not asked again")
                                     .arg(kept.passedAt, kept.device.node));
        } else {
            // Gone, or something else there now: the first look decides,
            // as after any update here (an arrival within the restart
            // window is asked; silence then is that board's application).
        }
        slot.kept = kept;
    }
    // Slots this station no longer watches (its settings changed, or the
    // ports it found by itself) may have had a board under way too.
    for (const SlotMemory &kept : slotMemory->orphans()) {
        if (kept.kind != SlotMemory::Kind::UnderWay || ours.contains(SlotLocks::pathKey(kept.path)))
            continue;
        recordInterrupted(kept);
        slotMemory->forget(kept.path);
    }
}

// The station stopped without finishing this board's update: it is not
// updated, and the record says so.
void Station::recordInterrupted(const SlotMemory &kept)
{
    FlashOutcome outcome;
    outcome.result = FlashResult::Interrupted;
    outcome.slot = kept.slot;
    outcome.started = kept.started;
    outcome.seconds = kept.startedMs >= 0 && kept.writtenMs >= kept.startedMs
            ? double(kept.writtenMs - kept.startedMs) / 1000.0
            : 0;
    AttemptResult &attempt = outcome.run.decisive;
    attempt.facts.port = kept.path;
    attempt.facts.location = kept.location;
    attempt.facts.serialNumber = kept.device.serialNumber;
    attempt.facts.usbId = kept.device.usbId;
    attempt.cause = AttemptCause::Interrupted;
    attempt.step = UpdateStep::Data;
    attempt.bootLoaderAnswered = true;
    attempt.bytesAcknowledged = kept.bytesAcknowledged;
    attempt.totalBytes = kept.totalBytes;
    attempt.message = QStringLiteral("the station stopped during this update without finishing it (killed, crashed, or its "
                                     "machine went down) at %1 % or later; the board is not updated")
                              .arg(attempt.percent());
    event(kept.slot, QStringLiteral("FAIL: %1").arg(attempt.message), true);
    flasher.record(outcome);
}

// The slot's memory follows its state: the update under way from its
// handshake on, the board that passed while it sits in the slot or may be
// restarting, else nothing. Written only when that changes.
void Station::keepMemory(int index)
{
    if (!slotMemory)
        return;
    Slot &slot = slotList[index];
    const SlotState &state = slot.state;
    SlotMemory kept;
    if (state.state() == SlotState::State::Flashing) {
        // Until the boot loader answers, what arrived may still be the board
        // the memory describes, restarting: that memory stays.
        if (slot.underWay.kind == SlotMemory::Kind::None)
            return;
        kept = slot.underWay;
    } else if (state.lastUpdated() && state.state() != SlotState::State::Empty) {
        kept.kind = SlotMemory::Kind::Passed;
        kept.device = state.device();
        kept.endedMs = state.updateEndedAtMs();
        kept.leftMs = state.state() == SlotState::State::AwayAfterUpdate ? state.leftAtMs() : -1;
        kept.passedAt = slot.view.passedAt;
    }
    const auto same = [](const SlotMemory &a, const SlotMemory &b) {
        return a.kind == b.kind && a.device.node == b.device.node && a.device.nodeId == b.device.nodeId
                && a.device.serialNumber == b.device.serialNumber && a.endedMs == b.endedMs && a.leftMs == b.leftMs
                && a.bytesAcknowledged == b.bytesAcknowledged && a.startedMs == b.startedMs;
    };
    if (same(kept, slot.kept))
        return;
    kept.slot = slot.name;
    kept.path = slot.path;
    kept.pid = QCoreApplication::applicationPid();
    kept.pidStart = ownProcessStart();
    kept.imageSha256 = flasher.imageFacts().sha256;
    kept.writtenMs = system.nowMs();
    QString error;
    if (!slotMemory->write(kept, &error) && slot.kept.kind == SlotMemory::Kind::None)
        event(slot.name, QStringLiteral("cannot keep what this slot holds for a restart (%1 in %2)")
                                 .arg(error, slotMemory->folder()), true);
    slot.kept = kept;
}

// The boot loader answered: from its next frame on the board is being
// changed, and a station that stops without finishing must say so.
void Station::noteUnderWay(int index)
{
    Slot &slot = slotList[index];
    slot.underWay.kind = SlotMemory::Kind::UnderWay;
    slot.underWay.device = slot.state.device();
    slot.underWay.started = QDateTime::currentDateTimeUtc();
    slot.underWay.startedMs = system.nowMs();
    keepMemory(index);
}

bool Station::start(QString *error)
{
    startedAtMs = system.nowMs();
    QStringList folders;
    if (watchSystem) {
        folders.append(deviceFolder);
        portsAtStart = system.reportedPorts();
    }
    if (!system.watchesFolders()) {
        // Nothing to watch: the port list is looked at when the system says
        // it changed (after the burst of one device's arrival), else on
        // every look.
        devicesChanged = watchSystem;
        folders.clear();
        portChangesHeard = system.notifyPortChanges([this] {
            devicesChanged = watchSystem;
            settleTimer->start();
        });
        if (portChangesHeard)
            fallbackTimer->setInterval(notifiedLookMs);
    } else {
        for (const Slot &slot : qAsConst(slotList)) {
            // A folder that is not there yet (/dev/serial/by-path at boot with
            // an empty hub) is waited for: its nearest existing parent is
            // watched until it appears.
            QString folder;
            const QString reason = cannotAppear(slot.name, slot.path, &folder);
            if (!reason.isEmpty()) {
                *error = reason;
                return false;
            }
            if (!folders.contains(folder))
                folders.append(folder);
        }
        watcher.addPaths(folders);
    }
    fallbackTimer->start();
    applyMemory();
    look();
    // Published from the start, also by a station without slots of its own.
    drawTable();
    heartbeatTimer->start();
    return true;
}

QString Station::impossibleSlotError(const QList<SlotSetting> &settings)
{
#ifdef Q_OS_UNIX
    for (const SlotSetting &slot : settings) {
        const QString reason = cannotAppear(slot.name, slot.path);
        if (!reason.isEmpty())
            return reason;
    }
#else
    Q_UNUSED(settings)
#endif
    return QString();
}

// The slot's folder, or the nearest folder on the way to it that exists
// now; `blocker` names a file on the way, which no folder can ever replace.
QString Station::existingFolderFor(const QString &path, QString *blocker)
{
    QString folder = watchedFolder(path);
    while (!QFileInfo(folder).isDir()) {
        if (QFileInfo(folder).exists()) {
            *blocker = folder;
            return QString();
        }
        const QString parent = QFileInfo(folder).absolutePath();
        if (parent == folder)
            break;
        folder = parent;
    }
    return folder;
}

QString Station::sameNodeError(const QList<SlotSetting> &settings)
{
    QMap<QString, QString> slotOfNode;
    for (const SlotSetting &slot : settings) {
        // One path given to two slots is a set-up to mend. Links are not
        // followed: two links that lead to one node now (a rule that
        // matched twice, a hub re-enumerated) are the station's to show,
        // as when they come to converge while it runs, and it runs on.
#ifdef Q_OS_WIN
        // COM3, com3 and \\.\COM3 are one port, there or not.
        const QString node = PortLookup::normalName(slot.path);
#else
        const QString node = QDir::cleanPath(QFileInfo(slot.path).absoluteFilePath());
#endif
        if (slotOfNode.contains(node))
            return QStringLiteral("slots %1 and %2 lead to one node (%3)").arg(slotOfNode.value(node), slot.name, node);
        slotOfNode.insert(node, slot.name);
    }
    return QString();
}

void Station::stop()
{
    stopping = true;
    fallbackTimer->stop();
    settleTimer->stop();
    deadlineTimer->stop();
    watcher.disconnect(this);
    // A board still being asked about was never tried: nothing is recorded.
    for (int i = 0; i < slotList.size(); ++i) {
        Slot &slot = slotList[i];
        if (slot.visit.checkIn == 0)
            continue;
        hooks->cancel(slot.visit.checkIn);
        slot.visit.checkIn = 0;
        slot.visit.phase = Visit::Phase::Arrived;
        slot.state.untried();
        keepMemory(i);
    }
    if (flasher.running() == 0) {
        emit stopped();
        return;
    }
    connect(&flasher, &Flasher::idle, this, &Station::stopped, Qt::UniqueConnection);
    flasher.stopAll();
}

namespace {

// What tells one version of a file from the next: a package's upgrade writes
// a new file and renames it over the old one (another inode), an editor may
// write in place (another size or time).
QString versionOf(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("gone");
    QString stamp = QStringLiteral("%1 %2").arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch());
#ifdef Q_OS_UNIX
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) == 0)
        stamp += QStringLiteral(" %1:%2").arg(qulonglong(status.st_dev)).arg(qulonglong(status.st_ino));
#endif
    return stamp;
}

} // namespace

void Station::setImageSources(const QStringList &paths)
{
    imageSources.clear();
    for (const QString &path : paths)
        if (!path.isEmpty())
            imageSources.append({path, versionOf(path)});
}

void Station::checkImageSources()
{
    if (!replacedSource.isEmpty() || stopping)
        return;
    for (const auto &source : qAsConst(imageSources)) {
        if (versionOf(source.first) == source.second)
            continue;
        replacedSource = QStringLiteral("%1 was replaced on disk (an upgrade?); this station still sends the image it "
                                        "started with; restart it to send the one installed")
                                 .arg(QDir::toNativeSeparators(source.first));
        event(QString(), replacedSource + QStringLiteral("; taking no new board"));
        drawTable();
        return;
    }
}

void Station::drain()
{
    if (stopping || drainRequested)
        return;
    drainRequested = true;
    const int running = flasher.running();
    event(QString(), running == 0 ? QStringLiteral("draining: no update under way; stopping")
                                  : QStringLiteral("draining: taking no new board; %1 update(s) under way finish first")
                                            .arg(running));
    drawTable();
    if (running == 0) {
        stop();
        return;
    }
    drainEnd = connect(&flasher, &Flasher::idle, this, [this] {
        if (!stopping)
            stop();
    });
}

void Station::resume()
{
    if (stopping || !drainRequested)
        return;
    drainRequested = false;
    disconnect(drainEnd);
    event(QString(), QStringLiteral("the drain is taken back; taking new boards again"));
    drawTable();
    look();
}

void Station::look()
{
    if (stopping)
        return;
    // A folder that went away (udev removes /dev/serial/by-path with the last
    // device) is watched again once it is back.
    if (!system.watchesFolders()) {
        if (!portChangesHeard)
            devicesChanged = watchSystem;
    } else {
        const QStringList watched = watcher.directories();
        for (const Slot &slot : qAsConst(slotList)) {
            const QString folder = watchedFolder(slot.path);
            if (!watched.contains(folder) && QFileInfo(folder).isDir())
                watcher.addPath(folder);
        }
    }
    markSharedNodes();
    // The system's port list is costly (it opens every candidate node): it
    // is asked for only when /dev has changed.
    if (watchSystem && devicesChanged) {
        devicesChanged = false;
        lookAtSystemPorts();
    }
    // Records that wait are tried now; none waiting, a record file renamed
    // away is noticed.
    flasher.retryRecords();
    QList<int> all;
    for (int i = 0; i < slotList.size(); ++i)
        all.append(i);
    for (int index : inArrivalOrder(all))
        lookAt(index);
    scheduleDeadline();
}

// While labels wait for boards, the boards that arrived first take them
// first, whatever their slots' order.
QList<int> Station::inArrivalOrder(const QList<int> &indices) const
{
    if (!labels.anyForNextBoard() || indices.size() < 2)
        return indices;
    QList<QPair<qint64, int>> arrivals;
    for (int index : indices) {
        const SlotObservation seen = system.observe(slotList.at(index).path);
        arrivals.append({seen.present && seen.sinceMs >= 0 ? seen.sinceMs : std::numeric_limits<qint64>::max(), index});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const QPair<qint64, int> &a, const QPair<qint64, int> &b) { return a.first < b.first; });
    QList<int> ordered;
    for (const auto &arrival : arrivals)
        ordered.append(arrival.second);
    return ordered;
}

void Station::openVisit(Slot &slot)
{
    if (slot.visit.open())
        return;
    slot.visit = Visit();
    slot.visit.id = ++visitsMade;
    slot.visit.recordId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    slot.visit.phase = Visit::Phase::Arrived;
}

// The slot's board gets its label: the one scanned for the slot, else the
// oldest scanned for the next board. False when there is none.
bool Station::takeScan(Slot &slot)
{
    if (!slot.visit.label.isEmpty())
        return true; // taken at an arrival that was not really tried
    slot.visit.label = labels.take(slot.name);
    return !slot.visit.label.isEmpty();
}

void Station::setWho(const QString &operatorName, const QString &lot, const QString &workOrder)
{
    const RecordOrigin &was = flasher.recordOrigin();
    if (was.operatorName == operatorName && was.lot == lot && was.workOrder == workOrder)
        return;
    flasher.setWho(operatorName, lot, workOrder);
    event(QString(), QStringLiteral("from now on: operator \"%1\", lot \"%2\", work order \"%3\"").arg(operatorName, lot, workOrder));
}

void Station::scan(const QString &code, int slotIndex)
{
    const QString label = code.trimmed();
    if (label.isEmpty() || stopping)
        return;
    // A scanner's double read, or a label already on a board, would put
    // one label on two boards' records.
    QMap<QString, QString> held;
    for (const Slot &slot : qAsConst(slotList))
        if (!slot.visit.label.isEmpty())
            held.insert(slot.name, slot.visit.label);
    const bool forSlot = slotIndex >= 0 && slotIndex < slotList.size();
    const QString slotName = forSlot ? slotList.at(slotIndex).name : QString();
    const QString taken = labels.refusal(label, held);
    if (!taken.isEmpty()) {
        event(slotName, taken, true);
        return;
    }
    if (forSlot) {
        const QString replaced = labels.forSlot(slotName, label);
        if (!replaced.isEmpty())
            event(slotName, QStringLiteral("label %1 replaces %2 for this slot's board").arg(label, replaced), true);
        event(slotName, QStringLiteral("label %1 scanned for this slot's board").arg(label));
    } else {
        labels.forNextBoard(label);
        event(QString(), QStringLiteral("label %1 scanned for the next board").arg(label));
    }
    // A board that waits for its label goes now.
    look();
    drawTable();
}

void Station::lookInFolder(const QString &folder)
{
    if (stopping)
        return;
    QList<int> there;
    for (int i = 0; i < slotList.size(); ++i)
        if (watchedFolder(slotList.at(i).path) == folder)
            there.append(i);
    there = inArrivalOrder(there);
    if (there.isEmpty()) {
        look();
        return;
    }
    markSharedNodes(there);
    for (int index : qAsConst(there))
        lookAt(index);
    scheduleDeadline();
}

// Without --port every port that appears after the start is a slot of its
// own; the system is asked for its list only when /dev has changed.
void Station::lookAtSystemPorts()
{
    // A device that has been sent its reboot command may come back on a new
    // port at any moment: a new port is not judged until that update has
    // ended and the slot knows it was updated.
    for (const Slot &slot : qAsConst(slotList)) {
        if (slot.state.awaitingRestart()) {
            devicesChanged = true;
            return;
        }
    }
    const QSet<QString> now = system.reportedPorts();
    portsAtStart.intersect(now);
    for (const QString &location : now) {
        if (portsAtStart.contains(location) || slotAt(location) >= 0)
            continue;
        // Named as --list names it: ttyACM0 for /dev/ttyACM0, COM8 for \\.\COM8.
        const int cut = qMax(location.lastIndexOf(QLatin1Char('/')), location.lastIndexOf(QLatin1Char('\\')));
        slotList.append(makeSlot(location.mid(cut + 1), location));
        Slot &slot = slotList.last();
        // A device updated on one node often comes back on the next one
        // (ttyACM0 still held, the application appears as ttyACM1).
        const SlotObservation seen = system.observe(location);
        for (const Slot &other : qAsConst(slotList)) {
            const SlotState &state = other.state;
            if (&other == &slot || !state.lastUpdated()
                || !SlotState::isRestartElsewhere(seen.device, state.device(), state.updateEndedAtMs(), system.nowMs(),
                                                  restartWindowMs))
                continue;
            slot.state.adoptRestarted(seen.device, state.updateEndedAtMs());
            event(slot.name, QStringLiteral("the device updated on %1 restarted here; not flashed again").arg(other.name));
            slot.result = SlotView::Phase::Passed;
            break;
        }
        drawTable();
    }
}

int Station::slotAt(const QString &path) const
{
    const QString wanted = PortLookup::normalName(path);
    for (int i = 0; i < slotList.size(); ++i)
        if (PortLookup::normalName(slotList.at(i).path) == wanted)
            return i;
    return -1;
}

void Station::lookAt(int index)
{
    Slot &slot = slotList[index];
    // A board asked about is watched while the check-in runs: the answer
    // is for that board, never for one put in after it.
    if (slot.visit.checkIn != 0 && slot.state.state() == SlotState::State::Flashing) {
        if (boardStillThere(slot))
            return;
        leftDuringCheckIn(index);
    }
    const SlotState::State before = slot.state.state();
    if (before == SlotState::State::Flashing || slot.state.sharesNode())
        return;
    const SlotObservation seen = system.observe(slot.path);
    // Decided on a copy: while records cannot be written, an arrival that
    // would be flashed is left where it is, in whatever state the slot was.
    SlotState next = slot.state;
    const SlotState::Action action = next.observe(seen, system.nowMs());
    // The image's files are looked at for each board that would start:
    // one put in a moment after an upgrade gets no image that is not the
    // installed one.
    if (SlotState::startsUpdate(action))
        checkImageSources();
    // A stop is on its way (a signal raised the flag), or the station
    // drains: no new board.
    if (SlotState::startsUpdate(action)
        && (flasher.recordsBlocked() || flasher.stopRequested() || drainRequested || !replacedSource.isEmpty()))
        return;
    // Another station on this board (by another name of the node, or one
    // watching every new port) keeps it; it is left alone here, unrecorded.
    if (SlotState::startsUpdate(action) && !claimNode(slot, seen.device.node))
        return;
    if (!seen.present && !slot.heldBy.isEmpty()) {
        slot.heldBy.clear();
        drawTable();
    }
    // The board just updated, back, is the same board: it keeps its label.
    if (SlotState::startsUpdate(action))
        openVisit(slot);
    if (SlotState::startsUpdate(action) && action != SlotState::Action::CheckOnly && !takeScan(slot) && requireScan) {
        if (slot.visit.phase != Visit::Phase::WaitingForLabel) {
            slot.visit.phase = Visit::Phase::WaitingForLabel;
            event(slot.name, QStringLiteral("device found (%1); waiting for its label to be scanned").arg(seen.device.node));
            drawTable();
        }
        return;
    }
    if (slot.visit.phase == Visit::Phase::WaitingForLabel && !SlotState::startsUpdate(action)) {
        // Taken out before its label came: nothing happened to it.
        slot.visit.phase = Visit::Phase::Left;
        drawTable();
    }
    slot.state = next;
    if (SlotState::startsUpdate(action)) {
        if (checkInCommand.isSet() && action != SlotState::Action::CheckOnly)
            checkIn(index, action);
        else
            startUpdate(index, action);
        return;
    }
    // A board that passed keeps its PASS on the row while it may be
    // restarting; the row forgets it only when the slot is empty for good.
    if (slot.state.state() == SlotState::State::Empty && before != SlotState::State::Empty) {
        if (slot.visit.open())
            slot.visit.phase = Visit::Phase::Left; // gone before anything happened to it
        slot.view.passedAt.clear();
        slot.view.passedBeforeStart = false;
        slot.result = SlotView::Phase::Waiting;
        slot.shortOf.clear();
    }
    if (slot.state.state() != before)
        drawTable();
    if (slot.state.state() == SlotState::State::Empty && !slot.claimedNode.isEmpty()) {
        slotLocks->releaseNode(slot.claimedNode);
        slot.claimedNode.clear();
    }
    keepMemory(index);
}

// The node of the board that arrived, locked for as long as a board of this
// slot may be on it; the lock of the node before (a board that came back on
// a node of its own) is let go.
bool Station::claimNode(Slot &slot, const QString &node)
{
    if (!slotLocks || node.isEmpty() || node == slot.claimedNode)
        return true;
    QString holder;
    if (!slotLocks->claimNode(node, &holder)) {
        if (slot.heldBy != holder) {
            event(slot.name, QStringLiteral("SKIPPED: its board (%1) is another station's (%2); not flashed, not recorded")
                                     .arg(node, holder), true);
            slot.heldBy = holder;
            drawTable();
        }
        return false;
    }
    slot.heldBy.clear();
    if (!slot.claimedNode.isEmpty())
        slotLocks->releaseNode(slot.claimedNode);
    slot.claimedNode = node;
    return true;
}

// Two slots whose paths lead to one node now (links that converged after
// the start) are neither flashed: which board is in which slot is unknown.
void Station::markSharedNodes(const QList<int> &fresh)
{
    for (int i = 0; i < slotList.size(); ++i)
        if (fresh.isEmpty() || fresh.contains(i))
            slotList[i].nodeNow = system.nodeOf(slotList.at(i).path);
    QMap<QString, int> slotOfNode;
    QVector<bool> shared(slotList.size(), false);
    QStringList nodes;
    for (int i = 0; i < slotList.size(); ++i) {
        const QString node = slotList.at(i).nodeNow;
        nodes.append(node);
        if (node.isEmpty())
            continue;
        if (slotOfNode.contains(node)) {
            shared[i] = true;
            shared[slotOfNode.value(node)] = true;
        } else {
            slotOfNode.insert(node, i);
        }
    }
    for (int i = 0; i < slotList.size(); ++i) {
        Slot &slot = slotList[i];
        if (shared[i] == slot.state.sharesNode())
            continue;
        slot.state.setSharesNode(shared[i]);
        // An update under way goes on: the board it flashes was in this
        // slot before the other slot came to lead there.
        const bool flashing = slot.state.state() == SlotState::State::Flashing;
        if (shared[i] && flashing) {
            event(slot.name, QStringLiteral("another slot now leads to this slot's node (%1); this update goes on, "
                                            "nothing new is taken until they part")
                                     .arg(nodes.at(i)),
                  true);
        } else if (shared[i]) {
            event(slot.name, QStringLiteral("SKIPPED: leads to the same node as another slot (%1); not flashed")
                                     .arg(nodes.at(i)), true);
        }
        slot.sharedNode = shared[i] ? nodes.at(i) : QString();
        drawTable();
    }
}

void Station::startUpdate(int index, SlotState::Action action)
{
    Slot &slot = slotList[index];
    slot.transferClock.start();
    emit updateStarted(index);
    switch (action) {
    case SlotState::Action::Check:
        event(slot.name, QStringLiteral("device found (%1) soon after the last update; asking it").arg(slot.state.device().node));
        break;
    case SlotState::Action::CheckOnly:
        event(slot.name, QStringLiteral("the board just updated (serial number %1) is back (%2); asking it")
                                 .arg(slot.state.device().serialNumber, slot.state.device().node));
        break;
    default:
        event(slot.name, QStringLiteral("device found (%1); flashing").arg(slot.state.device().node));
        break;
    }
    showArrival(slot, action);
    drawTable();
    slot.visit.phase = Visit::Phase::Flashing;
    const quint64 visit = slot.visit.id;
    FlashJob *job = flasher.flash({portOf(slot)}, [this, index, visit, action](FlashOutcome &outcome) {
        for (auto it = jobSlots.begin(); it != jobSlots.end();)
            it = it.value() == index ? jobSlots.erase(it) : std::next(it);
        // Its slot's visit cannot have changed while the update ran (the
        // slot is not looked at meanwhile); one that did is no one's.
        if (slotList.at(index).visit.id != visit) {
            flasher.setAside(outcome);
            return;
        }
        conclude(index, action, outcome);
    });
    // The job is known by its object from here on, whatever its port is called.
    jobSlots.insert(job, index);
    slot.underWay = SlotMemory();
    connect(&job->session(), &UpdateSession::attemptStarted, this,
            [this, index](const AttemptRef &, const PortFacts &facts) { slotList[index].underWay.location = facts.location; });
    if (action != SlotState::Action::CheckOnly)
        connect(&job->session(), &UpdateSession::handshakeAccepted, this, [this, index] { noteUnderWay(index); });
    connect(&job->session(), &UpdateSession::rebootSent, this, [this, index] { slotList[index].state.rebootSent(); });
    // The board just updated here, back in its boot loader: it is asked, and
    // not flashed again.
    if (action == SlotState::Action::CheckOnly)
        connect(&job->session(), &UpdateSession::handshakeAccepted, job, &FlashJob::stop);
}

void Station::showArrival(Slot &slot, SlotState::Action action)
{
    // What comes back within the window is first of all the board that
    // passed here: the row says so until the boot loader answers. A new
    // board takes the last one's result away.
    if (action == SlotState::Action::Flash) {
        slot.view.lastResult.clear();
        slot.view.lastAt.clear();
        slot.view.lastCause.clear();
    }
    // Shown until the next board's arrival, with its result.
    if (!slot.visit.label.isEmpty() || action == SlotState::Action::Flash)
        slot.view.scanned = slot.visit.label;
    slot.view.board = slot.state.device().serialNumber.isEmpty() ? slot.state.device().node : slot.state.device().serialNumber;
    slot.view.serialNumber = slot.state.device().serialNumber;
    slot.view.usbId = slot.state.device().usbId;
    slot.view.node = slot.state.device().node;
    slot.view.percent = -1;
    slot.visit.action = action;
    slot.shortOf.clear();
}

// A slot named by its place (Windows' location path) is opened as the port
// found there now.
QString Station::portOf(const Slot &slot) const
{
    return PortLookup::isLocationPath(slot.path) ? slot.state.device().node : slot.path;
}

void Station::setCheckIn(HookRunner *runner, const HookCommand &command, int timeoutMs)
{
    hooks = runner;
    checkInCommand = runner ? command : HookCommand();
    hookTimeoutMs = timeoutMs;
}

// What a hook is told of the board in a slot: what its record will say.
QList<QPair<QString, QString>> Station::boardFacts(const Slot &slot) const
{
    const RecordOrigin &origin = flasher.recordOrigin();
    return hookEnvironment(QStringLiteral("check-in"),
                           QJsonObject {{QStringLiteral("station"), origin.station},
                                        {QStringLiteral("slot"), slot.name},
                                        {QStringLiteral("port"), portOf(slot)},
                                        {QStringLiteral("serial_number"), slot.state.device().serialNumber},
                                        {QStringLiteral("usb_id"), slot.state.device().usbId},
                                        {QStringLiteral("scanned"), slot.visit.label},
                                        {QStringLiteral("image_sha256"), flasher.imageFacts().sha256},
                                        {QStringLiteral("operator"), origin.operatorName},
                                        {QStringLiteral("lot"), origin.lot},
                                        {QStringLiteral("work_order"), origin.workOrder},
                                        {QStringLiteral("record_id"), slot.visit.recordId}});
}

// The board is asked about before it is flashed; it waits in its slot
// meanwhile (the slot is taken), and the other slots go on.
void Station::checkIn(int index, SlotState::Action action)
{
    Slot &slot = slotList[index];
    showArrival(slot, action);
    emit updateStarted(index);
    event(slot.name, QStringLiteral("device found (%1); asking the check-in").arg(slot.state.device().node));
    HookCall call;
    call.name = QStringLiteral("check-in");
    call.command = checkInCommand;
    call.timeoutMs = hookTimeoutMs;
    call.environment = boardFacts(slot);
    const QDateTime started = QDateTime::currentDateTimeUtc();
    const qint64 startedMs = system.nowMs();
    const QString name = slot.name;
    const quint64 visit = slot.visit.id;
    slot.visit.phase = Visit::Phase::CheckingIn;
    slot.visit.checkIn = hooks->start(
            call, [this, name](const QString &line) { event(name, QStringLiteral("check-in: %1").arg(line)); },
            [this, index, visit, action, call, started, startedMs](const HookResult &result) {
                // An answer for a board that has left since is no one's.
                if (slotList.at(index).visit.id != visit || slotList.at(index).visit.checkIn == 0)
                    return;
                checkedIn(index, action, call, result, started, startedMs);
            });
    drawTable();
}

// The board the slot took is still the one at its path (the same node, not
// one put in after it).
bool Station::boardStillThere(const Slot &slot) const
{
    const SlotObservation there = system.observe(slot.path);
    return there.present && there.device.sameNodeAs(slot.state.device());
}

// The board was taken out (or swapped) while the check-in was asked about
// it: nothing was sent to it, so nothing is recorded, and the answer that
// may still come is for nobody. Its label goes with it.
void Station::leftDuringCheckIn(int index)
{
    Slot &slot = slotList[index];
    hooks->cancel(slot.visit.checkIn);
    slot.visit.checkIn = 0;
    slot.visit.phase = Visit::Phase::Left;
    QString text = QStringLiteral("the board (%1) was taken out during its check-in; not flashed, not recorded")
                           .arg(slot.state.device().node);
    if (!slot.visit.label.isEmpty())
        text += QStringLiteral("; its label %1 is let go (scan it again with the board)").arg(std::exchange(slot.visit.label, QString()));
    event(slot.name, text, true);
    slot.view.scanned.clear();
    slot.state.untried();
    keepMemory(index);
    drawTable();
}

void Station::checkedIn(int index, SlotState::Action action, const HookCall &call, const HookResult &result,
                        const QDateTime &started, qint64 startedMs)
{
    Slot &slot = slotList[index];
    if (stopping) {
        slot.visit.checkIn = 0;
        slot.visit.phase = Visit::Phase::Arrived;
        slot.state.untried();
        keepMemory(index);
        return;
    }
    if (result.succeeded()) {
        // The answer may come before the station has looked since the board
        // left: the board it is for must still be there.
        if (!boardStillThere(slot)) {
            leftDuringCheckIn(index);
            lookAgain(index);
            return;
        }
        slot.visit.checkIn = 0;
        // Replaced during the check-in: the board waits, unflashed, as any
        // new board now does.
        checkImageSources();
        if (!replacedSource.isEmpty()) {
            slot.visit.phase = Visit::Phase::Arrived;
            slot.state.untried();
            lookAgain(index);
            return;
        }
        startUpdate(index, action);
        return;
    }
    slot.visit.checkIn = 0;
    // Nothing was sent: the board is as it came, and waits to be taken out.
    FlashOutcome outcome;
    const bool byOperator = result.end == HookResult::End::Cancelled;
    outcome.result = byOperator ? FlashResult::Interrupted : FlashResult::Refused;
    outcome.slot = slot.name;
    outcome.scanned = std::exchange(slot.visit.label, QString());
    outcome.recordId = slot.visit.recordId;
    slot.visit.phase = Visit::Phase::Ended;
    outcome.started = started;
    outcome.seconds = double(system.nowMs() - startedMs) / 1000.0;
    AttemptResult &attempt = outcome.run.decisive;
    attempt.facts = PortLookup::describe(portOf(slot));
    attempt.facts.port = portOf(slot);
    if (attempt.facts.serialNumber.isEmpty())
        attempt.facts.serialNumber = slot.state.device().serialNumber;
    if (attempt.facts.usbId.isEmpty())
        attempt.facts.usbId = slot.state.device().usbId;
    attempt.step = UpdateStep::Open;
    attempt.message = byOperator ? QStringLiteral("stopped by the operator during the check-in") : result.reason(call);
    if (byOperator)
        attempt.cause = AttemptCause::Interrupted;
    slot.state.flashFinished(SlotState::Outcome::Failed, system.nowMs());
    flasher.record(outcome);
    showResult(slot, outcome);
    lookAgain(index);
}

// The one decision when an update ends: a board never tried (no record;
// tried again where it can be), the updated board restarting (no record), or
// a result to record, with what the record says about the slot; then what
// the slot shows and what is looked at next.
void Station::conclude(int index, SlotState::Action action, FlashOutcome &outcome)
{
    Slot &slot = slotList[index];
    const qint64 now = system.nowMs();
    AttemptResult &attempt = outcome.run.decisive;
    outcome.slot = slot.name;
    outcome.scanned = slot.visit.label;
    outcome.recordId = slot.visit.recordId;
    // New ports waited while this update could still come back on one.
    if (watchSystem && devicesChanged && !stopping)
        settleTimer->start();
    const UpdateEnd end = UpdateEnd::classify(outcome, action, slot.visit.stoppedByOperator, stopping);
    slot.visit.stoppedByOperator = false;
    switch (end.kind) {
    case UpdateEnd::Kind::StoppedByOperator:
        // Recorded as such, sent or not; the board waits to be taken out,
        // or to be asked again by hand.
        outcome.result = FlashResult::Interrupted;
        attempt.message = QStringLiteral("stopped by the operator");
        slot.visit.label.clear();
        slot.visit.phase = Visit::Phase::Ended;
        slot.state.flashFinished(SlotState::Outcome::Failed, now);
        flasher.record(outcome);
        showResult(slot, outcome);
        keepMemory(index);
        scheduleDeadline();
        return;
    case UpdateEnd::Kind::Untried:
        flasher.setAside(outcome);
        slot.visit.phase = Visit::Phase::Arrived;
        slot.state.untried();
        lookAgain(index);
        return;
    case UpdateEnd::Kind::WaitForResources: {
        // Tried again as soon as the others give some back.
        const QString want = attempt.systemReason == QString::fromLocal8Bit(std::strerror(ENOMEM))
                ? QStringLiteral("memory")
                : QStringLiteral("file descriptors");
        event(slot.name, QStringLiteral("cannot open %1 yet (%2); the board waits until the system has %3 to spare")
                                 .arg(attempt.facts.port, attempt.systemReason, want), true);
        slot.shortOf = want;
        drawTable();
        retryArrival(index, shortageRetryMs);
        return;
    }
    case UpdateEnd::Kind::RefusedOpen:
        if (slot.state.tryOpenAgain(now)) {
            retryArrival(index, 200);
            return;
        }
        break;
    case UpdateEnd::Kind::Ended:
        break;
    }

    const qint64 sinceUpdate = action != SlotState::Action::Flash ? now - slot.state.checkedUpdateEndedAtMs() : -1;
    if (end.backInBootLoader) {
        outcome.result = FlashResult::Failed;
        attempt.message = QStringLiteral("back in the boot loader %1 s after its update; not flashed again")
                                  .arg(double(sinceUpdate) / 1000.0, 0, 'f', 1);
    }
    if (end.answeredAfterSlotUpdate)
        outcome.secondsSinceSlotUpdate = double(sinceUpdate) / 1000.0;
    if (slot.state.flashFinished(end.slotOutcome, now)) {
        event(slot.name, QStringLiteral("the updated board restarted (%1, silent at the handshake); not flashed, not recorded")
                                 .arg(attempt.facts.location));
        // Its label was meant for a board still to come.
        if (!slot.visit.label.isEmpty())
            labels.giveBack(std::exchange(slot.visit.label, QString()));
        slot.visit.phase = Visit::Phase::Ended;
        slot.result = SlotView::Phase::Restarted;
        drawTable();
        lookAgain(index);
        return;
    }
    slot.visit.label.clear();
    slot.visit.phase = Visit::Phase::Ended;
    flasher.record(outcome);
    showResult(slot, outcome);
    // The device may have left while it was being flashed.
    lookAgain(index);
}

// After an update ends, its slot as it is now.
void Station::lookAgain(int index)
{
    keepMemory(index);
    if (!stopping)
        lookAt(index);
    scheduleDeadline();
}

// One action for the operator, from how the board's update ended.
SlotView::Remedy Station::remedyFor(const FlashOutcome &outcome)
{
    using Remedy = SlotView::Remedy;
    const AttemptResult &attempt = outcome.run.decisive;
    if (outcome.result == FlashResult::Refused)
        return Remedy::SetAside; // the factory's system said no to this board
    if (outcome.result == FlashResult::Interrupted)
        return Remedy::Retry;
    switch (attempt.cause) {
    case AttemptCause::OpenFailed:
        return Remedy::CallEngineering;
    case AttemptCause::Refused:
        return Remedy::SetAside; // its boot loader refused the image
    case AttemptCause::NoAnswer:
    case AttemptCause::BadAnswer:
    case AttemptCause::Lost:
        return Remedy::ReseatAndRetry;
    case AttemptCause::None:
    case AttemptCause::Interrupted:
    case AttemptCause::Answered:
        break;
    }
    // Back in its boot loader after its update: it does not keep the image.
    return Remedy::SetAside;
}

void Station::showResult(Slot &slot, const FlashOutcome &outcome)
{
    const bool updated = outcome.result == FlashResult::Updated;
    const AttemptResult &attempt = outcome.run.decisive;
    slot.view.answerMs = attempt.answerMsMedian;
    if (updated && !outcome.scanned.isEmpty())
        labels.passed(outcome.scanned, timeOfDay());
    if (updated) {
        event(slot.name, QStringLiteral("PASS: updated, %1 bytes in %2 s").arg(attempt.totalBytes).arg(outcome.seconds, 0, 'f', 1));
        slot.view.passedAt = timeOfDay();
        slot.view.passedBeforeStart = false;
        slot.view.lastResult = QStringLiteral("PASS");
        slot.view.lastAt = slot.view.passedAt;
        slot.view.lastCause.clear();
        slot.result = SlotView::Phase::Passed;
        slot.view.remedy = SlotView::Remedy::None;
        drawTable();
    } else {
        const bool refused = outcome.result == FlashResult::Refused;
        const QString cause = outcome.result == FlashResult::Interrupted ? QStringLiteral("interrupted")
                : refused                                              ? QStringLiteral("refused: ") + attempt.message
                                                                       : attempt.message;
        event(slot.name, (refused ? QStringLiteral("REFUSED by the check-in, not flashed: %1") : QStringLiteral("FAIL: %1"))
                                 .arg(attempt.message), true);
        slot.view.passedAt.clear();
        slot.view.passedBeforeStart = false;
        slot.view.failedAt = timeOfDay();
        slot.view.lastResult = QStringLiteral("FAIL");
        slot.view.lastAt = slot.view.failedAt;
        slot.view.lastCause = cause;
        slot.view.remedy = remedyFor(outcome);
        slot.failure = cause;
        slot.result = SlotView::Phase::Failed;
        drawTable();
    }
    if (ringBell) {
        // One ring for a pass, three for a failure.
        console.bell();
        if (!updated) {
            console.bell();
            console.bell();
        }
    }
}

bool Station::stopSlot(int index)
{
    if (index < 0 || index >= slotList.size())
        return false;
    if (const quint64 asked = slotList.at(index).visit.checkIn) {
        hooks->cancel(asked);
        event(slotList.at(index).name, QStringLiteral("stopped by the operator"), true);
        HookCall call;
        call.name = QStringLiteral("check-in");
        HookResult result;
        result.end = HookResult::End::Cancelled;
        checkedIn(index, slotList.at(index).visit.action, call, result, QDateTime::currentDateTimeUtc(), system.nowMs());
        return true;
    }
    for (auto it = jobSlots.cbegin(); it != jobSlots.cend(); ++it) {
        if (it.value() != index)
            continue;
        slotList[index].visit.stoppedByOperator = true;
        event(slotList.at(index).name, QStringLiteral("stopped by the operator"), true);
        static_cast<FlashJob *>(const_cast<QObject *>(it.key()))->stop();
        return true;
    }
    return false;
}

bool Station::retrySlot(int index)
{
    if (index < 0 || index >= slotList.size() || stopping)
        return false;
    Slot &slot = slotList[index];
    if (!slot.state.retry())
        return false;
    event(slot.name, QStringLiteral("asked again by the operator"));
    slot.view.passedAt.clear();
    slot.view.passedBeforeStart = false;
    lookAt(index);
    scheduleDeadline();
    return true;
}

StationSummary Station::summary() const
{
    StationSummary summary;
    summary.station = flasher.recordOrigin().station;
    const ImageFacts &image = flasher.imageFacts();
    summary.imageLabel = image.label.isEmpty() ? image.source : image.label;
    summary.imageSha256 = image.sha256;
    summary.imageSize = image.size;
    summary.passed = flasher.count(FlashResult::Updated);
    summary.failed = flasher.count(FlashResult::Failed);
    summary.noDevice = flasher.count(FlashResult::NoDevice);
    summary.interrupted = flasher.count(FlashResult::Interrupted);
    summary.refused = flasher.count(FlashResult::Refused);
    summary.undelivered = undelivered ? undelivered() : 0;
    summary.runningMs = startedAtMs >= 0 ? system.nowMs() - startedAtMs : 0;
    summary.draining = drainRequested;
    summary.restartNeeded = replacedSource;
    summary.recordsBlockedBy = flasher.recordsBlockedBy();
    summary.recordsWaiting = flasher.recordsMissing();
    summary.views = views();
    summary.labelsWaiting = labels.waiting();
    summary.outsideNotice = outsideNotice;
    return summary;
}

QList<SlotSetting> Station::slotSettings() const
{
    QList<SlotSetting> settings;
    for (const Slot &slot : slotList)
        settings.append(SlotSetting {slot.name, slot.path});
    return settings;
}

// The arrival is looked at again after `ms`, as if it had not been seen.
void Station::retryArrival(int index, int ms)
{
    Alarm *alarm = system.timers().make(this);
    connect(alarm, &Alarm::timeout, this, [this, index, alarm] {
        alarm->deleteLater();
        Slot &again = slotList[index];
        again.state.untried();
        again.visit.phase = Visit::Phase::Arrived; // the same board, taken again
        keepMemory(index);
        if (!stopping)
            lookAt(index);
    });
    alarm->start(ms);
}

void Station::onProgress(FlashJob *job, qint64 acknowledged, qint64 total)
{
    const int index = jobSlots.value(job, -1);
    if (index < 0)
        return;
    Slot &slot = slotList[index];
    const double seconds = double(slot.transferClock.nsecsElapsed()) / 1e9;
    const double rate = seconds > 0 ? double(acknowledged) / seconds / 1000.0 : 0;
    slot.view.percent = int(total > 0 ? acknowledged * 100 / total : 0);
    // How far it got, should the station stop without finishing it: noted
    // at each quarter, which costs three small writes per board (the last
    // quarter is the end's, which the update's own end writes at once).
    slot.underWay.totalBytes = total;
    if (slot.underWay.kind == SlotMemory::Kind::UnderWay && total > 0 && acknowledged < total
        && acknowledged * 4 / total > slot.underWay.bytesAcknowledged * 4 / total) {
        slot.underWay.bytesAcknowledged = acknowledged;
        keepMemory(index);
    }
    slot.view.rateKBps = rate;
    drawTable(TableChange::Progress);
}

void Station::onRecordFailed(const QString &error)
{
    event(QString(), QStringLiteral("records cannot be written (%1): no new device is taken until they can").arg(error), true);
    drawTable();
}

void Station::scheduleDeadline()
{
    qint64 earliest = -1;
    for (const Slot &slot : qAsConst(slotList)) {
        const qint64 deadline = slot.state.deadlineMs();
        if (deadline >= 0 && (earliest < 0 || deadline < earliest))
            earliest = deadline;
    }
    if (earliest < 0)
        deadlineTimer->stop();
    else
        deadlineTimer->start(int(qMax<qint64>(0, earliest - system.nowMs())));
}

// One line per event, with the time and the slot; failures on stderr.
void Station::event(const QString &slotName, const QString &text, bool failure)
{
    if (!slotName.isEmpty()) {
        for (int i = 0; i < slotList.size(); ++i)
            if (slotList.at(i).name == slotName)
                emit slotEvent(i, text, failure);
    }
    emit said(slotName, text, failure);
    const QString line = slotName.isEmpty() ? QStringLiteral("%1 station: %2").arg(timeOfDay(), text)
                                            : QStringLiteral("%1 %2: %3").arg(timeOfDay(), slotName, text);
    if (failure)
        console.failure(line);
    else
        console.line(line);
}

// What the operator reads of a slot, from its state machine and its last
// result; never kept beside them.
SlotView::Phase Station::phaseOf(const Slot &slot, QString *cause)
{
    using Phase = SlotView::Phase;
    const SlotState::State state = slot.state.state();
    if (!slot.heldBy.isEmpty()) {
        *cause = slot.heldBy;
        return Phase::HeldElsewhere;
    }
    if (!slot.sharedNode.isEmpty() && state != SlotState::State::Flashing) {
        *cause = slot.sharedNode;
        return Phase::Skipped;
    }
    if (!slot.shortOf.isEmpty()) {
        *cause = slot.shortOf;
        return Phase::OutOfResources;
    }
    if (slot.visit.phase == Visit::Phase::WaitingForLabel)
        return Phase::NeedsScan;
    switch (state) {
    case SlotState::State::Empty:
        return Phase::Waiting;
    case SlotState::State::Flashing:
        if (slot.visit.phase == Visit::Phase::CheckingIn)
            return Phase::CheckingIn;
        // What comes back after a PASS is that board until its boot loader
        // answers and takes the image: then it is a new board.
        return slot.visit.action != SlotState::Action::Flash && !slot.view.passedAt.isEmpty() && slot.view.percent < 0
                ? Phase::Asking
                : Phase::Flashing;
    case SlotState::State::AwayAfterUpdate:
        return slot.view.passedAt.isEmpty() ? Phase::Waiting : Phase::Restarting;
    case SlotState::State::Done:
        if (slot.result == Phase::Failed)
            *cause = slot.failure;
        return slot.result;
    }
    return Phase::Waiting;
}

QList<SlotView> Station::views() const
{
    QList<SlotView> all;
    for (const Slot &slot : slotList) {
        SlotView view = slot.view;
        view.slot = slot.name;
        view.state = slot.state.state();
        view.phase = phaseOf(slot, &view.cause);
        if (view.phase == SlotView::Phase::Waiting)
            view.nextLabel = labels.nextFor(slot.name);
        all.append(view);
    }
    return all;
}

namespace {
// A redraw (and a publication) at every change of every slot cost a station
// of 32 slots more than its updates: a change of state is shown within a
// tenth of a second, progress alone twice a second.
constexpr qint64 tableGapMs = 100;
constexpr qint64 progressGapMs = 500;
} // namespace

void Station::drawTable(TableChange change)
{
    emit changed();
    // A terminal shows every change of state, and progress ten times a
    // second, as it always did: a person reads it.
    const bool toConsole = console.isLive()
            && (change == TableChange::State || !sinceConsole.isValid() || sinceConsole.elapsed() >= tableGapMs);
    bool toPublish = false;
    if (!statePath.isEmpty() || tableSink) {
        const qint64 gap = change == TableChange::Progress ? progressGapMs : tableGapMs;
        const qint64 sinceLast = lastTableMs < 0 ? gap : system.nowMs() - lastTableMs;
        if (sinceLast >= gap || sinceLast < 0) {
            toPublish = true;
        } else {
            const int wait = int(gap - sinceLast);
            if (!tableTimer->isActive() || tableTimer->remainingTime() > wait)
                tableTimer->start(wait);
        }
    }
    if (toConsole || toPublish)
        drawTableNow(toConsole, toPublish);
}

// What is pending is published before the station says it has stopped, and
// before anyone is told the table is on its disk, so that the last table
// written is the last state.
void Station::flushTable()
{
    if (tableTimer->isActive())
        drawTableNow(false, true);
}

// On a terminal: a header with the counts since the start, then one row per
// slot; every row is cut to the terminal's width by the console.
void Station::drawTableNow(bool toConsole, bool toPublish)
{
    if (toConsole)
        sinceConsole.start();
    if (toPublish) {
        tableTimer->stop();
        lastTableMs = system.nowMs();
    }
    QStringList rows;
    // Short, and the counter that needs action first: a narrow screen cuts
    // the end of the line.
    QString header = timeOfDay();
    // Records on their way to the disk are not missing until it refuses
    // them or stops answering.
    if (flasher.recordsBlocked())
        header += QStringLiteral("  NOT RECORDED %1").arg(flasher.recordsMissing());
    header += QStringLiteral("  PASS %1  FAIL %2  no boot loader %3  interrupted %4")
                      .arg(flasher.count(FlashResult::Updated))
                      .arg(flasher.count(FlashResult::Failed))
                      .arg(flasher.count(FlashResult::NoDevice))
                      .arg(flasher.count(FlashResult::Interrupted));
    if (checkInCommand.isSet())
        header += QStringLiteral("  refused %1").arg(flasher.count(FlashResult::Refused));
    if (undelivered && undelivered() > 0)
        header += QStringLiteral("  UNDELIVERED %1").arg(undelivered());
    rows.append(header);
    if (!imageLine.isEmpty())
        rows.append(imageLine);
    if (drainRequested)
        rows.append(QStringLiteral("DRAINING: taking no new board; stops when %1 update(s) under way have finished")
                            .arg(flasher.running()));
    else if (!replacedSource.isEmpty())
        rows.append(QStringLiteral("RESTART NEEDED: %1; taking no new board").arg(replacedSource));
    else if (flasher.recordsBlocked())
        rows.append(QStringLiteral("NOT TAKING DEVICES: records cannot be written (%1)").arg(flasher.recordsBlockedBy()));
    const QStringList waiting = labels.waiting();
    if (!waiting.isEmpty())
        rows.append(QStringLiteral("LABELS WAITING for their boards: %1").arg(waiting.join(QStringLiteral(", "))));
    if (!outsideNotice.isEmpty())
        rows.append(outsideNotice.toUpper().left(1) + outsideNotice.mid(1));
    // Long by-path names differ at their end: that is what is kept of them.
    const int nameWidth = 24;
    int width = 0;
    for (const Slot &slot : qAsConst(slotList))
        width = qMax(width, qMin(nameWidth, int(slot.name.size())));
    QStringList slotRows;
    QList<int> urgency;
    const QList<SlotView> all = views();
    for (const SlotView &view : all) {
        const QString name = view.slot.size() > nameWidth ? QStringLiteral("…") + view.slot.right(nameWidth - 1) : view.slot;
        slotRows.append(QStringLiteral("%1  %2").arg(name, -width).arg(view.text()));
        urgency.append(view.urgency());
    }
    if (toConsole)
        console.setBlock(fitTable(rows, slotRows, urgency, console.blockRows()));
    if (toPublish)
        publish(rows, slotRows);
}

QStringList Station::fitTable(const QStringList &head, const QStringList &slotRows, const QList<int> &urgency, int height)
{
    if (head.size() + slotRows.size() <= height)
        return head + slotRows;
    // The head always; of the slots as many as fit beside the line that
    // says how many are not shown.
    const int room = qMax(0, height - int(head.size()) - 1);
    QList<int> order;
    for (int i = 0; i < slotRows.size(); ++i)
        order.append(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return urgency.value(a) > urgency.value(b); });
    order = order.mid(0, room);
    std::sort(order.begin(), order.end());
    QStringList table = head;
    for (int i : qAsConst(order))
        table.append(slotRows.at(i));
    table.append(QStringLiteral("… %1 more slots not shown").arg(slotRows.size() - order.size()));
    return table;
}

// The table for naviro2flash --monitor: the operator's screen when the
// station runs as a service. Its rows with what a monitor needs to lay them
// out for its own terminal (each slot's urgency), and who published them, so
// that a monitor can tell a station that is gone. Written whole and renamed
// into place, so that a reader never sees half of it.
void Station::publish(const QStringList &head, const QStringList &slotRows)
{
    if (statePath.isEmpty() && !tableSink)
        return;
    PublishedTable table;
    table.pid = QCoreApplication::applicationPid();
    table.pidStart = ownProcessStart();
    table.host = QSysInfo::machineHostName();
    table.published = QDateTime::currentDateTimeUtc();
    table.head = QStringList {QStringLiteral("naviro2flash station, pid %1").arg(table.pid)} + head;
    table.slotRows = slotRows;
    table.summary = summary();
    for (const SlotView &view : qAsConst(table.summary.views))
        table.urgency.append(view.urgency());
    // Readable by anyone: the operator's account runs --monitor, and a
    // service's umask would keep it from the table. Only the latest table
    // matters: one that waits for its disk is replaced by a newer one.
    const QString path = statePath;
    const QByteArray text = table.toJson();
    if (tableSink)
        tableSink(text);
    if (path.isEmpty())
        return;
    tableWriter->post([path, text](QString *error) { return NativeFile::replace(path, text, 0644, error); }, false,
                      QStringLiteral("table"));
}

Station::~Station()
{
    // A writer still held by a hung disk goes with the process.
    if (tableWriter && !tableWriter->stopWithin(2000))
        (void)tableWriter.release();
}

void Station::setStatePath(const QString &path)
{
    statePath = path;
    if (!statePath.isEmpty() && !tableWriter)
        tableWriter = std::make_unique<DiskWorker>(QStringLiteral("table"));
}

void Station::setNotice(const QString &text)
{
    if (text == outsideNotice)
        return;
    outsideNotice = text;
    refresh();
}

void Station::withdrawTable(int ms)
{
    tableTimer->stop();
    if (!tableWriter)
        return;
    const QString path = statePath;
    tableWriter->post([path](QString *) {
        PublishedTable::withdraw(path);
        return true;
    }, false, QStringLiteral("table"));
    tableWriter->finish(ms);
}

bool Station::tablePublished(int ms)
{
    flushTable();
    return !tableWriter || tableWriter->finish(ms);
}

