#include "options.h"

#include "portfacts.h"

#include <QCommandLineParser>
#include <QSysInfo>

#include <cmath>

namespace {

const char exitStatusHelp[] =
        "\nExit status:\n"
        "  0    every requested update succeeded (--watch: stopped by a signal)\n"
        "  1    an update failed after a boot loader answered; with --parallel, any device\n"
        "       not updated; with --watch, a record could not be written\n"
        "  2    usage error\n"
        "  3    the image or the record file cannot be used (its signature does not verify)\n"
        "  4    no boot loader answered on any port tried (--doctor: on any port)\n"
        "  --verify-records: 0 when every chain holds, 1 at a break or a gap, 3 when a file cannot be read\n"
        "  130  stopped by SIGINT (143 SIGTERM, 129 SIGHUP); the record says 'interrupted'\n"
#ifdef Q_OS_WIN
        "\nOn Windows: Ctrl-C and Ctrl-Break stop the updates (130); closing the console, logging off or\n"
        "shutting down stop them after the records are written (143). A --watch slot is a COM port's name,\n"
        "and the port list is read when Windows says a port came or went (and every 30 s); --list shows no\n"
        "by-path or by-id links; there is\n"
        "no SIGHUP to reopen the record file.\n"
#endif
        ;

Options usage(Options options, const QString &message)
{
    options.usageError = message;
    return options;
}

} // namespace




Options parseOptions(const QStringList &arguments)
{
    Options options;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "Writes the firmware image into NAVIRO2 devices through their boot loader on a serial port.\n"
            "Without options it tries every serial port the system reports, in order, until one device is updated."));
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit."));
    QCommandLineOption helpAllOption(QStringLiteral("help-all"), QStringLiteral("The same as --help."));
    helpAllOption.setFlags(QCommandLineOption::HiddenFromHelp);
    const QCommandLineOption versionOption({QStringLiteral("V"), QStringLiteral("version")},
                                           QStringLiteral("Show the version and the compiled-in image, and exit."));
    const QCommandLineOption verboseOption({QStringLiteral("v"), QStringLiteral("verbose")},
                                           QStringLiteral("Say every step of each attempt, with its port."));
    const QCommandLineOption portOption({QStringLiteral("p"), QStringLiteral("port")},
                                        QStringLiteral("Only this port (a name as --list shows it, or a device path); repeatable, tried in order. With --watch, a slot: NAME=PATH names it."),
                                        QStringLiteral("name"));
    const QCommandLineOption listOption({QStringLiteral("l"), QStringLiteral("list")},
                                        QStringLiteral("List the serial ports the system reports and exit; opens none."));
    const QCommandLineOption doctorOption(QStringLiteral("doctor"),
                                          QStringLiteral("Find out why a device is not found, and exit: what each serial port is, why it cannot be opened and the fix, and whether the boot loader answers (only its handshake is sent; nothing is updated). 0 when a boot loader answered."));
    const QCommandLineOption imageOption({QStringLiteral("i"), QStringLiteral("image")},
                                         QStringLiteral("Send this file instead of the compiled-in image."), QStringLiteral("file"));
    const QCommandLineOption imageLabelOption(QStringLiteral("image-label"),
                                              QStringLiteral("What --image is called in --version and the records (default: its file name)."),
                                              QStringLiteral("text"));
    const QCommandLineOption expectOption(QStringLiteral("expect-sha256"),
                                          QStringLiteral("Send the image only if its SHA-256 is this one; repeatable (the approved images). Checked before any port is opened."),
                                          QStringLiteral("hex"));
    const QCommandLineOption signatureOption(QStringLiteral("image-signature"),
                                             QStringLiteral("The image's detached Ed25519 signature (64 bytes, raw or in base64); checked against --trusted-key before any port is opened."),
                                             QStringLiteral("file"));
    const QCommandLineOption trustedKeyOption(QStringLiteral("trusted-key"),
                                              QStringLiteral("Send only an image signed by this Ed25519 public key (PEM); repeatable. With it, an image without --image-signature is refused."),
                                              QStringLiteral("file"));
    const QCommandLineOption verifyRecordsOption(QStringLiteral("verify-records"),
                                                 QStringLiteral("Check that the record files given (rotated ones first) are the chain they were written as: no record changed, removed or put in between; and exit."));
    const QCommandLineOption parallelOption(QStringLiteral("parallel"),
                                            QStringLiteral("Every --port is its own device; update all of them at once."));
    const QCommandLineOption watchOption(QStringLiteral("watch"),
#ifdef Q_OS_WIN
                                         QStringLiteral("Station mode: update each device as it appears in a --port slot (or on a new port) until Ctrl-C or Ctrl-Break."));
