#pragma once

#include "brokerlink.h"
#include "station.h"
#include "stationhooks.h"
#include "stationsetup.h"

#include <QList>
#include <QString>
#include <QStringList>

// naviro2flash's exit statuses.
enum ExitCode {
    Success = 0,
    UpdateFailed = 1,
    UsageError = 2,
    InputError = 3,
    NoBootLoader = 4,
};

// What the command line asks for, or why it is a usage error. Made from the
// arguments alone: nothing is opened, read or looked up on the way (what
// the files and slots are on this system is checked later).
struct Options
{
    enum class Mode { Help, Version, Monitor, List, Doctor, VerifyRecords, Flash, Watch };

    Mode mode = Mode::Flash;
    QString usageError; // not empty: exit 2 with this
    QString helpText;   // Mode::Help

    bool verbose = false;
    bool quiet = false;
    bool json = false;
    bool parallel = false;
    bool bell = false;
    bool once = false;              // --monitor -1
    QStringList ports;              // each port once, in the order first given
    QList<SlotSetting> slotSettings; // --watch
    QString image;                  // empty: the compiled-in one
    QString imageLabel;             // empty: the file's name
    QStringList approvedSha256;     // lower case, each once
    QString imageSignature;         // --image-signature: a detached signature over the image
    QStringList trustedKeys;        // --trusted-key: the keys one of which must have signed it
    QStringList recordFiles;        // --verify-records, in order
    QString record;
    QString station;                // empty: the host name
    QString operatorName;           // in every record when given
    QString lot;
    QString workOrder;
    HookSettings hooks; // --check-in, --check-out, --hook-timeout
    BrokerSettings broker; // --broker and its company
    QString scan;       // where scanned labels come from, or empty
    bool requireScan = false;
    QString state;                  // empty: the default place
    bool stateGiven = false;
    double restartWindowSeconds = 5;
    int openTimeoutMs = 3000;
};

// `arguments` as the program got them, its own name first.
Options parseOptions(const QStringList &arguments);

// How a run that updated devices went, for its exit status.
struct RunTally
{
    bool parallel = false;
    int stopSignal = 0;   // the signal that stopped it, or 0
    int updated = 0;
    int failed = 0;       // a boot loader answered, the update failed
    int noDevice = 0;
    int interrupted = 0;
    int untried = 0;      // stopped before their first frame
    bool recordsLost = false; // records that never reached their file or stdout
};

// The status a script reads: a stop that cut an update short names its
// signal; lost records are the inputs' fault (3); then 0 when every device
// tried was updated, 1 when one failed (with --parallel: was not updated),
// and 4 when no boot loader answered anywhere.
int flashExitStatus(const RunTally &tally);

