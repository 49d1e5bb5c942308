// naviro2station: the station's window for line operators. The station
// itself is the one naviro2flash --watch runs (src/station): the same
// boards get the same updates and the same records, from the same station
// file.

#include "attachedstation.h"
#include "brokerlink.h"
#include "supervisorwindow.h"
#include "flasher.h"
#include "livestation.h"
#include "records.h"
#include "setupwindow.h"
#include "signalwatcher.h"
#include "slotlocks.h"
#include "stationassembly.h"
#include "station.h"
#include "scaninput.h"
#include "stationhooks.h"
#include "stationinputs.h"
#include "stationmemory.h"
#include "stationsetup.h"
#include "stationwindow.h"
#include "windowtranslation.h"

#include <QApplication>
#include <QSysInfo>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>

#include <cstdio>

#ifdef UPDATER_STATIC_QT
#include <QtPlugin>
// A static Qt has no plugin folder to load from: the platform plugin must be linked in by name, or
// QApplication cannot start.
Q_IMPORT_PLUGIN(QWindowsIntegrationPlugin)
Q_IMPORT_PLUGIN(QWindowsVistaStylePlugin)
#endif

namespace {

// The process's exit statuses: UsageError for settings that cannot be accepted, InputError for a
// file that cannot be read or opened or an image that is refused.
enum Status { Success = 0, Failed = 1, UsageError = 2, InputError = 3 };

// Where engineering keeps the machine's station file unless told: the
// system's settings (Linux), the machine's program data (Windows).
QString defaultStationFile()
{
#ifdef Q_OS_WIN
    // The fallback serves only when the variable is unset. Its backslashes become Qt's forward
    // slashes, so C:\ProgramData gives C:/ProgramData/naviro2flash/station.conf.
    const QString data = qEnvironmentVariable("ProgramData", QStringLiteral("C:/ProgramData"));
    return QDir::fromNativeSeparators(data) + QStringLiteral("/naviro2flash/station.conf");
#else
    return QStringLiteral("/etc/naviro2flash/station.conf");
#endif
}

void sayError(const QString &text)
{
    // The text is an argument, not the format, so that a percent sign in a path is printed as it
    // stands.
    std::fprintf(stderr, "naviro2station: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

// A station that cannot start says why on stderr and in its window, which
// stays open (an operator started it, not a script) until it is closed.
int refuse(StationWindow &window, int status, const QString &why)
{
    // Said on stderr first, because exec() below does not return until the event loop ends. The
    // loop's own result is dropped: the caller's status is the one the process exits with.
    sayError(why);
    window.setNotice(QObject::tr("The station cannot start: %1").arg(why));
    window.show();
    QApplication::exec();
    return status;
}

// Runs the station of this process from its file to its end. Each check that fails leaves through
// refuse(), and they come before the station is started. The order of the locals matters: the
// window, the locks, the records and the flasher are declared before the assembly that uses them,
// so they are destroyed after it.
int runStation(const QString &configPath, const QString &stateOption)
{
    StationWindow window(true);
    StationSetup setup;
    QString error;
    // Asked apart from read(), so that a machine not yet set up gets the way to make the file
    // instead of a plain read error.
    if (!QFileInfo::exists(configPath))
        return refuse(window, InputError,
                      QObject::tr("there is no station file %1 yet; engineering makes it with naviro2station --setup %1")
                              .arg(QDir::toNativeSeparators(configPath)));
    // Chooses the exit status: 3 for a file that could not be read, 2 for one that was read but is
    // not a station file.
    bool unreadable = false;
    if (!StationSetup::read(configPath, &setup, &error, &unreadable))
        return refuse(window, unreadable ? InputError : UsageError, error);
    if (setup.slotSettings.isEmpty())
        return refuse(window, UsageError, QObject::tr("the station file %1 sets up no slot").arg(configPath));
    for (const QString &check : {Station::sameNodeError(setup.slotSettings), Station::impossibleSlotError(setup.slotSettings)})
        if (!check.isEmpty())
            return refuse(window, UsageError, check);
    // The machine's name stands in for a missing one. It must be settled here, because the default
    // table path and the origin in the records are both made from it.
    const QString stationName = setup.station.isEmpty() ? QSysInfo::machineHostName() : setup.station;
    const QString statePath = stateOption.isEmpty() ? PublishedTable::defaultPath(false, stationName) : stateOption;
    // The three paths are checked together before this function opens the image or the records, so
    // a clash is refused while both are untouched.
    const QString conflict = fileConflict({{QStringLiteral("image"), setup.image},
                                           {QStringLiteral("record"), setup.record},
                                           {QStringLiteral("state"), statePath}});
    if (!conflict.isEmpty())
        return refuse(window, UsageError, conflict);
    // An empty path means that no table is published, so there is nothing to claim.
    const QString claim = statePath.isEmpty() ? QString() : PublishedTable::claimError(statePath);
    if (!claim.isEmpty())
        return refuse(window, UsageError, QObject::tr("the table %1 is not replaced: %2").arg(statePath, claim));

    SlotLocks slotLocks;
    QStringList warnings;
    if (!slotLocks.acquire(setup.slotSettings, SlotLocks::defaultFolder(), &error, &warnings))
        return refuse(window, UsageError, error);
    QString holder;
    // The record file is claimed before records.open() below, so a second station is turned away
    // before it opens the file.
    if (!setup.record.isEmpty() && !slotLocks.claimRecordFile(setup.record, &holder))
        return refuse(window, UsageError,
                      QObject::tr("the record file %1 is another station's (%2); give each station a record file of its own")
                              .arg(setup.record, holder));
    // Comes after the locks, whose descriptors count towards what is needed. A text from it is
    // only a warning: the station starts all the same.
    const QString descriptors = raiseDescriptorLimit(int(setup.slotSettings.size()), slotLocks.descriptors());
    if (!descriptors.isEmpty())
        warnings.append(descriptors);
    for (const QString &warning : qAsConst(warnings))
        sayError(QStringLiteral("warning: ") + warning);

    // Set before install(), so that signals are never handled here without this choice.
    SignalWatcher::setHangUpStops(false);
    SignalWatcher signalWatcher;
    if (!signalWatcher.install())
        return refuse(window, Failed, QObject::tr("cannot set up signal handling"));
    QByteArray image;
    ImageFacts imageFacts;
    if (!loadImage(setup.image, &image, &imageFacts, &error))
        return refuse(window, InputError, error);
    // A label in the station file wins over the one that came with the image.
    if (!setup.imageLabel.isEmpty())
        imageFacts.label = setup.imageLabel;
    // The approved list must be in the facts before imageApproved() reads them. The signature is
    // looked at only once that check has passed, and whichever fails leaves its reason in error.
    imageFacts.approvedSha256 = setup.approvedSha256;
    if (!imageApproved(imageFacts, &error)
        || !imageSigned(image, setup.imageSignature, setup.trustedKeys, &imageFacts, &error))
        return refuse(window, InputError, error);
    HookSettings hookSettings;
    if (!HookSettings::parse(setup.checkIn, setup.checkOut, setup.hookTimeout, &hookSettings, &error))
        return refuse(window, UsageError, error);
    RecordFile records;
    // Without a record setting the file stays closed, and the flasher further down is then given
    // none.
    if (!setup.record.isEmpty() && !records.open(setup.record, &error))
        return refuse(window, InputError, QObject::tr("cannot open the record file %1: %2").arg(setup.record, error));

    LiveStation live(window);
    Flasher flasher(image, imageFacts,
                    RecordOrigin {QStringLiteral(UPDATER_BUILD), stationName, setup.operatorName, setup.lot, setup.workOrder},
                    live);
    // The flasher looks at the watcher's own flag, so a signal can reach an update that is already
    // running.
    flasher.setStopFlag(SignalWatcher::stopFlag());
    if (records.isOpen())
        flasher.setRecordFile(&records);
    StationPlan plan;
    // The parser's errors name command-line options, but here the setting came from the station
    // file, whose keys have no dashes: "--broker-topic" is shown as "broker-topic".
    if (!BrokerSettings::parse(setup.broker, setup.brokerTopic, setup.brokerCredentials, setup.brokerCa, setup.brokerCommands,
                               setup.station.isEmpty() ? QSysInfo::machineHostName() : setup.station, &plan.broker, &error))
        return refuse(window, UsageError, error.replace(QLatin1String("--broker"), QLatin1String("broker")));
    plan.slotSettings = setup.slotSettings;
    // Seconds to whole milliseconds: the default 5 gives 5000, and 2.5 gives 2500. What is finer
    // than a millisecond is cut off.
    plan.restartWindowMs = qint64(setup.restartWindowSeconds * 1000);
    plan.image = setup.image;
    plan.statePath = statePath;
    plan.hooks = hookSettings;
    plan.scan = setup.scan;
    plan.requireScan = setup.requireScan;
    // The window rings by itself, through the system's sound.
    StationAssembly assembly(flasher, live, records, slotLocks, signalWatcher, plan);
    Station &station = assembly.station();
    // The event loop ends when the station says it has stopped, not when the operator asks to
    // close. The 0 given here is not used: the status comes from finish() below.
    QObject::connect(&station, &Station::stopped, qApp, [] { QApplication::exit(0); });
    // The window is told whether an update runs, so that its question can fit. After a yes the
    // station is only asked to stop, and the window lives on until it has. The lambda holds this
    // function's locals by reference, which is sound because exec() returns before they go.
    QObject::connect(&window, &StationWindow::closeRequested, &station, [&] {
        if (window.confirmClose(flasher.running()))
            station.stop();
    });
    if (!assembly.start(&error))
        return refuse(window, UsageError, error);
    // attach() draws a first picture, so the tiles are filled before the window is shown.
    live.attach(&station);
    // The three flags tell the window which of operator, lot and work order the station file sets
    // itself.
    window.setShift(flasher.recordOrigin(), !setup.operatorName.isEmpty(), !setup.lot.isEmpty(), !setup.workOrder.isEmpty());
    window.show();
    QApplication::exec();
    // Records on their way to a disk that is slow or hangs get their time;
    // those never written go to stderr, not into nothing.
    const int status = assembly.finish(
            StationAssembly::recordsWaitMs, [](const QString &text) { sayError(text); },
            [](const QByteArray &line) { std::fprintf(stderr, "%s\n", line.constData()); });
    return status == 0 ? Success : Failed;
}

} // namespace

// Chooses one of four ways to run, tried in this order: stations on a broker, the set-up window, a
// table published on this machine, and, with none of these asked for, a station of its own.
int main(int argc, char **argv)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // These must be set before the QApplication is made; Qt 6 scales without them. PassThrough
    // keeps a screen at 150 % at 1.5, where Qt 5 would otherwise round it to 2.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#endif
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("naviro2station"));
    QApplication::setApplicationVersion(QStringLiteral(UPDATER_VERSION));
    // The system's UI language where a translation is compiled in (the
    // update window's languages), else English.
    installWindowTranslation(QLocale(), QStringLiteral("naviro2station"));
    // Built after the translation is installed: tr() looks a text up when it is called, so option
    // texts made earlier would stay English.
    QCommandLineParser parser;
    parser.setApplicationDescription(QObject::tr("The NAVIRO2 production station: one tile per slot, each board flashed as it is put in."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption configOption(QStringLiteral("config"),
                                          QObject::tr("The station file engineering wrote (slots, image, records, name); default: %1.")
                                                  .arg(QDir::toNativeSeparators(defaultStationFile())),
                                          QObject::tr("file"));
    // Takes no value, because a QCommandLineOption cannot have an optional one. The broker's URL
    // is therefore a positional argument, and a bare --attach still works.
    const QCommandLineOption attachOption(QStringLiteral("attach"),
                                          QObject::tr("Show the station that runs as a service, read-only; with mqtt://HOST[:PORT]/PREFIX after it, the stations on that broker (PREFIX/+ or PREFIX/#: every station under PREFIX)."));
    const QCommandLineOption credentialsOption(QStringLiteral("broker-credentials"),
                                               QObject::tr("--attach mqtt://: the user and password, from a file only its owner may read."),
                                               QObject::tr("file"));
    const QCommandLineOption commandsOption(QStringLiteral("broker-commands"),
                                            QObject::tr("--attach mqtt://: Stop, Retry and Drain, sent to the stations through the broker (whether they get them is the broker's ACL)."));
    const QCommandLineOption caOption(QStringLiteral("broker-ca"),
                                      QObject::tr("--attach mqtts://: the certificate authorities to trust."), QObject::tr("file"));
    const QCommandLineOption stateOption(QStringLiteral("state"),
                                         QObject::tr("Where the station's table is published (default: the service's)."),
                                         QObject::tr("file"));
    const QCommandLineOption setupOption(QStringLiteral("setup"),
                                         QObject::tr("Make (or change) the station file by plugging a board into each slot in turn."),
                                         QObject::tr("file"));
    parser.addOptions({configOption, attachOption, stateOption, setupOption, credentialsOption, caOption, commandsOption});
    parser.addPositionalArgument(QStringLiteral("URL"), QObject::tr("--attach: the broker and the stations' topics."),
                                 QStringLiteral("[mqtt://HOST[:PORT]/PREFIX]"));
    // Ends the process itself for --help, --version and an unknown option, so the code below sees
    // only a command line that could be parsed.
    parser.process(application);
    const QStringList positional = parser.positionalArguments();
    // Exactly one URL with a known scheme, and --attach with it. Anything else falls through to
    // the check after this block, which refuses every positional argument: "--attach foo" ends as
    // an unexpected argument.
    const bool onBroker = parser.isSet(attachOption) && positional.size() == 1
            && (positional.first().startsWith(QLatin1String("mqtt://")) || positional.first().startsWith(QLatin1String("mqtts://")));
    if (onBroker) {
        BrokerSettings settings;
        QString pattern, error;
        if (!BrokerSettings::parseWatch(positional.first(), parser.value(credentialsOption), parser.value(caOption), &settings,
                                        &pattern, &error)) {
            sayError(error);
            return UsageError;
        }
        // Declared before the window that refers to it, so that it is destroyed after it.
        BrokerLink link(settings);
        if (!link.start(&error)) {
            sayError(error);
            return InputError;
        }
        SupervisorWindow window(link, pattern, parser.isSet(commandsOption));
        window.resize(1100, 800);
        window.show();
        const int status = QApplication::exec();
        link.stop(1000);
        return status;
    }
    if (!positional.isEmpty()) {
        sayError(QObject::tr("unexpected argument '%1'").arg(parser.positionalArguments().first()));
        return UsageError;
    }
    if (parser.isSet(setupOption)) {
        // Refused rather than ignored, so that nobody believes the other option took effect.
        if (parser.isSet(configOption) || parser.isSet(attachOption)) {
            sayError(QObject::tr("--setup takes no --config or --attach"));
            return UsageError;
        }
        SetupWindow setup(parser.value(setupOption));
        QString error;
        // Loaded before the window is shown: a failure ends on stderr with no window to close.
        if (!setup.load(&error)) {
            sayError(error);
            return InputError;
        }
        setup.show();
        return QApplication::exec();
    }
    if (parser.isSet(attachOption)) {
        if (parser.isSet(configOption)) {
            sayError(QObject::tr("--attach takes no --config"));
            return UsageError;
        }
        StationWindow window(false);
        // Here --state names the table to read, while for a station of its own it names the table
        // to write. The station's name is left empty, as it is not known before its table is read.
        const QString path = parser.isSet(stateOption) ? parser.value(stateOption) : PublishedTable::defaultPath(true, QString());
        if (path.isEmpty()) {
            sayError(QObject::tr("no station table to attach to here: give it with --state FILE"));
            return UsageError;
        }
        AttachedStation attached(window, path);
        window.show();
        return QApplication::exec();
    }
    // value() is empty when --state was not given, which runStation() takes as a request for the
    // default path.
    return runStation(parser.isSet(configOption) ? parser.value(configOption) : defaultStationFile(),
                      parser.value(stateOption));
}