#else
                                         QStringLiteral("Station mode: update each device as it appears in a --port slot (or on a new port) until SIGINT/SIGTERM; SIGHUP reopens the record file, SIGUSR1 drains."));
#endif
    const QCommandLineOption recordOption(QStringLiteral("record"),
                                          QStringLiteral("Append one JSON line per device attempted to this file."), QStringLiteral("file"));
    const QCommandLineOption bellOption(QStringLiteral("bell"), QStringLiteral("--watch: ring the terminal's bell on every result."));
    const QCommandLineOption restartWindowOption(QStringLiteral("restart-window"),
                                                 QStringLiteral("--watch: an updated device that leaves within this many seconds of its update and comes back within as many more is the same device restarting (default: 5)."),
                                                 QStringLiteral("seconds"), QStringLiteral("5"));
    const QCommandLineOption openTimeoutOption(QStringLiteral("open-timeout"),
                                               QStringLiteral("Give a port up when its open has not returned within this many seconds, and go on to the next (default: 3; a Bluetooth or network port's driver may block its open)."),
                                               QStringLiteral("seconds"), QStringLiteral("3"));
    const QCommandLineOption stationOption(QStringLiteral("station"),
#ifdef Q_OS_WIN
                                           QStringLiteral("The station's name in the records, and the station whose table --monitor shows (default: the host name)."),
#else
                                           QStringLiteral("The station's name in the records (default: the host name)."),
#endif
                                           QStringLiteral("name"));
    const QCommandLineOption operatorOption(QStringLiteral("operator"),
                                            QStringLiteral("Who runs the line, in every record."), QStringLiteral("name"));
    const QCommandLineOption lotOption(QStringLiteral("lot"), QStringLiteral("The lot being made, in every record."),
                                       QStringLiteral("lot"));
    const QCommandLineOption workOrderOption(QStringLiteral("work-order"),
                                             QStringLiteral("The work order being made, in every record."),
                                             QStringLiteral("order"));
    const QCommandLineOption checkInOption(QStringLiteral("check-in"),
                                           QStringLiteral("--watch: run this command before each board is flashed; exit status 0 lets it be flashed, any other refuses it (recorded as refused, its first line the reason). Facts in NAVIRO2_* variables; run without a shell."),
                                           QStringLiteral("command"));
    const QCommandLineOption checkOutOption(QStringLiteral("check-out"),
                                            QStringLiteral("--watch: run this command with each record on its standard input once the record is written; one that fails is run again for the same record, oldest first, across restarts. Needs --record."),
                                            QStringLiteral("command"));
    const QCommandLineOption hookTimeoutOption(QStringLiteral("hook-timeout"),
                                               QStringLiteral("--watch: a check-in or check-out that has not ended within this many seconds is stopped and counts as refused or failed (default: 10)."),
                                               QStringLiteral("seconds"), QStringLiteral("10"));
    const QCommandLineOption scanOption(QStringLiteral("scan"),
                                        QStringLiteral("--watch: read scanned labels, one per line, from this FIFO or growing file (- for standard input); each goes to the next board that arrives, and into its record."),
                                        QStringLiteral("file"));
    const QCommandLineOption requireScanOption(QStringLiteral("require-scan"),
                                               QStringLiteral("--watch: a board without a scanned label waits, unflashed, until one is scanned."));
    const QCommandLineOption brokerOption(QStringLiteral("broker"),
                                          QStringLiteral("--watch: also publish the records, the table and the events on this MQTT broker (mqtt://HOST[:PORT], mqtts://HOST[:PORT] for TLS); the records wait in a journal while it is away. Needs --record."),
                                          QStringLiteral("url"));
    const QCommandLineOption brokerTopicOption(QStringLiteral("broker-topic"),
                                               QStringLiteral("--broker: the station's topics begin with this (default: naviro2/STATION)."),
                                               QStringLiteral("prefix"));
    const QCommandLineOption brokerCredentialsOption(QStringLiteral("broker-credentials"),
                                                     QStringLiteral("--broker: the user and password, from a file only its owner may read (\"user = NAME\", \"password = SECRET\")."),
                                                     QStringLiteral("file"));
    const QCommandLineOption brokerCaOption(QStringLiteral("broker-ca"),
                                            QStringLiteral("--broker mqtts://: the certificate authorities to trust (default: the system's)."),
                                            QStringLiteral("file"));
    const QCommandLineOption brokerCommandsOption(QStringLiteral("broker-commands"),
                                                  QStringLiteral("--broker: take drain, resume, stop and retry from PREFIX/command (who may send them is the broker's ACL)."));
    const QCommandLineOption jsonOption(QStringLiteral("json"),
                                        QStringLiteral("Write the records (or --list) as JSON lines on stdout; messages go to stderr."));
    const QCommandLineOption stateOption(QStringLiteral("state"),
#ifdef Q_OS_WIN
                                         QStringLiteral("--watch: publish the station's table in this file (default: %ProgramData%\\naviro2flash\\station-NAME.txt, NAME the --station name); --monitor: read it from there."),
#else
                                         QStringLiteral("--watch: publish the station's table in this file (default: station.txt in the service's runtime folder); --monitor: read it from there."),
#endif
                                         QStringLiteral("file"));
    const QCommandLineOption monitorOption(QStringLiteral("monitor"),
#ifdef Q_OS_WIN
                                           QStringLiteral("Show the table of a station that runs elsewhere (another console, a task started at log-on), redrawn as it changes, until Ctrl-C."));
