#pragma once

#include "brokerlink.h"
#include "records.h"
#include "scaninput.h"
#include "station.h"
#include "stationhooks.h"
#include "stationmemory.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class Flasher;
class RecordFile;
class SignalWatcher;
class SlotLocks;
class TextSink;

// What a front end asks of its station: the set-up as the station file or
// the command line gives it, read and checked before.
struct StationPlan
{
    QList<SlotSetting> slotSettings;
    qint64 restartWindowMs = SlotState::defaultRestartWindowMs;
    QString image;     // the --image file, or empty: the one compiled in
    QString statePath; // where the table is published, or empty
    HookSettings hooks;
    QString scan;      // where labels come from, or empty
    bool requireScan = false;
    bool bell = false;
    BrokerSettings broker; // none unless set
};

// A station put together as every front end runs it: the flasher's records,
// its memory across restarts, its locks, the signals, the factory's hooks,
// the labels, the header's image line, and at the end what is left of the
// records. Both front ends start here, so that they cannot differ.
class StationAssembly : public QObject
{
    Q_OBJECT

public:
    StationAssembly(Flasher &flasher, TextSink &sink, RecordFile &records, SlotLocks &locks, SignalWatcher &signalWatcher,
                    const StationPlan &plan, StationSystem &stationSystem = StationSystem::host());
    ~StationAssembly() override;

    // The hooks, the labels' input and the station, in that order; false
    // with the reason (in the set-up's words) when one cannot start.
    bool start(QString *error);
    Station &station() { return stationCore; }

    // Once the station has stopped: the records still on their way get up
    // to `recordsWaitMs`, those never written are given to `unwritten` (one
    // JSON line each, for the journal) after `error` has said so, the
    // check-out's work is ended and the table withdrawn. The exit status:
    // 0, or 1 when a record was not written.
    int finish(int recordsWaitMs, const std::function<void(const QString &)> &error,
               const std::function<void(const QByteArray &)> &unwritten);
    // How long a stopped station waits for records on their way to a disk
    // that is slow or hangs: a service manager's stop, or an operator who
    // closed the window, is not held up by a frozen disk.
    static constexpr int recordsWaitMs = 3000;

Q_SIGNALS:
    // The terminal was resized (the console redraws).
    void resized();

private:
    bool startBroker(QString *error);
    void showBroker();
    void obey(const QByteArray &payload);

    Flasher &flasher;
    TextSink &sink;
    RecordFile &records;
    StationPlan plan;
    Station stationCore;
    StationMemory memory;
    StationHooks hooks;
    ScanInput scans;
    const QString imageLine; // the header's, and the start's line
    std::unique_ptr<BrokerLink> broker;
    std::unique_ptr<BrokerCourier> brokerCourier;
    std::unique_ptr<Delivery> brokerDelivery;
};
