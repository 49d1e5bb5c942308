#pragma once

// Alarms on a clock that moves only when the test moves it: the station's
// retries, looks and restart windows and the engine's answer deadlines
// take no real time, and each fires at its own moment, in order.

#include "alarm.h"

#include <QList>
#include <QPointer>

#include <algorithm>

class ManualTimers : public Timers
{
public:
    explicit ManualTimers(qint64 &now) : now(now) {}

    Alarm *make(QObject *parent) override
    {
        auto *alarm = new ManualAlarm(*this, parent);
        alarms.append(alarm);
        return alarm;
    }

    // When the next alarm fires, or -1 when none is set.
    qint64 nextDue() const
    {
        const ManualAlarm *next = earliest();
        return next ? next->due : -1;
    }

    // Moves the clock to `to`, each alarm due on the way fired at its own
    // time (a repeating one as often as it falls due).
    void advanceTo(qint64 to)
    {
        for (ManualAlarm *next = earliest(); next && next->due <= to; next = earliest()) {
            now = qMax(now, next->due);
            next->due = next->isRepeating() && next->interval() > 0 ? next->due + next->interval() : -1;
            emit next->timeout();
        }
        now = qMax(now, to);
    }

private:
    class ManualAlarm : public Alarm
    {
    public:
        ManualAlarm(ManualTimers &timers, QObject *parent) : Alarm(parent), timers(timers) {}

        using Alarm::start;
        void start(int ms) override
        {
            intervalMs = ms;
            due = timers.now + qMax(0, ms);
            order = ++timers.started;
        }
        void stop() override { due = -1; }
        bool isActive() const override { return due >= 0; }
        int remainingTime() const override { return due < 0 ? -1 : int(qMax<qint64>(0, due - timers.now)); }

        ManualTimers &timers;
        qint64 due = -1;
        quint64 order = 0; // alarms due at one moment fire in the order they were set
    };

    ManualAlarm *earliest() const
    {
        ManualAlarm *found = nullptr;
        for (const QPointer<ManualAlarm> &alarm : alarms)
            if (alarm && alarm->due >= 0
                && (!found || alarm->due < found->due || (alarm->due == found->due && alarm->order < found->order)))
                found = alarm;
        return found;
    }

    qint64 &now;
    quint64 started = 0;
    QList<QPointer<ManualAlarm>> alarms;
};
