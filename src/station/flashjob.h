#pragma once

#include "portsearch.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

// How one device's update ended, as the records name it.
// Refused: a station's check-in said no before anything was sent.
enum class FlashResult { Updated, Failed, NoDevice, Interrupted, Refused };

QString flashResultName(FlashResult result);

struct FlashOutcome
{
    FlashResult result = FlashResult::NoDevice;
    RunResult run;              // run.decisive is the attempt the record is about
    QDateTime started;
    double seconds = 0;         // the whole search
    double transferSeconds = 0; // from the open of the updated port to its reboot command
    QString slot;                 // a station's slot, or empty
    QString scanned;              // the label scanned for the board, or empty
    // Unique across stations, machines and restarts (made when the record
    // is, unless given): a factory's system drops a record it was handed
    // twice by its id.
    QString recordId;
    double secondsSinceSlotUpdate = -1; // a station's: since the slot's last update, or -1

    // Stopped before its first frame: nothing reached the device, so there
    // is nothing to record about it.
    bool neverSent() const
    {
        return result == FlashResult::Interrupted && run.decisive.cause == AttemptCause::Interrupted
                && run.decisive.step == UpdateStep::Open;
    }
};

// One engine's search over a list of ports (every port the system reports
// when the list is empty), on the caller's thread and event loop: the
// engine's own search and session, with none of the window's texts. Its
// typed events carry the attempt (AttemptRef); whoever listens knows the job
// by the object it connected to, never by a port's name. finished() comes
// last, once.
class FlashJob : public QObject
{
    Q_OBJECT

public:
    FlashJob(const QStringList &ports, const QByteArray &image, QObject *parent = nullptr);
    // A flag raised from outside (a signal handler) that ends the run before
    // its next frame.
    void setStopFlag(const std::atomic<bool> *flag) { search.session().setStopFlag(flag); }
    void setLineOpener(UpdateSession::LineOpener opener) { search.session().setLineOpener(std::move(opener)); }
    void setStepTimeout(int milliseconds) { search.session().setStepTimeout(milliseconds); }
    void setOpenTimeout(int milliseconds) { search.session().setOpenTimeout(milliseconds); }
    void setTimers(Timers &timers) { search.session().setTimers(timers); }

    // The attempts' events, to be listened to until finished().
    UpdateSession &session() { return search.session(); }
    PortSearch &portSearch() { return search; }
    void start();
    // Nothing more reaches the device; finished() follows from the event loop.
    void stop() { search.stop(); }

Q_SIGNALS:
    void finished(const FlashOutcome &outcome);

private:
    void onRunFinished(const RunResult &run);

    const QStringList portList;
    PortSearch search;
    QElapsedTimer clock;
    qint64 attemptOpenedNs = 0;
    FlashOutcome outcome;
};
