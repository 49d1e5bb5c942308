#pragma once

#include <QObject>

class QSocketNotifier;

// Delivers SIGINT, SIGTERM, SIGHUP and SIGWINCH to the event loop as a signal with the
// signal's number, so that nothing but a byte written to a pipe happens in
// the handler. SIGPIPE is ignored: a closed stdout must not end an update
// before its record is written.
class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

    bool install();
    // A second SIGINT or SIGTERM after this ends the process at once.
    void armHardStop() { hardStopArmed = true; }

    static bool hardStopArmed;

Q_SIGNALS:
    void received(int signalNumber);

private:
    void onReadable();

    QSocketNotifier *notifier = nullptr;
};
