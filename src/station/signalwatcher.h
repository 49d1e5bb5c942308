#pragma once

#include <QObject>

#include <atomic>

class QSocketNotifier;

// Delivers the signals that stop or steer the program to the event loop as
// a Qt signal with the signal's number, so that nothing but a wake-up (and the
// stop flag) happens in the handler. On Unix: SIGINT, SIGTERM, SIGHUP and
// SIGWINCH (a resize: it stops nothing), SIGUSR1 (Drain: it stops nothing
// by itself), and SIGPIPE is ignored (a closed stdout must not end an update before its record is
// written). On Windows: Ctrl-C and Ctrl-Break arrive as Interrupt, closing
// the console window, logging off and shutting down as Terminate; Windows
// ends the process once the handler returns, so the handler waits (a few
// seconds at most) until the program says its records are written.
class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    // The Unix numbers, on every system, so that 128 + number is the exit
    // status a shell expects.
    // Drain (SIGUSR1) is not given as its number, which differs between
    // systems: it asks a station to finish what is under way and exit.
    enum Number { HangUp = 1, Interrupt = 2, Terminate = 15, Resize = 28, Drain = 1000 };

    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

    bool install();
    // A second Interrupt or Terminate after this ends the process at once.
    void armHardStop();
    // The records are written: a console that is being closed may go.
    static void releaseClose();
    // Raised by the handler itself for every signal that stops a run, before
    // the event loop hears of it: the update sessions read it before every
    // frame, so that no frame outruns a stop.
    static const std::atomic<bool> *stopFlag();
    // The number of the first signal that raised it, or 0.
    static int stopSignal();
    // Forgets a stop raised earlier: the next run in this process starts clean.
    static void clearStop();
#ifdef Q_OS_WIN
    // What Windows calls, on a thread of its own, for a console event
    // (CTRL_C_EVENT, CTRL_CLOSE_EVENT, ...); public so that it can be called
    // as Windows calls it. True: handled.
    static bool consoleEvent(unsigned long event);
#endif
    // Whether SIGHUP stops a run (it does, unless a station uses it to
    // reopen its records).
    static void setHangUpStops(bool stops);

Q_SIGNALS:
    void received(int signalNumber);

private:
    bool installed = false;
    void onReadable();

    QSocketNotifier *notifier = nullptr;
};
