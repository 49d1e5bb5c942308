#include "station.h"

#include "console.h"
#include "flasher.h"
#include "portfacts.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

namespace {

QString timeOfDay()
{
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
}

// Where the system keeps its serial device nodes; watched without --port.
const QString deviceFolder = QStringLiteral("/dev");

QSet<QString> reportedPorts()
{
    QSet<QString> locations;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports)
        locations.insert(info.systemLocation());
    return locations;
}

} // namespace

Station::Station(Flasher &flasher, Console &console, const QList<SlotSetting> &slotSettings, qint64 restartWindowMs, QObject *parent)
    : QObject(parent)
    , flasher(flasher)
    , console(console)
    , watchSystem(slotSettings.isEmpty())
    , restartWindowMs(restartWindowMs)
{
    for (const SlotSetting &setting : slotSettings)
        slotList.append(Slot {setting.name, setting.path, SlotState(restartWindowMs), {}, {}});
    // A device being plugged in changes a folder several times within a few
    // milliseconds (the node, then its links); one look after the burst.
    settleTimer.setSingleShot(true);
    settleTimer.setInterval(5);
    fallbackTimer.setInterval(fallbackLookMs);
    deadlineTimer.setSingleShot(true);
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, [this](const QString &folder) {
        if (folder == deviceFolder)
            devicesChanged = true;
        settleTimer.start();
    });
    connect(&settleTimer, &QTimer::timeout, this, &Station::look);
    connect(&fallbackTimer, &QTimer::timeout, this, &Station::look);
    connect(&deadlineTimer, &QTimer::timeout, this, &Station::look);
    connect(&flasher, &Flasher::progress, this, &Station::onProgress);
    connect(&flasher, &Flasher::recordFailed, this, &Station::onRecordFailed);
}

