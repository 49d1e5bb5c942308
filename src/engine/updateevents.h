#pragma once

// What the engine tells its front ends besides its texts: typed events that
// say what happened on which port, so that nobody has to read a sentence to
// learn a state.

#include <QMetaType>
#include <QString>
#include <QtGlobal>

// Who a port is, as the system describes it at one moment.
struct PortFacts
{
    QString port;          // the name the search was given
    QString location;      // the device node it leads to, links resolved
    QString usbId;         // "vvvv:pppp" of a USB adapter, or empty
    QString serialNumber;  // the adapter's serial number, or empty
    QString byPath;        // its stable place: a /dev/serial/by-path (else by-id) link leading
                           // there; on Windows its device's location path; or empty
    QString byId;          // a /dev/serial/by-id link leading there, or empty
};

// Why an attempt on one port ended.
enum class AttemptCause {
    None,         // the device took the whole image: updated
    OpenFailed,   // the port could not be opened (see OpenFailure)
    NoAnswer,     // nothing answered the handshake
    BadAnswer,    // an answer that was malformed, or not the boot loader's
    Refused,      // a well-formed answer whose status said no
    Lost,         // the boot loader answered, then went silent or the line died
    Interrupted,  // stopped from outside
    Answered,     // a look only: the boot loader answered the handshake and nothing more was sent
};

// OutOfResources: the system had no descriptor or memory to spare for the
// open (EMFILE, ENFILE, ENOMEM): the port was never really tried.
// TimedOut: the open had not returned at its deadline (a driver that blocks,
// as a Bluetooth link paging its peer does); it was given up.
enum class OpenFailure { None, PermissionDenied, NoSuchPort, Busy, OutOfResources, TimedOut, Other };

// The step a cause belongs to, in the order of the exchange.
enum class UpdateStep { Open, Handshake, FileInfo, Data, Reboot };

// Which attempt an event is about: a number no other attempt of the process
// carries, and the port's name as the front end gave it.
struct AttemptRef
{
    quint64 id = 0;
    QString port;
};

// Where one session is. An attempt moves forward through these and ends in
// Ended; its outcome is decided by the transition that leaves the last
// working step, never pieced together afterwards.
enum class SessionStep {
    Idle,             // never started
    Opening,          // the port is about to be opened
    Handshake,        // CmdConnect sent, its answer awaited
    FileInfo,         // CmdFileInfo sent
    Data,             // a data frame sent
    AwaitingRestart,  // CmdReboot sent: the device restarts, usually without a word
    Ending,           // the outcome is known; the device's time runs out before the port is given up
    Ended,            // the attempt is over and attemptFinished said how
};

struct AttemptResult
{
    quint64 attemptId = 0;
    PortFacts facts;
    AttemptCause cause = AttemptCause::NoAnswer;
    UpdateStep step = UpdateStep::Open;
    OpenFailure openFailure = OpenFailure::None;
    QString systemReason;   // the system's words for an open failure or a dead line
    int openDeadlineMs = 0; // TimedOut: the deadline the open missed
    int status = -1;        // the status byte of a refusal
    int chunkIndex = -1;    // Data: the chunk (from 0) the step was at
    quint16 chunkSize = 0;  // granted by the boot loader, 0 before the handshake
    bool bootLoaderAnswered = false;
    qint64 bytesAcknowledged = 0;
    // How long the device's answers took, from a command's last byte on the
    // line to its answer's last, both frames' own line time taken out: the
    // median and the 95th percentile in milliseconds, or -1 without answers.
    // A USB adapter's latency timer shows here.
    double answerMsMedian = -1;
    double answerMsP95 = -1;
    qint64 totalBytes = 0;
    QString message;        // what a person should read, without the port's name

    bool updated() const { return cause == AttemptCause::None; }
    int percent() const { return totalBytes > 0 ? int(bytesAcknowledged * 100 / totalBytes) : 0; }
};

// How a whole search ended: the attempt that decides it (the updated one, else
// the one that got furthest, else the last), and whether any boot loader
// answered on any port.
struct RunResult
{
    bool updated = false;
    bool anyBootLoaderAnswered = false;
    bool interrupted = false;
    int attempts = 0;
    AttemptResult decisive;
};

QString attemptCauseName(AttemptCause cause);
QString updateStepName(UpdateStep step);
QString sessionStepName(SessionStep step);
// What a person should read about how an attempt ended, without the port's name.
QString attemptMessage(const AttemptResult &result);

Q_DECLARE_METATYPE(AttemptRef)
Q_DECLARE_METATYPE(SessionStep)
Q_DECLARE_METATYPE(PortFacts)
Q_DECLARE_METATYPE(AttemptResult)
Q_DECLARE_METATYPE(RunResult)
