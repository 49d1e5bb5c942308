/*
 * Runs alarms on QTimer: the shared factory makes objects that each own an inner timer and pass
 * its timeout on as their own signal.
 */
#include "alarm.h"

#include <QTimer>

namespace {

class SystemAlarm : public Alarm
{
public:
    explicit SystemAlarm(QObject *parent)
        : Alarm(parent)
        , timer(new QTimer(this))
    {
        connect(timer, &QTimer::timeout, this, &Alarm::timeout);
    }

    using Alarm::start;
    void start(int ms) override
    {
        intervalMs = ms;
        // Read at each start, so setRepeating() on a running alarm takes effect only at the next
        // one.
        timer->setSingleShot(!repeating);
        timer->start(ms);
    }
    void stop() override { timer->stop(); }
    bool isActive() const override { return timer->isActive(); }
    int remainingTime() const override { return timer->remainingTime(); }

private:
    QTimer *timer;
};

class SystemTimers : public Timers
{
public:
    Alarm *make(QObject *parent) override { return new SystemAlarm(parent); }
};

} // namespace

Timers &Timers::system()
{
    static SystemTimers timers;
    return timers;
}