#else
                                           QStringLiteral("Show the table of a station that runs elsewhere (the service), redrawn as it changes, until Ctrl-C."));
#endif
    // Read by the program before the rest (StationSetup::splice): here for
    // --help, and for a command line parsed without it.
    const QCommandLineOption configOption(QStringLiteral("config"),
                                          QStringLiteral("Read the station's set-up (name, slots, image, records) from this file, as naviro2station does; options given here are read after it."),
                                          QStringLiteral("file"));
    const QCommandLineOption onceOption(QStringLiteral("1"), QStringLiteral("--monitor: print the table once and exit."));
    const QCommandLineOption quietOption({QStringLiteral("q"), QStringLiteral("quiet")},
                                         QStringLiteral("Print no progress and no successes; failures and errors are still printed."));
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("--verify-records: a record file."), QStringLiteral("[FILE...]"));
    for (const auto &option : {helpOption, helpAllOption, versionOption, verboseOption, portOption, listOption, doctorOption, imageOption,
                               imageLabelOption, expectOption, signatureOption, trustedKeyOption, verifyRecordsOption, parallelOption, watchOption, bellOption, restartWindowOption,
                               openTimeoutOption, recordOption, stationOption, operatorOption, lotOption, workOrderOption,
                               checkInOption, checkOutOption, hookTimeoutOption, scanOption, requireScanOption, brokerOption, brokerTopicOption,
                               brokerCredentialsOption, brokerCaOption, brokerCommandsOption, jsonOption, stateOption, monitorOption, onceOption, quietOption, configOption})
        parser.addOption(option);

    // A mode that cannot take these options names the first one given.
    const auto firstSet = [&parser](std::initializer_list<const QCommandLineOption *> given) -> const QCommandLineOption * {
        for (const QCommandLineOption *option : given)
            if (parser.isSet(*option))
                return option;
        return nullptr;
    };

    if (!parser.parse(arguments))
        return usage(options, parser.errorText());
    if (parser.isSet(helpOption) || parser.isSet(helpAllOption)) {
        options.mode = Options::Mode::Help;
        options.helpText = parser.helpText() + QLatin1String(exitStatusHelp);
        return options;
    }
    if (parser.isSet(verifyRecordsOption)) {
        // Only the files: the check reads them and nothing else.
        const QStringList names = parser.optionNames();
        for (const QString &name : names)
            if (name != verifyRecordsOption.names().last())
                return usage(options, QStringLiteral("--verify-records takes no %1%2")
                                              .arg(name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), name));
        options.recordFiles = parser.positionalArguments();
        if (options.recordFiles.isEmpty())
            return usage(options, QStringLiteral("--verify-records needs the record files to check"));
        options.mode = Options::Mode::VerifyRecords;
        return options;
    }
    if (!parser.positionalArguments().isEmpty())
        return usage(options, QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    options.verbose = parser.isSet(verboseOption);
    options.quiet = parser.isSet(quietOption);
    options.json = parser.isSet(jsonOption);
    options.image = parser.value(imageOption);
    options.imageLabel = parser.value(imageLabelOption);
    options.record = parser.value(recordOption);
    options.state = parser.value(stateOption);
    options.stateGiven = parser.isSet(stateOption);
    options.once = parser.isSet(onceOption);

    // An empty --image is a script whose firmware variable is unset: sending
    // the compiled-in image instead would report the wrong firmware as done.
    if (parser.isSet(imageOption) && options.image.isEmpty())
        return usage(options, QStringLiteral("--image needs a file name, not an empty one"));
    if (parser.isSet(imageLabelOption) && !parser.isSet(imageOption))
        return usage(options, QStringLiteral("--image-label names an --image; the compiled-in image is named by the build"));
    if (parser.isSet(imageLabelOption) && options.imageLabel.trimmed().isEmpty())
        return usage(options, QStringLiteral("--image-label needs a text, not an empty one"));
    for (const QString &hex : parser.values(expectOption)) {
        if (!isSha256(hex))
            return usage(options, QStringLiteral("--expect-sha256 needs 64 hexadecimal digits, not '%1'").arg(hex));
        if (!options.approvedSha256.contains(hex.toLower()))
            options.approvedSha256.append(hex.toLower());
    }
    options.imageSignature = parser.value(signatureOption);
    if (parser.isSet(signatureOption) && options.imageSignature.isEmpty())
        return usage(options, QStringLiteral("--image-signature needs a file name, not an empty one"));
    for (const QString &key : parser.values(trustedKeyOption)) {
        if (key.isEmpty())
            return usage(options, QStringLiteral("--trusted-key needs a file name, not an empty one"));
        if (!options.trustedKeys.contains(key))
            options.trustedKeys.append(key);
    }
    if (!options.imageSignature.isEmpty() && options.trustedKeys.isEmpty())
        return usage(options, QStringLiteral("--image-signature is checked against a --trusted-key: give one"));
    if (parser.isSet(versionOption)) {
        options.mode = Options::Mode::Version;
        return options;
    }
    if (parser.isSet(stationOption) && parser.value(stationOption).isEmpty())
        return usage(options, QStringLiteral("--station needs a name"));
    options.station = parser.value(stationOption);
    for (const auto &given : {qMakePair(&operatorOption, &options.operatorName), qMakePair(&lotOption, &options.lot),
                              qMakePair(&workOrderOption, &options.workOrder)}) {
        const QString value = parser.value(*given.first).trimmed();
        if (parser.isSet(*given.first) && value.isEmpty())
            return usage(options, QStringLiteral("--%1 needs a text, not an empty one").arg(given.first->names().last()));
        *given.second = value;
    }
    if (parser.isSet(monitorOption)) {
        if (const QCommandLineOption *extra = firstSet({&portOption, &imageOption, &imageLabelOption, &expectOption,
                                                         &signatureOption, &trustedKeyOption, &parallelOption, &watchOption,
                                                         &recordOption, &listOption, &operatorOption, &lotOption, &workOrderOption}))
            return usage(options, QStringLiteral("--monitor takes no --%1").arg(extra->names().last()));
        options.mode = Options::Mode::Monitor;
        return options;
    }
    if (options.once)
        return usage(options, QStringLiteral("-1 is for --monitor"));
    if (options.stateGiven && !parser.isSet(watchOption))
        return usage(options, QStringLiteral("--state is for --watch and --monitor"));
    const QStringList givenPorts = parser.values(portOption);
    if (givenPorts.contains(QString()))
        return usage(options, QStringLiteral("--port needs a port name, not an empty one"));
    options.ports = uniquePorts(givenPorts);
    options.parallel = parser.isSet(parallelOption);
    const bool watch = parser.isSet(watchOption);
    if (parser.isSet(listOption)) {
        if (const QCommandLineOption *extra = firstSet({&portOption, &imageOption, &imageLabelOption, &expectOption,
                                                         &signatureOption, &trustedKeyOption, &parallelOption, &watchOption,
                                                         &recordOption, &stationOption, &operatorOption, &lotOption,
                                                         &workOrderOption, &doctorOption}))
            return usage(options, QStringLiteral("--list takes no --%1").arg(extra->names().last()));
        options.mode = Options::Mode::List;
        return options;
    }
    if (parser.isSet(doctorOption)) {
        if (const QCommandLineOption *extra = firstSet({&imageOption, &imageLabelOption, &expectOption, &signatureOption,
                                                         &trustedKeyOption, &parallelOption, &watchOption, &recordOption,
                                                         &stationOption, &operatorOption, &lotOption, &workOrderOption,
                                                         &jsonOption, &quietOption}))
            return usage(options, QStringLiteral("--doctor takes no --%1").arg(extra->names().last()));
        options.mode = Options::Mode::Doctor;
    }
    if (options.parallel && options.ports.isEmpty())
        return usage(options, QStringLiteral("--parallel needs the ports to update, each with --port"));
    if (options.parallel && watch)
        return usage(options, QStringLiteral("--watch already updates every slot on its own; drop --parallel"));
    for (const auto &option : {bellOption, restartWindowOption, checkInOption, checkOutOption, hookTimeoutOption,
                               scanOption, requireScanOption, brokerOption, brokerTopicOption, brokerCredentialsOption,
                               brokerCaOption, brokerCommandsOption})
        if (parser.isSet(option) && !watch)
            return usage(options, QStringLiteral("--%1 is for --watch").arg(option.names().last()));
    options.bell = parser.isSet(bellOption);
    options.scan = parser.value(scanOption);
    options.requireScan = parser.isSet(requireScanOption);
    if (parser.isSet(scanOption) && options.scan.isEmpty())
        return usage(options, QStringLiteral("--scan needs a file (- for standard input)"));
    if (options.requireScan && options.scan.isEmpty())
        return usage(options, QStringLiteral("--require-scan needs --scan: no label could ever come"));
    const QString windowError = parseRestartWindow(parser.value(restartWindowOption), &options.restartWindowSeconds);
    if (!windowError.isEmpty())
        return usage(options, windowError);
    bool openTimeoutOk = false;
    const double openTimeout = parser.value(openTimeoutOption).toDouble(&openTimeoutOk);
    if (!openTimeoutOk || !std::isfinite(openTimeout) || openTimeout < 0.1 || openTimeout > 3600)
        return usage(options, QStringLiteral("--open-timeout needs seconds from 0.1 to 3600, not '%1'")
                                      .arg(parser.value(openTimeoutOption)));
    options.openTimeoutMs = int(openTimeout * 1000);
    QString hookError;
    const auto valueIfSet = [&parser](const QCommandLineOption &option) {
        return parser.isSet(option) ? parser.value(option) : QString();
    };
    if (!HookSettings::parse(valueIfSet(checkInOption), valueIfSet(checkOutOption), parser.value(hookTimeoutOption),
                             &options.hooks, &hookError))
        return usage(options, hookError);
    // What is delivered is the record file; a restart goes on from its mark.
    if (options.hooks.checkOut.isSet() && options.record.isEmpty())
        return usage(options, QStringLiteral("--check-out delivers the records of --record FILE: give one"));
    QString brokerError;
    if (!BrokerSettings::parse(parser.value(brokerOption), parser.value(brokerTopicOption), parser.value(brokerCredentialsOption),
                               parser.value(brokerCaOption), parser.isSet(brokerCommandsOption),
                               options.station.isEmpty() ? QSysInfo::machineHostName() : options.station, &options.broker,
                               &brokerError))
        return usage(options, brokerError);
    if (parser.isSet(brokerOption) && parser.value(brokerOption).isEmpty())
        return usage(options, QStringLiteral("--broker needs a URL, not an empty one"));
    if (options.broker.isSet() && options.record.isEmpty())
        return usage(options, QStringLiteral("--broker delivers the records of --record FILE: give one"));
    if (watch) {
        options.mode = Options::Mode::Watch;
        const QString slotError = parseSlots(options.ports, &options.slotSettings);
        if (!slotError.isEmpty())
            return usage(options, slotError);
    }
    return options;
}

int flashExitStatus(const RunTally &tally)
{
    if (tally.stopSignal != 0 && (tally.interrupted > 0 || tally.untried > 0))
        return 128 + tally.stopSignal;
    if (tally.recordsLost)
        return InputError;
    const int total = tally.updated + tally.failed + tally.noDevice + tally.interrupted;
    if (tally.updated == total)
        return Success;
    if (tally.parallel || tally.failed > 0 || tally.interrupted > 0)
        return UpdateFailed;
    return NoBootLoader;
}
