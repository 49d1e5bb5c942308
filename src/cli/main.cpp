// naviro2flash: the update engine on the command line, for scripts and for
// production stations that flash many devices at once.

#include "console.h"
#include "flasher.h"
#include "hostchecks.h"
#include "nativefile.h"
#include "nativename.h"
#include "options.h"
#include "outputqueue.h"
#include "portdoctor.h"
#include "portfacts.h"
#include "recordcheck.h"
#include "records.h"
#include "signalwatcher.h"
#include "stationinputs.h"
#include "stationsetup.h"
#include "slotlocks.h"
#include "stationassembly.h"
#include "station.h"
#include "stationhooks.h"
#include "scaninput.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSerialPortInfo>
#include <QSysInfo>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <limits>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// The engine announces the image's size as a signed 32-bit count and holds
// the image in one QByteArray, which stops a little short of that.

int usageError(const QString &message)
{
    Console::error(message);
    Console::print(stderr, QStringLiteral("Try 'naviro2flash --help'.\n"));
    return UsageError;
}

QString orDash(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("-") : text;
}

// The station's name in its records, its memory and (on Windows) its table.
QString stationName(const Options &options)
{
    return options.station.isEmpty() ? QSysInfo::machineHostName() : options.station;
}

int listPorts(bool json)
{
    // The columns named, as a person reads them; --json needs no names.
    if (!json)
        Console::print(stdout, QStringLiteral("NAME\tLOCATION\tDESCRIPTION\tMANUFACTURER\tUSB ID\tSERIAL NUMBER\t"
                                              "BY-PATH\tBY-ID\tKIND\n"));
    // One enumeration for every column (and, on Windows, one walk of the
    // device registry for the kinds and places).
    for (const PortLookup::ListedPort &listed : PortLookup::systemPorts()) {
#ifdef Q_OS_LINUX
        // The /dev/serial links, from the node itself.
        const PortFacts facts = PortLookup::describe(listed.name);
        const QString byId = facts.byId;
        const QString byPath = facts.byPath == facts.byId ? QString() : facts.byPath;
#else
        // Windows has no links; its device's location path is the place.
        const QString byId;
        const QString byPath = listed.place;
#endif
        const QString kind = PortLookup::portKindName(listed.kind);
        if (json) {
            const QJsonObject port {
                {QStringLiteral("name"), listed.name},
                {QStringLiteral("location"), listed.location},
                {QStringLiteral("description"), listed.description},
                {QStringLiteral("manufacturer"), listed.manufacturer},
                {QStringLiteral("usb_id"), listed.usbId},
                {QStringLiteral("serial_number"), listed.serialNumber},
                {QStringLiteral("by_path"), byPath},
                {QStringLiteral("by_id"), byId},
                {QStringLiteral("kind"), kind},
            };
            Console::print(stdout, QString::fromUtf8(QJsonDocument(port).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
        } else {
            const QStringList fields {listed.name, listed.location, orDash(listed.description),
                                      orDash(listed.manufacturer), orDash(listed.usbId), orDash(listed.serialNumber),
                                      orDash(byPath), orDash(byId), kind};
            Console::print(stdout, fields.join(QLatin1Char('\t')) + QLatin1Char('\n'));
        }
    }
    std::fflush(stdout);
    return Success;
}


// Why no device is found: every port looked at and its handshake tried,
// each said as it is done, then what the machine tells and what to do.
int runDoctor(const Options &options)
{
    SignalWatcher signalWatcher;
    signalWatcher.install();
    PortDoctor doctor;
    doctor.session().setStopFlag(SignalWatcher::stopFlag());
    doctor.session().setOpenTimeout(options.openTimeoutMs);
    if (!options.ports.isEmpty()) {
        // Named ports are looked at as named, radio links included.
        const QStringList named = options.ports;
        doctor.setPortLister([named] {
            const QList<PortLookup::ListedPort> system = PortLookup::systemPorts();
            QList<PortLookup::ListedPort> chosen;
            for (const QString &name : named) {
                PortLookup::ListedPort port;
                for (const PortLookup::ListedPort &listed : system)
                    if (PortLookup::normalName(listed.name) == PortLookup::normalName(name)
                        || listed.location == name)
                        port = listed;
                port.name = name;
                if (port.kind == PortLookup::PortKind::Bluetooth)
                    port.kind = PortLookup::PortKind::Unknown;
                chosen.append(port);
            }
            return chosen;
        });
    }
    Console::print(stdout, QStringLiteral("Looking at every serial port; only the boot loader's handshake is sent, "
                                          "nothing is updated.\n\n"));
    QObject::connect(&doctor, &PortDoctor::portExamined, [](const PortFinding &finding) {
        Console::print(stdout, findingText(finding));
    });
    int status = NoBootLoader;
    QEventLoop loop;
    QObject::connect(&doctor, &PortDoctor::finished, &loop, [&](const DoctorReport &report) {
        Console::print(stdout, (report.ports.isEmpty() ? QString() : QStringLiteral("\n")) + reportSummaryText(report));
        status = report.bootLoaderFound() ? Success : report.interrupted ? 128 + SignalWatcher::stopSignal() : NoBootLoader;
        loop.quit();
    });
    QObject::connect(&signalWatcher, &SignalWatcher::received, &doctor, [&](int signalNumber) {
        if (signalNumber != SignalWatcher::Resize && signalNumber != SignalWatcher::Drain)
            doctor.stop();
    });
    doctor.start();
    loop.exec();
    std::fflush(stdout);
    return status;
}


// A stop (a signal) that came before any port was opened: nothing was
// tried, so nothing is recorded. A station stopped by a signal exits 0.
int stoppedBeforeStart(bool station)
{
    Console::error(QStringLiteral("stopped before any port was opened; nothing was sent, nothing recorded"));
    return station ? Success : 128 + SignalWatcher::stopSignal();
}


// The compiled-in image, and the one --image names when there is one.
int printVersion(const QString &imagePath, const QString &imageLabel)
{
    Console::print(stdout, QStringLiteral("naviro2flash " UPDATER_BUILD "\n"));
    for (const QString &path : imagePath.isEmpty() ? QStringList {QString()} : QStringList {QString(), imagePath}) {
        QByteArray image;
        ImageFacts facts;
        QString error;
        const char *which = path.isEmpty() ? "compiled-in image" : "image";
        if (!loadImage(path, &image, &facts, &error)) {
            Console::print(stdout, QStringLiteral("%1: none (%2)\n").arg(QLatin1String(which), error));
            continue;
        }
        if (!imageLabel.isEmpty() && !path.isEmpty())
            facts.label = imageLabel;
        Console::print(stdout, QStringLiteral("%1: %2, %3 bytes, SHA-256 %4\n")
                                       .arg(QLatin1String(which), facts.label)
                                       .arg(facts.size)
                                       .arg(facts.sha256));
    }
    return Success;
}




// Started with stdin, stdout or stderr closed, the first file opened would
// take its number: messages would land in the record file, or Qt's own
// descriptors would be read as signals. /dev/null takes the empty places.
void makeStandardStreamsValid()
{
#ifdef Q_OS_UNIX
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
#endif
}


bool outputDrained();


// The operator's screen for a station that runs as a service: the station's
// published rows laid out for this terminal (the slots that need the
// operator first when it is short), redrawn as they change. Whatever keeps
// it from the table is said as it is (no table, not readable, a station gone
// or not answering); live, it waits for a station to publish there again
// (a restart, an upgrade) and follows it, until a signal ends it.
int runMonitor(const QString &path, bool once)
{
    PublishedTable table;
    QString why;
    if (once) {
        const PublishedTable::Found found = PublishedTable::read(path, &table, &why);
        if (found == PublishedTable::Found::Live || found == PublishedTable::Found::Silent) {
            std::fflush(stdout);
            OutputQueue::writeAll(fileno(stdout),
                                  ((table.head + table.slotRows).join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
        }
        if (found == PublishedTable::Found::Live)
            return Success;
        Console::error(why);
        return UpdateFailed;
    }
    Console console(stdout, false, false);
    SignalWatcher signalWatcher;
    signalWatcher.install();
    QStringList shown;
    QStringList head;
    QStringList rows;
    QList<int> urgency;
    const auto show = [&] {
        if (console.isLive()) {
            console.setBlock(Station::fitTable(head, rows, urgency, console.blockRows()));
            return;
        }
        const QStringList all = head + rows;
        if (all == shown)
            return;
        if (!shown.isEmpty())
            console.line(QStringLiteral("--"));
        for (const QString &row : all)
            console.line(row);
        shown = all;
    };
    QTimer look;
    const auto lookNow = [&] {
        const PublishedTable::Found found = PublishedTable::read(path, &table, &why);
        switch (found) {
        case PublishedTable::Found::Live:
            head = table.head;
            rows = table.slotRows;
            urgency = table.urgency;
            break;
        case PublishedTable::Found::Silent:
            // The last rows it published, under what is wrong with them.
            head = QStringList {QStringLiteral("NOT ANSWERING: ") + why} + table.head;
            rows = table.slotRows;
            urgency = table.urgency;
            break;
        default:
            head = QStringList {why + QStringLiteral("; waiting for a station to publish there")};
            rows.clear();
            urgency.clear();
            break;
        }
        show();
    };
    QObject::connect(&signalWatcher, &SignalWatcher::received, [&](int signalNumber) {
        if (signalNumber == SignalWatcher::Resize) {
            // Laid out again for the new size.
            show();
            return;
        }
        if (signalNumber != SignalWatcher::Drain)
            QCoreApplication::exit(0);
    });
    QObject::connect(&look, &QTimer::timeout, lookNow);
    look.start(250);
    QMetaObject::invokeMethod(&look, "timeout");
    QCoreApplication::exec();
    console.setBlock({});
    outputDrained();
    return Success;
}

// Records still waiting for a pipe's reader get a moment to go; what is left
// after it is said to be lost.
// How long a stop waits for records on their way to a disk that is slow or
// hangs before it gives them to stderr.
constexpr int recordsWaitMs = 10000;

// At the end: the records still on their way get recordsWaitMs; those not
// written are not lost with the process: they go to stderr, one JSON line
// each, for the journal. True when all were written.
bool recordsFinished(Flasher &flasher)
{
    return flasher.finishRecords(
            recordsWaitMs, [](const QString &text) { Console::error(text); },
            [](const QByteArray &line) { OutputQueue::instance().text(2, line); });
}

bool recordsDelivered(RecordFile &records)
{
    if (!records.isOpen())
        return true;
    QString error;
    if (records.flushWithin(2000, &error))
        return true;
    Console::error(QStringLiteral("%1 bytes of records never reached %2: %3").arg(records.unsent()).arg(records.path(), error));
    return false;
}

// What is still on its way to the console or stdout gets a moment to arrive;
// output that stays blocked (a paused terminal) does not hold the exit.
bool outputDrained()
{
    return OutputQueue::instance().drain(2000);
}

} // namespace

namespace {

// Station mode: until a signal stops it (or a drain ends it).
int runStation(const Options &options, Flasher &flasher, Console &console, RecordFile &records, SlotLocks &slotLocks,
               SignalWatcher &signalWatcher)
{
    StationPlan plan;
    plan.slotSettings = options.slotSettings;
    plan.restartWindowMs = qint64(options.restartWindowSeconds * 1000);
    plan.image = options.image;
    plan.statePath = options.stateGiven ? options.state : PublishedTable::defaultPath(false, stationName(options));
    plan.hooks = options.hooks;
    plan.scan = options.scan;
    plan.requireScan = options.requireScan;
    plan.bell = options.bell;
    plan.broker = options.broker;
    StationAssembly assembly(flasher, console, records, slotLocks, signalWatcher, plan);
    QObject::connect(&assembly, &StationAssembly::resized, &assembly, [&console] { console.redraw(); });
    QObject::connect(&assembly.station(), &Station::stopped, qApp, [] { QCoreApplication::exit(0); });
    QString error;
    if (!assembly.start(&error)) {
        Console::error(error.startsWith(QLatin1String("check-out: ")) || error.startsWith(QLatin1String("scan: "))
                               ? QStringLiteral("--") + error
                               : error);
        return UsageError;
    }
    QCoreApplication::exec();
    const int status = assembly.finish(
            StationAssembly::recordsWaitMs, [](const QString &text) { Console::error(text); },
            [](const QByteArray &line) { OutputQueue::instance().text(2, line); });
    outputDrained();
    return status == 0 ? Success : UpdateFailed;
}

// One search, or --parallel's batch: until every update has ended.
int runUpdates(const Options &options, Flasher &flasher, Console &console, RecordFile &records,
               SignalWatcher &signalWatcher)
{
    const bool parallel = options.parallel;
    const bool json = options.json;
    const QStringList &ports = options.ports;
    int stoppedBy = 0;
    QObject::connect(&signalWatcher, &SignalWatcher::received, &flasher, [&](int signalNumber) {
        // A resized terminal only redraws; a drain asks for what a single
        // run does anyway (its updates finish).
        if (signalNumber == SignalWatcher::Resize || signalNumber == SignalWatcher::Drain) {
            console.redraw();
            return;
        }
        if (stoppedBy == 0)
            stoppedBy = signalNumber;
        signalWatcher.armHardStop();
        flasher.stopAll();
    });
    QObject::connect(&flasher, &Flasher::idle, qApp, [] { QCoreApplication::exit(0); });
    if (parallel) {
        for (const QString &port : ports)
            flasher.flash({port});
    } else {
        flasher.flash(ports);
    }
    QCoreApplication::exec();
    SignalWatcher::releaseClose();
    const bool allWritten = recordsFinished(flasher);

    outputDrained();
    const bool jsonLost = json && OutputQueue::instance().recordsLost();
    const bool pipeLost = !allWritten || !recordsDelivered(records);
    // The sessions may have heard the stop before the event loop did.
    if (stoppedBy == 0)
        stoppedBy = SignalWatcher::stopSignal();
    if (jsonLost)
        Console::error(QStringLiteral("the records could not all be written to stdout"));
    RunTally tally;
    tally.parallel = parallel;
    tally.stopSignal = stoppedBy;
    tally.updated = flasher.count(FlashResult::Updated);
    tally.failed = flasher.count(FlashResult::Failed);
    tally.noDevice = flasher.count(FlashResult::NoDevice);
    tally.interrupted = flasher.count(FlashResult::Interrupted);
    tally.untried = flasher.untried();
    tally.recordsLost = flasher.recordsMissing() > 0 || jsonLost || pipeLost;
    return flashExitStatus(tally);
}

} // namespace

namespace {

// The record files' chain, checked: what each holds on stdout, the first
// break on stderr.
int verifyRecords(const QStringList &files)
{
    const RecordCheck::Result result = RecordCheck::check(files);
    QString said;
    for (const QString &note : result.notes)
        said += note + QLatin1Char('\n');
    Console::print(stdout, said);
    switch (result.outcome) {
    case RecordCheck::Outcome::Holds:
        return Success;
    case RecordCheck::Outcome::Broken:
        Console::error(result.failure);
        return UpdateFailed;
    case RecordCheck::Outcome::Unreadable:
        Console::error(result.failure);
        return InputError;
    }
    return InputError;
}

} // namespace

int main(int argc, char **argv)
{
    makeStandardStreamsValid();
    // Qt's own Unix event dispatcher instead of GLib's: every engine wakes
    // once per chunk, and GLib's adds system calls to every wake-up. Nothing
    // here needs GLib's main loop.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("naviro2flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(UPDATER_VERSION));

    // The arguments as the system gave them: a name that is not UTF-8 must
    // still reach the file it names.
#ifdef Q_OS_WIN
    // Windows hands the arguments over in UTF-16; Qt takes them from there.
    QStringList arguments = QCoreApplication::arguments();
#else
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(NativeName::decode(QByteArray(argv[i])));
#endif
    QString setupError;
    bool setupUnreadable = false;
    if (!StationSetup::splice(QStringList(arguments), &arguments, &setupError, &setupUnreadable)) {
        Console::error(setupError);
        // A file that is there and is no station file is a set-up to mend,
        // as a wrong option is.
        return setupUnreadable ? InputError : UsageError;
    }
    const Options options = parseOptions(arguments);
    // Double-clicked: nothing was asked for and the console closes with the
    // program. It says what it will do, asks first, and leaves what it said
    // to be read.
    const bool onItsOwn = arguments.size() == 1 && Console::startedOnItsOwn();
    const auto leaveToBeRead = qScopeGuard([onItsOwn] {
        if (!onItsOwn)
            return;
        std::fflush(stderr);
        Console::print(stdout, QStringLiteral("\nPress Enter to close this window.\n"));
        Console::waitForEnter();
    });
    if (!options.usageError.isEmpty())
        return usageError(options.usageError);
    switch (options.mode) {
    case Options::Mode::Help:
        Console::print(stdout, options.helpText);
        return Success;
    case Options::Mode::Version:
        return printVersion(options.image, options.imageLabel);
    case Options::Mode::Monitor:
        return runMonitor(options.stateGiven ? options.state : PublishedTable::defaultPath(true, stationName(options)), options.once);
    case Options::Mode::List:
        return listPorts(options.json);
    case Options::Mode::Doctor:
        return runDoctor(options);
    case Options::Mode::VerifyRecords:
        return verifyRecords(options.recordFiles);
    case Options::Mode::Flash:
    case Options::Mode::Watch:
        break;
    }
    const bool watch = options.mode == Options::Mode::Watch;
    const bool parallel = options.parallel;
    const bool json = options.json;
    const QStringList &ports = options.ports;
    const QList<SlotSetting> &slotSettings = options.slotSettings;
    if (watch) {
        // Found before anything is opened or made: a usage error leaves no file.
        const QString sameNode = Station::sameNodeError(slotSettings);
        if (!sameNode.isEmpty())
            return usageError(sameNode);
        const QString impossible = Station::impossibleSlotError(slotSettings);
        if (!impossible.isEmpty())
            return usageError(impossible);
    }

    const QString &stateFile = options.state;
    const QString conflict = fileConflict({{QStringLiteral("image"), options.image},
                                           {QStringLiteral("record"), options.record},
                                           {QStringLiteral("state"), stateFile}});
    if (!conflict.isEmpty())
        return usageError(conflict);
    if (watch) {
        // The default table too: a second station started by hand beside the
        // service must not take the operator's screen over.
        const QString table = options.stateGiven ? stateFile : PublishedTable::defaultPath(false, stationName(options));
        const QString claim = table.isEmpty() ? QString() : PublishedTable::claimError(table);
        if (!claim.isEmpty())
            return usageError(QStringLiteral("--state %1 is not replaced: %2").arg(table, claim));
    }

    // A second station on a slot that one watches already is refused before
    // anything is read, opened or written.
    SlotLocks slotLocks;
    if (watch) {
        QString lockError;
        QStringList lockWarnings;
        if (!slotLocks.acquire(slotSettings, SlotLocks::defaultFolder(), &lockError, &lockWarnings)) {
            Console::error(lockError);
            return UsageError;
        }
        for (const QString &warning : qAsConst(lockWarnings))
            Console::error(QStringLiteral("warning: ") + warning);
        QString holder;
        if (!options.record.isEmpty() && !slotLocks.claimRecordFile(options.record, &holder)) {
            Console::error(QStringLiteral("the record file %1 is another station's (%2); give each station a record file "
                                          "of its own")
                                   .arg(options.record, holder));
            return UsageError;
        }
    }
    // A station holds its locks (slots and boards' nodes) with a descriptor.
    const int jobs = int(ports.size());
    const QString descriptors = raiseDescriptorLimit(jobs, slotLocks.descriptors());
    if (!descriptors.isEmpty() && (watch || parallel))
        Console::error(QStringLiteral("warning: ") + descriptors);

    // Before the image is read: a large one takes a while, and a stop during
    // it must be heard like any other.
    // A station's SIGHUP reopens its records; everywhere else it stops.
    SignalWatcher::setHangUpStops(!watch);
    SignalWatcher signalWatcher;
    if (!signalWatcher.install()) {
        Console::error(QStringLiteral("cannot set up signal handling"));
        return UpdateFailed;
    }

    QByteArray image;
    ImageFacts imageFacts;
    QString error;
    bool stoppedWhileLoading = false;
    if (!loadImage(options.image, &image, &imageFacts, &error, &stoppedWhileLoading)) {
        if (stoppedWhileLoading)
            return stoppedBeforeStart(watch);
        Console::error(error);
        return InputError;
    }
    if (SignalWatcher::stopSignal() != 0)
        return stoppedBeforeStart(watch);
    if (!options.imageLabel.isEmpty())
        imageFacts.label = options.imageLabel;
    imageFacts.approvedSha256 = options.approvedSha256;
    if (!imageApproved(imageFacts, &error) || !imageSigned(image, options.imageSignature, options.trustedKeys, &imageFacts, &error)) {
        Console::error(error);
        return InputError;
    }

    RecordFile records;
    if (!options.record.isEmpty() && !records.open(options.record, &error)) {
        Console::error(QStringLiteral("cannot open the record file %1: %2").arg(options.record, error));
        return InputError;
    }

    const RecordOrigin origin {QStringLiteral(UPDATER_BUILD), stationName(options), options.operatorName, options.lot,
                               options.workOrder};
    Console console(json ? stderr : stdout, options.quiet, options.verbose);
    Flasher flasher(image, imageFacts, origin, console);
    flasher.setOpenTimeout(options.openTimeoutMs);
    if (json) {
        // Records on stdout as they are made, never holding up an update.
        flasher.setRecordEcho([](const QByteArray &line) { OutputQueue::instance().text(1, line, 0, true); });
    }
    // Every update reads the flag the signal handler raises before each frame.
    flasher.setStopFlag(SignalWatcher::stopFlag());
    if (records.isOpen())
        flasher.setRecordFile(&records);


    if (watch)
        return runStation(options, flasher, console, records, slotLocks, signalWatcher);
    if (onItsOwn) {
        Console::print(stdout, QStringLiteral("naviro2flash updates a NAVIRO2 device with the firmware %1.\n\n"
                                              "Connect one device, in its boot loader, to this computer. Then press Enter: every "
                                              "serial port is tried and the first device found is updated.\n"
                                              "To stop without updating, close this window.\n")
                                       .arg(imageFacts.label));
        if (!Console::waitForEnter())
            return Success;
    }
    return runUpdates(options, flasher, console, records, signalWatcher);
}
