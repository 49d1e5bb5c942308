#pragma once

#include <QObject>

class QTimer;

// A one-shot (or repeating) timer: the part of QTimer this program uses.
// Every wait that decides something (an answer's deadline, a retry, a look
// after a burst of changes, a restart window closing) is one, made by a
// Timers, so that the same code runs on the system's clock or on a clock a
// test moves by hand.
class Alarm : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Fires once after `ms` (again every `ms` if repeating); a start while
    // active starts the wait anew.
    virtual void start(int ms) = 0;
    // start() with the interval of the last start or setInterval().
    void start() { start(intervalMs); }
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    // Milliseconds until it fires, or -1 when it is not active.
    virtual int remainingTime() const = 0;

    void setInterval(int ms) { intervalMs = ms; }
    int interval() const { return intervalMs; }
    void setRepeating(bool on) { repeating = on; }
    bool isRepeating() const { return repeating; }

Q_SIGNALS:
    void timeout();

protected:
    int intervalMs = 0;
    bool repeating = false;
};

class Timers
{
public:
    virtual ~Timers() = default;
    // An alarm owned by `parent` (it moves to whichever thread its parent
    // moves to).
    virtual Alarm *make(QObject *parent) = 0;

    // The system's: QTimer on the event loop of the alarm's thread.
    static Timers &system();
};
