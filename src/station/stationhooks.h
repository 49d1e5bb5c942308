#pragma once

#include "delivery.h"
#include "hooks.h"

#include <memory>

class Flasher;
class Station;

// The factory's commands around each board, as a station's set-up gives them.
struct HookSettings
{
    HookCommand checkIn;
    HookCommand checkOut;
    int timeoutMs = 10000;

    // From the texts of a set-up or the command line (empty: none, the
    // default); false with the reason, in the options' words.
    static bool parse(const QString &checkIn, const QString &checkOut, const QString &timeout, HookSettings *settings,
                      QString *error);
};

// A station's hooks, for every front end alike: the check-in asked before
// each board, and the check-out's delivery of each record written.
class StationHooks
{
public:
    StationHooks(Station &station, Flasher &flasher, const HookSettings &settings);
    ~StationHooks();
    // Before the station starts, so that the records it writes at its start
    // are delivered after those left from before. False, with the reason,
    // when the records cannot be delivered from `recordPath`.
    bool start(const QString &recordPath, QString *error);
    // At the end: the check-out under way is ended (what is left is
    // delivered at the next start), and the mark is waited for.
    void finish();

private:
    Station &station;
    Flasher &flasher;
    HookSettings settings;
    ProcessHooks runner;
    std::unique_ptr<HookCourier> courier;
    std::unique_ptr<Delivery> delivery;
};
