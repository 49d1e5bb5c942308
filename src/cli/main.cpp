// naviro2flash: the update engine on the command line, for scripts and for
// production stations that flash many devices at once.

#include "console.h"
#include "flasher.h"
#include "records.h"
#include "station.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPortInfo>
#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

enum ExitCode { Success = 0, Failure = 1, UsageError = 2, ImageError = 3 };

int signalPipe[2] = {-1, -1};
std::atomic<int> signalsSeen {0};

// The first Ctrl-C stops the updates in order; a second one does not wait.
void onSignal(int)
{
    if (signalsSeen.fetch_add(1) >= 1)
        ::_exit(130);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

int usageError(const QCommandLineParser &parser, const QString &message)
{
    std::fprintf(stderr, "naviro2flash: %s\n\n%s", qPrintable(message), qPrintable(parser.helpText()));
    return UsageError;
}

QString orDash(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("-") : text;
}

int listPorts(bool json)
{
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        const QString usbId = usbIdOf(info);
        if (json) {
            const QJsonObject port {
                {QStringLiteral("name"), info.portName()},
                {QStringLiteral("location"), info.systemLocation()},
                {QStringLiteral("description"), info.description()},
                {QStringLiteral("manufacturer"), info.manufacturer()},
                {QStringLiteral("usb_id"), usbId},
                {QStringLiteral("serial_number"), info.serialNumber()},
            };
            std::printf("%s\n", QJsonDocument(port).toJson(QJsonDocument::Compact).constData());
        } else {
            std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", qPrintable(info.portName()), qPrintable(info.systemLocation()),
                        qPrintable(orDash(info.description())), qPrintable(orDash(info.manufacturer())),
                        qPrintable(orDash(usbId)), qPrintable(orDash(info.serialNumber())));
        }
    }
    return Success;
}

