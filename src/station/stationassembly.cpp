#include "stationassembly.h"

#include "flasher.h"
#include "hostchecks.h"
#include "signalwatcher.h"
#include "slotlocks.h"
#include "textsink.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace {

QString imageLineOf(const ImageFacts &image)
{
    return QStringLiteral("image %1, %2 bytes, SHA-256 %3")
            .arg(image.label.isEmpty() ? image.source : image.label)
            .arg(image.size)
            .arg(image.sha256.left(16));
}

} // namespace

StationAssembly::StationAssembly(Flasher &flasher, TextSink &sink, RecordFile &records, SlotLocks &locks,
                                 SignalWatcher &signalWatcher, const StationPlan &plan, StationSystem &stationSystem)
    : flasher(flasher)
    , sink(sink)
    , records(records)
    , plan(plan)
    , stationCore(flasher, sink, plan.slotSettings, plan.restartWindowMs, stationSystem)
    , memory(StationMemory::defaultFolder(), flasher.recordOrigin().station)
    , hooks(stationCore, flasher, plan.hooks)
    , imageLine(imageLineOf(flasher.imageFacts()))
{
    flasher.setLinesEnabled(false);
    stationCore.setBell(plan.bell);
    // Started again (a service restart, an upgrade, a crash): the boards
    // that passed before may still be in their slots, and one may have been
    // left half-flashed.
    stationCore.setMemory(&memory);
    stationCore.setLocks(&locks);
    stationCore.setImageLine(imageLine);
    // A compiled-in image is the program itself: a package's upgrade
    // replaces it under the running station.
    stationCore.setImageSources({plan.image.isEmpty() ? QCoreApplication::applicationFilePath() : plan.image});
    stationCore.setStatePath(plan.statePath);
    stationCore.setRequireScan(plan.requireScan);
    connect(&signalWatcher, &SignalWatcher::received, this, [this, &signalWatcher](int signalNumber) {
        switch (signalNumber) {
        case SignalWatcher::Resize:
            emit resized();
            return;
        case SignalWatcher::Drain:
            stationCore.drain();
            return;
        case SignalWatcher::HangUp:
            this->flasher.reopenRecords();
            return;
        default:
            signalWatcher.armHardStop();
            stationCore.say(QStringLiteral("stopping"));
            stationCore.stop();
        }
    });
    connect(&scans, &ScanInput::scanned, &stationCore, [this](const QString &label) { stationCore.scan(label); });
    connect(&scans, &ScanInput::refused, &stationCore, &Station::say);
    connect(&scans, &ScanInput::followed, &stationCore, &Station::say);
    connect(&scans, &ScanInput::ended, &stationCore, &Station::say);
}

StationAssembly::~StationAssembly() = default;

bool StationAssembly::start(QString *error)
{
    QString why;
    if (!hooks.start(records.isOpen() ? records.path() : QString(), &why)) {
        *error = QStringLiteral("check-out: %1").arg(why);
        return false;
    }
    if (!plan.scan.isEmpty() && !scans.open(plan.scan, &why)) {
        *error = QStringLiteral("scan: %1").arg(why);
        return false;
    }
    if (!stationCore.start(error))
        return false;
    QStringList watched;
    for (const SlotSetting &slot : qAsConst(plan.slotSettings))
        watched.append(slot.name == slot.path ? slot.path : slot.name + QLatin1Char('=') + slot.path);
    stationCore.say(plan.slotSettings.isEmpty()
                            ? QStringLiteral("watching for new serial ports; %1").arg(imageLine)
                            : QStringLiteral("watching %1; %2").arg(watched.join(QStringLiteral(", ")), imageLine));
    // A station file cut before its record line would otherwise record
    // nothing without a word.
    if (!records.isOpen())
        sink.failure(QStringLiteral("warning: no record file is given; the boards' results are kept nowhere but on "
                                    "this screen"));
#ifdef Q_OS_LINUX
    // The slots' adapters that are there at the start, by their ttys.
    QStringList ttys;
    for (const SlotSetting &slot : qAsConst(plan.slotSettings)) {
        const QString node = QFileInfo(slot.path).canonicalFilePath();
        if (!node.isEmpty())
            ttys.append(QFileInfo(node).fileName());
    }
    for (const QString &warning : HostChecks::crowdedControllers(ttys))
        sink.failure(QStringLiteral("warning: ") + warning);
#endif
    return true;
}

int StationAssembly::finish(int recordsWaitMs, const std::function<void(const QString &)> &error,
                            const std::function<void(const QByteArray &)> &unwritten)
{
    SignalWatcher::releaseClose();
    const bool allWritten = flasher.finishRecords(recordsWaitMs, error, unwritten);
    stationCore.say(QStringLiteral("stopped: %1 updated, %2 failed, %3 without a boot loader, %4 interrupted, %5 without a record")
                            .arg(flasher.count(FlashResult::Updated))
                            .arg(flasher.count(FlashResult::Failed))
                            .arg(flasher.count(FlashResult::NoDevice))
                            .arg(flasher.count(FlashResult::Interrupted))
                            .arg(flasher.recordsMissing()));
    hooks.finish();
    // A pipe's reader gets a moment for what it has not taken yet; the file
    // is the writer's until it has finished.
    bool delivered = true;
    if (allWritten && records.isOpen()) {
        QString why;
        delivered = records.flushWithin(2000, &why);
        if (!delivered)
            error(QStringLiteral("%1 bytes of records never reached %2: %3").arg(records.unsent()).arg(records.path(), why));
    }
    stationCore.withdrawTable(2000); // no station is running any more
    return allWritten && delivered ? 0 : 1;
}
