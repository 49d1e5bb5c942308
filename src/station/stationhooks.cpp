/*
 * Reads the hook options and ties the two commands to a station. The check-in is handed to the
 * station at construction; the check-out becomes a delivery fed by the flasher's written records,
 * created in start() and ended in finish(). Both commands run through the one `runner`.
 */
#include "stationhooks.h"

#include "flasher.h"
#include "nativefile.h"
#include "station.h"
#include "stationsetup.h"

bool HookSettings::parse(const QString &checkIn, const QString &checkOut, const QString &timeout, HookSettings *settings,
                         QString *error)
{
    const QList<QPair<const char *, QPair<const QString *, HookCommand *>>> commands {
            {"--check-in", {&checkIn, &settings->checkIn}}, {"--check-out", {&checkOut, &settings->checkOut}}};
    for (const auto &command : commands) {
        QString why;
        // Only a null text counts as not given; an empty one that is not null still goes to the
        // parser.
        if (!command.second.first->isNull() && !HookCommand::parse(*command.second.first, command.second.second, &why)) {
            *error = QStringLiteral("%1: %2").arg(QLatin1String(command.first), why);
            return false;
        }
    }
    // Without a text the default of 10000 ms stays. The parser returns its complaint, so an empty
    // `error` means success.
    if (!timeout.isEmpty()) {
        *error = parseHookTimeout(timeout, &settings->timeoutMs);
        if (!error->isEmpty())
            return false;
    }
    return true;
}

StationHooks::StationHooks(Station &station, Flasher &flasher, const HookSettings &settings)
    : station(station), flasher(flasher), settings(settings)
{
    // The station keeps a pointer to `runner`, so this object must last as long as check-ins can
    // be asked for.
    if (settings.checkIn.isSet())
        station.setCheckIn(&runner, settings.checkIn, settings.timeoutMs);
}

StationHooks::~StationHooks() = default;

bool StationHooks::start(const QString &recordPath, QString *error)
{
    if (!settings.checkOut.isSet())
        return true;
    if (recordPath.isEmpty()) {
        *error = QStringLiteral("the check-out delivers the records of a record file: none is given");
        return false;
    }
    courier = std::make_unique<HookCourier>(runner, settings.checkOut, settings.timeoutMs);
    delivery = std::make_unique<Delivery>(*courier, station.timers());
    QObject::connect(delivery.get(), &Delivery::say, &station, &Station::sayAbout);
    QObject::connect(delivery.get(), &Delivery::changed, &station, &Station::refresh);
    QObject::connect(&flasher, &Flasher::recordWritten, delivery.get(), &Delivery::add);
    // The station's counter holds this bare pointer, so the delivery must not be replaced after
    // start().
    Delivery *counted = delivery.get();
    station.setUndelivered([counted] { return counted->waiting(); });
    return delivery->start(NativeFile::absolute(recordPath), error);
}

void StationHooks::finish()
{
    // Without a check-out start() made no delivery, and there is nothing to end.
    if (!delivery)
        return;
    if (delivery->waiting() > 0)
        station.say(QStringLiteral("%1 record(s) not delivered by the check-out yet; they are at the next start")
                            .arg(delivery->waiting()));
    delivery->stop();
    // The journal is beside the records, on the same disk.
    delivery->finish(1000);
}
