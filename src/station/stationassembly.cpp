/*
 * Joins a station's parts by Qt signals and runs them from start to exit. The constructor
 * configures and connects; start() opens the outlets for records first and the station last, so
 * that what it writes at its start already has receivers. Written records flow from the flasher
 * into up to two deliveries, one in the hooks and one here for the broker, while the broker's
 * commands come back through obey(). finish() runs the parts down, records before deliveries and
 * deliveries before the link, and gives the exit status.
 */
#include "stationassembly.h"

#include "flasher.h"
#include "nativefile.h"
#include "hostchecks.h"
#include "signalwatcher.h"
#include "slotlocks.h"
#include "textsink.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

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
    // Resize, drain and hang-up each return on their own. Any other number the watcher passes on
    // reaches the default case, so a new signal without a case here stops the station.
    connect(&signalWatcher, &SignalWatcher::received, this, [this, &signalWatcher](int signalNumber) {
        switch (signalNumber) {
        case SignalWatcher::Resize:
            emit resized();
            return;
        case SignalWatcher::Drain:
            stationCore.drain();
            return;
        case SignalWatcher::HangUp:
            // A plain `flasher` would name the constructor's parameter, which the lambda does not
            // capture; `this->` picks the member.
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

// The first step that fails ends the start, with its reason in `error`. A record file that is not
// open goes to the hooks as an empty path, which they refuse only when a check-out is set.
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
    if (plan.broker.isSet() && !startBroker(error))
        return false;
    if (!stationCore.start(error))
        return false;
    QStringList watched;
    // A slot named by its own path is shown once, any other as name=path, such as
    // left=/dev/ttyUSB0.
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
        // Links are followed, so a /dev/serial/by-id name becomes /dev/ttyUSB0 and ttyUSB0 is
        // kept. A path that does not exist gives an empty string, and that slot is left out.
        const QString node = QFileInfo(slot.path).canonicalFilePath();
        if (!node.isEmpty())
            ttys.append(QFileInfo(node).fileName());
    }
    for (const QString &warning : HostChecks::crowdedControllers(ttys))
        sink.failure(QStringLiteral("warning: ") + warning);
#endif
    return true;
}

// The broker: the records from a journal of its own (a second consumer of
// the record file beside the check-out), the table as the station's
// retained state, its lines as events, and with commands taken, drain,
// stop and retry.
bool StationAssembly::startBroker(QString *error)
{
    if (!records.isOpen()) {
        *error = QStringLiteral("--broker delivers the records of --record FILE: give one");
        return false;
    }
    broker = std::make_unique<BrokerLink>(plan.broker);
    connect(broker.get(), &BrokerLink::say, &stationCore, [this](const QString &text, bool failure) {
        stationCore.sayAbout(QString(), text, failure);
    });
    QString why;
    if (!broker->start(&why)) {
        *error = why;
        return false;
    }
    brokerCourier = std::make_unique<BrokerCourier>(*broker);
    // The suffix sets this journal apart from the check-out's, whose delivery is built without one
    // over the same record file.
    brokerDelivery = std::make_unique<Delivery>(*brokerCourier, stationCore.timers(), QStringLiteral(".broker"));
    connect(brokerDelivery.get(), &Delivery::say, &stationCore, &Station::sayAbout);
    connect(brokerDelivery.get(), &Delivery::changed, this, &StationAssembly::showBroker);
    connect(&flasher, &Flasher::recordWritten, brokerDelivery.get(), &Delivery::add);
    // Connected only now because the lambda uses `brokerDelivery`, which must exist by then. A
    // lost connection changes the notice alone; a new one also wakes the delivery.
    connect(broker.get(), &BrokerLink::connectionChanged, this, [this] {
        if (broker->connected())
            brokerDelivery->ready();
        showBroker();
    });
    connect(broker.get(), &BrokerLink::command, this, &StationAssembly::obey);
    // The table sink keeps this bare pointer inside the station, so `broker` must not be replaced
    // once the sink is set.
    BrokerLink *link = broker.get();
    connect(&stationCore, &Station::said, link, &BrokerLink::publishEvent);
    stationCore.setTableSink([link](const QByteArray &table) { link->publishState(table); });
    if (!brokerDelivery->start(NativeFile::absolute(records.path()), &why)) {
        *error = QStringLiteral("broker: %1").arg(why);
        return false;
    }
    showBroker();
    return true;
}

// Needs both the link and its delivery. No problem clears the notice; a problem "offline" with 12
// records left would read "offline, 12 record(s) waiting".
void StationAssembly::showBroker()
{
    const QString problem = broker->problem();
    stationCore.setNotice(problem.isEmpty() ? QString()
                                            : QStringLiteral("%1, %2 record(s) waiting").arg(problem).arg(brokerDelivery->waiting()));
}

// {"command": "drain" | "resume" | "stop" | "retry", "slot": NAME, "id": ID},
// each answered on PREFIX/reply with its id.
void StationAssembly::obey(const QByteArray &payload)
{
    // Text that is not JSON gives a null document and an empty object, so the fields below read as
    // empty strings and the isObject() test further down makes the refusal.
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    const QJsonObject order = document.object();
    const QJsonValue idValue = order.value(QLatin1String("id"));
    // A sender may number its commands: 42 comes back as "42", and 17 significant digits keep any
    // double exact. Other types than number and string give an empty id.
    const QString id = idValue.isDouble() ? QString::number(idValue.toDouble(), 'g', 17) : idValue.toString();
    const QString command = order.value(QLatin1String("command")).toString();
    const QString slot = order.value(QLatin1String("slot")).toString();
    // The position is looked up in the station's own list, since stopSlot() and retrySlot() take
    // an index into it; -1 stands for no such slot.
    int index = -1;
    const QList<SlotSetting> settings = stationCore.slotSettings();
    for (int i = 0; i < settings.size(); ++i)
        if (settings.at(i).name == slot)
            index = i;
    // The order of the tests matters. Drain and resume concern the whole station and ignore the
    // slot; an unknown command is refused before its slot is looked at. The last two conditions do
    // the work themselves: stopSlot() or retrySlot() runs inside the test, and its false becomes
    // the refusal.
    QString refusal;
    if (!document.isObject())
        refusal = QStringLiteral("not a command: a JSON object with \"command\", \"slot\" and \"id\"");
    else if (command == QLatin1String("drain"))
        stationCore.drain();
    else if (command == QLatin1String("resume"))
        stationCore.resume();
    else if (command != QLatin1String("stop") && command != QLatin1String("retry"))
        refusal = QStringLiteral("no such command '%1' (drain, resume, stop, retry)").arg(command);
    else if (index < 0)
        refusal = QStringLiteral("no slot '%1'").arg(slot);
    else if (command == QLatin1String("stop") && !stationCore.stopSlot(index))
        refusal = QStringLiteral("slot %1 has no update under way").arg(slot);
    else if (command == QLatin1String("retry") && !stationCore.retrySlot(index))
        refusal = QStringLiteral("slot %1 has no board to try again").arg(slot);
    stationCore.sayAbout(index >= 0 ? slot : QString(),
                         refusal.isEmpty() ? QStringLiteral("broker: %1 (command %2)").arg(command, id)
                                           : QStringLiteral("broker: command %1 refused: %2").arg(id, refusal),
                         !refusal.isEmpty());
    broker->reply(id, refusal.isEmpty(), refusal);
}

int StationAssembly::finish(int recordsWaitMs, const std::function<void(const QString &)> &error,
                            const std::function<void(const QByteArray &)> &unwritten)
{
    SignalWatcher::releaseClose();
    // Comes before the deliveries are stopped, so that a record written during this wait still
    // reaches them, and before the counts below are read.
    const bool allWritten = flasher.finishRecords(recordsWaitMs, error, unwritten);
    stationCore.say(QStringLiteral("stopped: %1 updated, %2 failed, %3 without a boot loader, %4 interrupted, %5 without a record")
                            .arg(flasher.count(FlashResult::Updated))
                            .arg(flasher.count(FlashResult::Failed))
                            .arg(flasher.count(FlashResult::NoDevice))
                            .arg(flasher.count(FlashResult::Interrupted))
                            .arg(flasher.recordsMissing()));
    hooks.finish();
    // Null when no broker is set. The delivery sends through the link, so it ends first.
    if (brokerDelivery) {
        brokerDelivery->stop();
        brokerDelivery->finish(1000);
    }
    if (broker)
        broker->stop(2000); // offline, retained
    // A pipe's reader gets a moment for what it has not taken yet; the file
    // is the writer's until it has finished.
    bool delivered = true;
    // When some records were not written, the flush is skipped and `delivered` stays true; the
    // status is still 1 through `allWritten`. Bytes left unsent after a complete write give 1 as
    // well.
    if (allWritten && records.isOpen()) {
        QString why;
        delivered = records.flushWithin(2000, &why);
        if (!delivered)
            error(QStringLiteral("%1 bytes of records never reached %2: %3").arg(records.unsent()).arg(records.path(), why));
    }
    stationCore.withdrawTable(2000); // no station is running any more
    return allWritten && delivered ? 0 : 1;
}