bool loadImage(const QString &path, QByteArray *image, ImageFacts *facts, QString *error)
{
    QFile file(path.isEmpty() ? QStringLiteral(":/firmware.velk") : path);
    if (!path.isEmpty() && QFileInfo(path).isDir()) {
        *error = QStringLiteral("cannot read the image %1: it is a directory").arg(path);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path.isEmpty() ? QStringLiteral("the compiled-in image is missing")
                                : QStringLiteral("cannot read the image %1: %2").arg(path, file.errorString());
        return false;
    }
    *image = file.readAll();
    if (image->isEmpty()) {
        *error = path.isEmpty() ? QStringLiteral("the compiled-in image is empty")
                                : QStringLiteral("the image %1 is empty").arg(path);
        return false;
    }
    facts->label = path.isEmpty() ? QStringLiteral("compiled-in") : path;
    facts->size = image->size();
    facts->sha256 = QString::fromLatin1(QCryptographicHash::hash(*image, QCryptographicHash::Sha256).toHex());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Qt's own Unix event dispatcher instead of GLib's: a station's threads
    // wake once per chunk each, and GLib's adds system calls to every wake-up.
    // Nothing here needs GLib's main loop.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("naviro2flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(UPDATER_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "Writes the firmware image into NAVIRO2 devices through their boot loader on a serial port.\n"
            "Without options it tries every serial port the system reports, in order, until one device is updated."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption portOption({QStringLiteral("p"), QStringLiteral("port")},
                                        QStringLiteral("Only this port (a name as --list shows it, or a device path); repeatable, tried in order."),
                                        QStringLiteral("name"));
    const QCommandLineOption listOption({QStringLiteral("l"), QStringLiteral("list")},
                                        QStringLiteral("List the serial ports the system reports and exit; opens none."));
    const QCommandLineOption imageOption({QStringLiteral("i"), QStringLiteral("image")},
                                         QStringLiteral("Send this file instead of the compiled-in image."), QStringLiteral("file"));
    const QCommandLineOption parallelOption(QStringLiteral("parallel"),
                                            QStringLiteral("Every --port is its own device; update all of them at once."));
    const QCommandLineOption watchOption(QStringLiteral("watch"),
                                         QStringLiteral("Station mode: update each device as it appears in a --port slot (or on a new port) until SIGINT/SIGTERM."));
    const QCommandLineOption recordOption(QStringLiteral("record"),
                                          QStringLiteral("Append one JSON line per device attempted to this file."), QStringLiteral("file"));
    const QCommandLineOption jsonOption(QStringLiteral("json"),
                                        QStringLiteral("Write the records (or --list) as JSON lines on stdout; messages go to stderr."));
    const QCommandLineOption quietOption({QStringLiteral("q"), QStringLiteral("quiet")},
                                         QStringLiteral("Print nothing but errors (and --json output)."));
    for (const auto &option : {portOption, listOption, imageOption, parallelOption, watchOption, recordOption, jsonOption, quietOption})
        parser.addOption(option);

    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser, parser.errorText());
    if (parser.isSet(helpOption)) {
        std::printf("%s", qPrintable(parser.helpText()));
        std::printf("\nExit status: 0 every requested update succeeded (station: stopped cleanly), 1 a device failed or\n"
                    "none was found, 2 usage error, 3 the image cannot be read or is empty.\n");
        return Success;
    }
    if (parser.isSet(versionOption)) {
        std::printf("naviro2flash %s\n", UPDATER_VERSION);
        return Success;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(parser, QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first()));

    const QStringList ports = parser.values(portOption);
    const bool parallel = parser.isSet(parallelOption);
    const bool watch = parser.isSet(watchOption);
    const bool json = parser.isSet(jsonOption);
    if (parser.isSet(listOption)) {
        for (const auto &option : {portOption, imageOption, parallelOption, watchOption, recordOption})
            if (parser.isSet(option))
                return usageError(parser, QStringLiteral("--list takes no --%1").arg(option.names().last()));
        return listPorts(json);
    }
    if (parallel && ports.isEmpty())
        return usageError(parser, QStringLiteral("--parallel needs the ports to update, each with --port"));
    if (parallel && watch)
        return usageError(parser, QStringLiteral("--watch already updates every slot on its own; drop --parallel"));

    QByteArray image;
    ImageFacts imageFacts;
    QString error;
    if (!loadImage(parser.value(imageOption), &image, &imageFacts, &error)) {
        Console::error(error);
        return ImageError;
    }

    RecordFile records;
    if (parser.isSet(recordOption) && !records.open(parser.value(recordOption), &error)) {
        Console::error(QStringLiteral("cannot open the record file %1: %2").arg(parser.value(recordOption), error));
        return UsageError;
    }

    Console console(json ? stderr : stdout, parser.isSet(quietOption));
    Flasher flasher(image, imageFacts, console);
    flasher.setJsonOutput(json);
    if (records.isOpen())
        flasher.setRecordFile(&records);

    if (::pipe(signalPipe) != 0)
        return Failure;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);

    if (watch) {
        Station station(flasher, ports);
        bool interruptedOne = false;
        QObject::connect(&signalNotifier, &QSocketNotifier::activated, &station, [&] {
            signalNotifier.setEnabled(false);
            console.milestone(QStringLiteral("stopping the station"));
            station.stop();
        });
        QObject::connect(&station, &Station::stopped, &app, [&] {
            interruptedOne = flasher.count(FlashResult::Interrupted) > 0;
            QCoreApplication::exit(0);
        });
        console.milestone(ports.isEmpty() ? QStringLiteral("station: watching for new serial ports")
                                          : QStringLiteral("station: watching %1").arg(ports.join(QStringLiteral(", "))));
        station.start();
        app.exec();
        console.milestone(QStringLiteral("station stopped: %1 updated, %2 failed, %3 without a boot loader, %4 interrupted")
                                  .arg(flasher.count(FlashResult::Updated))
                                  .arg(flasher.count(FlashResult::Failed))
                                  .arg(flasher.count(FlashResult::NoDevice))
                                  .arg(flasher.count(FlashResult::Interrupted)));
        return interruptedOne || flasher.recordsFailed() ? Failure : Success;
    }

    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &flasher, [&] {
        signalNotifier.setEnabled(false);
        flasher.stopAll();
    });
    QObject::connect(&flasher, &Flasher::idle, &app, [] { QCoreApplication::exit(0); });
    if (parallel) {
        for (const QString &port : ports)
            flasher.flash({port});
    } else {
        flasher.flash(ports);
    }
    app.exec();
    const bool allUpdated = flasher.failures() == 0 && flasher.count(FlashResult::Updated) > 0;
    return allUpdated && !flasher.recordsFailed() ? Success : Failure;
}