QString Station::watchedFolder(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

bool Station::start(QString *error)
{
    QStringList folders;
    if (watchSystem) {
        folders.append(deviceFolder);
        portsAtStart = reportedPorts();
    }
#ifdef Q_OS_WIN
    // A slot is a COM port's name; the port list is looked at instead.
    Q_UNUSED(error)
    devicesChanged = watchSystem;
    folders.clear();
#else
    for (const Slot &slot : qAsConst(slotList)) {
        const QString folder = watchedFolder(slot.path);
        if (!QFileInfo(folder).isDir()) {
            *error = QStringLiteral("the folder of slot %1 does not exist: %2").arg(slot.name, folder);
            return false;
        }
        if (!folders.contains(folder))
            folders.append(folder);
    }
    watcher.addPaths(folders);
#endif
    clock.start();
    fallbackTimer.start();
    for (Slot &slot : slotList)
        setDisplay(slot, QStringLiteral("waiting"));
    look();
    return true;
}

void Station::stop()
{
    stopping = true;
    fallbackTimer.stop();
    settleTimer.stop();
    deadlineTimer.stop();
    watcher.disconnect(this);
    if (flasher.running() == 0) {
        emit stopped();
        return;
    }
    connect(&flasher, &Flasher::idle, this, &Station::stopped, Qt::UniqueConnection);
    flasher.stopAll();
}

SlotObservation Station::observe(const QString &path) const
{
    SlotObservation seen;
    const PortFacts facts = PortLookup::describe(path);
    seen.present = !facts.location.isEmpty();
    seen.device.node = facts.location;
    seen.device.serialNumber = facts.serialNumber;
    seen.device.usbId = facts.usbId;
    return seen;
}

void Station::look()
{
    if (stopping)
        return;
    // A folder that went away (udev removes /dev/serial/by-path with the last
    // device) is watched again once it is back.
#ifdef Q_OS_WIN
    devicesChanged = watchSystem;
#else
    const QStringList watched = watcher.directories();
    for (const Slot &slot : qAsConst(slotList)) {
        const QString folder = watchedFolder(slot.path);
        if (!watched.contains(folder) && QFileInfo(folder).isDir())
            watcher.addPath(folder);
    }
#endif
    // The system's port list is costly (it opens every candidate node): it
    // is asked for only when /dev has changed.
    if (watchSystem && devicesChanged) {
        devicesChanged = false;
        lookAtSystemPorts();
    }
    if (!blockedBy.isEmpty() && flasher.retryRecords()) {
        event(QString(), QStringLiteral("records can be written again; taking devices"));
        blockedBy.clear();
        drawTable();
    }
    for (int i = 0; i < slotList.size(); ++i)
        lookAt(i);
    scheduleDeadline();
}

// Without --port every port that appears after the start is a slot of its
// own; the system is asked for its list only when /dev has changed.
void Station::lookAtSystemPorts()
{
    const QSet<QString> now = reportedPorts();
    portsAtStart.intersect(now);
    for (const QString &location : now) {
        if (portsAtStart.contains(location) || slotAt(location) >= 0)
            continue;
        slotList.append(Slot {QFileInfo(location).fileName(), location, SlotState(restartWindowMs), {}, {}});
        Slot &slot = slotList.last();
        // A device updated on one node often comes back on the next one
        // (ttyACM0 still held, the application appears as ttyACM1).
        const SlotObservation seen = observe(location);
        for (const Slot &other : qAsConst(slotList)) {
            const SlotState &state = other.state;
            if (&other == &slot || !state.lastUpdated()
                || !SlotState::isRestartElsewhere(seen.device, state.device(), state.updateEndedAtMs(), clock.elapsed(),
                                                  restartWindowMs))
                continue;
            slot.state.adoptRestarted(seen.device, state.updateEndedAtMs());
            event(slot.name, QStringLiteral("the device updated on %1 restarted here; not flashed again").arg(other.name));
            setDisplay(slot, QStringLiteral("remove the device"));
            break;
        }
        if (slot.state.state() == SlotState::State::Empty)
            setDisplay(slot, QStringLiteral("waiting"));
    }
}

int Station::slotAt(const QString &path) const
{
    for (int i = 0; i < slotList.size(); ++i)
        if (slotList.at(i).path == path)
            return i;
    return -1;
}

void Station::lookAt(int index)
{
    Slot &slot = slotList[index];
    const SlotState::State before = slot.state.state();
    if (before == SlotState::State::Flashing)
        return;
    // While records cannot be written no new device is taken.
    if (!blockedBy.isEmpty() && before == SlotState::State::Empty)
        return;
    const SlotObservation seen = observe(slot.path);
    switch (slot.state.observe(seen, clock.elapsed())) {
    case SlotState::Action::Flash:
        startUpdate(index);
        return;
    case SlotState::Action::RestartSeen:
        event(slot.name, QStringLiteral("the updated device restarted (%1); not flashed again").arg(seen.device.node));
        setDisplay(slot, QStringLiteral("remove the device"));
        return;
    case SlotState::Action::Left:
    case SlotState::Action::None:
        break;
    }
    if (slot.state.state() == SlotState::State::Empty && before != SlotState::State::Empty)
        setDisplay(slot, QStringLiteral("waiting"));
}

void Station::startUpdate(int index)
{
    Slot &slot = slotList[index];
    slot.transferClock.start();
    event(slot.name, QStringLiteral("device found (%1); flashing").arg(slot.state.device().node));
    setDisplay(slot, QStringLiteral("flashing"));
    const QString path = slot.path;
    flasher.flash({path}, [this, path](const FlashOutcome &outcome) { onFinished(path, outcome); });
}

void Station::onProgress(const QString &port, qint64 acknowledged, qint64 total)
{
    const int index = slotAt(port);
    if (index < 0)
        return;
    Slot &slot = slotList[index];
    const double seconds = double(slot.transferClock.nsecsElapsed()) / 1e9;
    const double rate = seconds > 0 ? double(acknowledged) / seconds / 1000.0 : 0;
    slot.display = QStringLiteral("flashing %1 %  %2 kB/s")
                           .arg(total > 0 ? acknowledged * 100 / total : 0)
                           .arg(rate, 0, 'f', 1);
    // A redraw at every chunk of every slot would cost more than the updates.
    if (!sinceTable.isValid() || sinceTable.elapsed() >= 100 || acknowledged == total)
        drawTable();
}

void Station::onFinished(const QString &path, const FlashOutcome &outcome)
{
    const int index = slotAt(path);
    if (index < 0)
        return;
    Slot &slot = slotList[index];
    const bool updated = outcome.result == FlashResult::Updated;
    slot.state.flashFinished(updated, clock.elapsed());
    const AttemptResult &attempt = outcome.run.decisive;
    if (updated) {
        event(slot.name, QStringLiteral("PASS: updated, %1 bytes in %2 s").arg(attempt.totalBytes).arg(outcome.seconds, 0, 'f', 1));
        setDisplay(slot, QStringLiteral("PASS at %1; remove the device").arg(timeOfDay()));
    } else {
        const QString cause = outcome.result == FlashResult::Interrupted ? QStringLiteral("interrupted") : attempt.message;
        event(slot.name, QStringLiteral("FAIL: %1").arg(attempt.message), true);
        setDisplay(slot, QStringLiteral("FAIL at %1: %2; remove the device").arg(timeOfDay(), cause));
    }
    if (ringBell)
        console.bell();
    // The device may have left while it was being flashed.
    if (!stopping)
        lookAt(index);
    scheduleDeadline();
}

void Station::onRecordFailed(const QString &error)
{
    blockedBy = error;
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
        deadlineTimer.stop();
    else
        deadlineTimer.start(int(qMax<qint64>(0, earliest - clock.elapsed())));
}

// One line per event, with the time and the slot; failures on stderr.
void Station::event(const QString &slotName, const QString &text, bool failure)
{
    const QString line = slotName.isEmpty() ? QStringLiteral("%1 station: %2").arg(timeOfDay(), text)
                                            : QStringLiteral("%1 %2: %3").arg(timeOfDay(), slotName, text);
    if (failure)
        console.failure(line);
    else
        console.line(line);
}

void Station::setDisplay(Slot &slot, const QString &text)
{
    slot.display = text;
    drawTable();
}

// On a terminal: a header with the counts since the start, then one row per
// slot; every row is cut to the terminal's width by the console.
void Station::drawTable()
{
    if (!console.isLive())
        return;
    sinceTable.start();
    QStringList rows;
    QString header = QStringLiteral("%1  %2 updated, %3 failed, %4 without a boot loader, %5 interrupted")
                             .arg(timeOfDay())
                             .arg(flasher.count(FlashResult::Updated))
                             .arg(flasher.count(FlashResult::Failed))
                             .arg(flasher.count(FlashResult::NoDevice))
                             .arg(flasher.count(FlashResult::Interrupted));
    if (flasher.recordsMissing() > 0)
        header += QStringLiteral(", %1 without a record").arg(flasher.recordsMissing());
    rows.append(header);
    if (!blockedBy.isEmpty())
        rows.append(QStringLiteral("NOT TAKING DEVICES: records cannot be written (%1)").arg(blockedBy));
    // Long by-path names differ at their end: that is what is kept of them.
    const int nameWidth = 24;
    int width = 0;
    for (const Slot &slot : qAsConst(slotList))
        width = qMax(width, qMin(nameWidth, int(slot.name.size())));
    for (const Slot &slot : qAsConst(slotList)) {
        const QString name = slot.name.size() > nameWidth ? QStringLiteral("…") + slot.name.right(nameWidth - 1) : slot.name;
        rows.append(QStringLiteral("%1  %2").arg(name, -width).arg(slot.display));
    }
    console.setBlock(rows);
}
