// naviro2flash: the update engine on the command line, for scripts and for
// production stations that flash many devices at once.

#include "console.h"
#include "flasher.h"
#include "nativefile.h"
#include "nativename.h"
#include "outputqueue.h"
#include "portfacts.h"
#include "records.h"
#include "signalwatcher.h"
#include "slotlocks.h"
#include "station.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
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

enum ExitCode {
    Success = 0,
    UpdateFailed = 1,
    UsageError = 2,
    InputError = 3,
    NoBootLoader = 4,
};

// The engine announces the image's size as a signed 32-bit count and holds
// the image in one QByteArray, which stops a little short of that.
constexpr qint64 maxImageSize = std::numeric_limits<qint32>::max() - (1 << 16);

const char exitStatusHelp[] =
        "\nExit status:\n"
        "  0    every requested update succeeded (--watch: stopped by a signal)\n"
        "  1    an update failed after a boot loader answered; with --parallel, any device\n"
        "       not updated; with --watch, a record could not be written\n"
        "  2    usage error\n"
        "  3    the image or the record file cannot be used\n"
        "  4    no boot loader answered on any port tried\n"
        "  130  stopped by SIGINT (143 SIGTERM, 129 SIGHUP); the record says 'interrupted'\n"
#ifdef Q_OS_WIN
        "\nOn Windows: Ctrl-C and Ctrl-Break stop the updates (130); closing the console, logging off or\n"
        "shutting down stop them after the records are written (143). A --watch slot is a COM port's name,\n"
        "and the port list is looked at twice a second; --list shows no by-path or by-id links; there is\n"
        "no SIGHUP to reopen the record file.\n"
#endif
        ;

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

int listPorts(bool json)
{
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        const QString usbId = PortLookup::usbIdOf(info);
        const PortFacts facts = PortLookup::describe(info.portName());
        if (json) {
            const QJsonObject port {
                {QStringLiteral("name"), info.portName()},
                {QStringLiteral("location"), info.systemLocation()},
                {QStringLiteral("description"), info.description()},
                {QStringLiteral("manufacturer"), info.manufacturer()},
                {QStringLiteral("usb_id"), usbId},
                {QStringLiteral("serial_number"), info.serialNumber()},
                {QStringLiteral("by_path"), facts.byPath == facts.byId ? QString() : facts.byPath},
                {QStringLiteral("by_id"), facts.byId},
            };
            Console::print(stdout, QString::fromUtf8(QJsonDocument(port).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
        } else {
            const QString byPath = facts.byPath == facts.byId ? QString() : facts.byPath;
            const QStringList fields {info.portName(), info.systemLocation(), orDash(info.description()),
                                      orDash(info.manufacturer()), orDash(usbId), orDash(info.serialNumber()),
                                      orDash(byPath), orDash(facts.byId)};
            Console::print(stdout, fields.join(QLatin1Char('\t')) + QLatin1Char('\n'));
        }
    }
    std::fflush(stdout);
    return Success;
}

// Read and hashed a piece at a time, so that a stop during a large image
// is heard within a piece: `*stopped` then says so, and nothing else is done.
bool loadImage(const QString &path, QByteArray *image, ImageFacts *facts, QString *error, bool *stopped = nullptr)
{
    const auto stopRequested = [] { return SignalWatcher::stopFlag()->load(std::memory_order_relaxed); };
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (path.isEmpty()) {
        QFile file(QStringLiteral(":/firmware.velk"));
        if (!file.open(QIODevice::ReadOnly) || (*image = file.readAll()).isEmpty()) {
            *error = QStringLiteral("the compiled-in image is missing or empty");
            return false;
        }
        facts->source = QStringLiteral("compiled-in");
        facts->label = QStringLiteral(FIRMWARE_LABEL);
    } else {
        QFile file;
        const NativeFile::Opened opened = NativeFile::open(file, path, NativeFile::Access::Read);
        if (!opened.ok) {
            *error = QStringLiteral("cannot read the image %1: %2").arg(path, opened.error);
            return false;
        }
        // A device or a pipe has no size to announce, and /dev/zero never ends.
        if (!opened.regular) {
            *error = QStringLiteral("cannot read the image %1: not a regular file").arg(path);
            return false;
        }
        if (opened.size > maxImageSize) {
            *error = QStringLiteral("the image %1 is %2 bytes; at most %3 can be sent")
                             .arg(path).arg(opened.size).arg(maxImageSize);
            return false;
        }
        constexpr qint64 piece = 8 << 20;
        image->resize(int(opened.size));
        qint64 done = 0;
        while (done < opened.size) {
            if (stopped && stopRequested()) {
                *stopped = true;
                image->clear();
                return false;
            }
            const qint64 got = file.read(image->data() + done, qMin(piece, opened.size - done));
            if (got <= 0)
                break;
            hash.addData(image->constData() + done, int(got));
            done += got;
        }
        if (file.error() != QFileDevice::NoError) {
            *error = QStringLiteral("cannot read the image %1: %2").arg(path, file.errorString());
            return false;
        }
        if (done != opened.size) {
            *error = QStringLiteral("cannot read the image %1: it changed while it was read").arg(path);
            return false;
        }
        if (image->isEmpty()) {
            *error = QStringLiteral("the image %1 is empty").arg(path);
            return false;
        }
        facts->source = NativeFile::absolute(path);
        facts->label = QFileInfo(path).fileName();
    }
    if (path.isEmpty())
        hash.addData(*image);
    facts->size = image->size();
    facts->sha256 = QString::fromLatin1(hash.result().toHex());
    return true;
}

// A stop (a signal) that came before any port was opened: nothing was
// tried, so nothing is recorded. A station stopped by a signal exits 0.
int stoppedBeforeStart(bool station)
{
    Console::error(QStringLiteral("stopped before any port was opened; nothing was sent, nothing recorded"));
    return station ? Success : 128 + SignalWatcher::stopSignal();
}

// A SHA-256 as --expect-sha256 takes it: 64 hexadecimal digits, either case.
bool isSha256(const QString &text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text)
        if (!c.isDigit() && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
            return false;
    return true;
}

// An image that is not one of the approved ones is refused before any port
// is opened: a station must not send whatever file sits at its path.
bool imageApproved(const ImageFacts &facts, QString *error)
{
    if (facts.approvedSha256.isEmpty() || facts.approvedSha256.contains(facts.sha256))
        return true;
    *error = QStringLiteral("the image %1 has the SHA-256 %2, which is not an approved one (--expect-sha256 %3)")
                     .arg(facts.label.isEmpty() ? facts.source : facts.label, facts.sha256,
                          facts.approvedSha256.join(QStringLiteral(", ")));
    return false;
}

// The compiled-in image, and the one --image names when there is one.
int printVersion(const QString &imagePath, const QString &imageLabel)
{
    Console::print(stdout, QStringLiteral("naviro2flash " UPDATER_VERSION "\n"));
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

// "NAME=PATH", a path (its own name), or a port name as --list shows it
// (watched at its device node).
SlotSetting slotSettingOf(const QString &port)
{
    const int equals = port.indexOf(QLatin1Char('='));
    if (equals > 0 && !port.left(equals).contains(QLatin1Char('/')))
        return {port.left(equals), port.mid(equals + 1)};
    // The node the name stands for, whether or not a device is there now.
    return {port, PortLookup::nodePath(port)};
}

// Which file a path names, whether or not it exists yet: links followed, so
// that two spellings of one file meet.
QString fileIdentity(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists())
        return info.canonicalFilePath();
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return (folder.isEmpty() ? info.absolutePath() : folder) + QLatin1Char('/') + info.fileName();
}

// Many boards at once want many descriptors (each port's node, Qt's open of
// it, its lock): the soft limit is raised to the hard one, which is what
// the soft limit is for. Returns a warning when `jobs` at once may still
// not fit.
QString raiseDescriptorLimit(int jobs)
{
#ifdef Q_OS_UNIX
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return QString();
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    // What the program holds besides (standard streams, the event loop,
    // inotify, the records), and what one update holds at most.
    const rlim_t base = 32;
    const rlim_t perJob = 4;
    const rlim_t wanted = base + perJob * rlim_t(jobs);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted)
        return QStringLiteral("%1 ports at once may need %2 file descriptors, and this process may open %3 (hard limit): "
                              "boards will wait for them; raise the limit (ulimit -n, or LimitNOFILE= for the service)")
                .arg(jobs)
                .arg(qulonglong(wanted))
                .arg(qulonglong(limit.rlim_cur));
#else
    Q_UNUSED(jobs)
#endif
    return QString();
}

// The image, the record file and the station's table are three files: one
// named twice would have the records appended to the firmware (and flashed
// into the next board), or the table written over the records and deleted
// at the stop. The table replaces its file whole, so it must be a regular
// file or nothing yet: a device node or a pipe would be replaced.
QString fileConflict(const QList<QPair<QString, QString>> &files)
{
    for (int i = 0; i < files.size(); ++i) {
        if (files.at(i).second.isEmpty())
            continue;
        for (int j = i + 1; j < files.size(); ++j) {
            if (!files.at(j).second.isEmpty()
                && fileIdentity(files.at(i).second) == fileIdentity(files.at(j).second))
                return QStringLiteral("--%1 and --%2 name one file (%3)")
                        .arg(files.at(i).first, files.at(j).first, files.at(j).second);
        }
    }
    return QString();
}

// The ports as given, each once, in the order first given.
QStringList uniquePorts(const QStringList &ports)
{
    QStringList unique;
    QStringList names;
    for (const QString &port : ports) {
        const QString name = PortLookup::normalName(port);
        if (names.contains(name))
            continue;
        names.append(name);
        unique.append(port);
    }
    return unique;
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

// Where a station publishes its table: the service's runtime folder
// (RUNTIME_DIRECTORY, set by systemd), or nowhere. A monitor looks there, or
// in the packaged service's folder.
QString defaultStatePath(bool forMonitor)
{
#ifdef Q_OS_WIN
    // Windows has no runtime folder of a service: the machine's shared
    // program data, where a monitor in another session finds it too.
    Q_UNUSED(forMonitor)
    const QString data = qEnvironmentVariable("ProgramData");
    if (data.isEmpty())
        return QString();
    const QString folder = QDir::fromNativeSeparators(data) + QStringLiteral("/naviro2flash");
    QDir().mkpath(folder);
    return folder + QStringLiteral("/station.txt");
#else
    const QString runtime = qEnvironmentVariable("RUNTIME_DIRECTORY");
    if (!runtime.isEmpty())
        return runtime + QStringLiteral("/station.txt");
    return forMonitor ? QStringLiteral("/run/naviro2flash/station.txt") : QString();
#endif
}

bool outputDrained();

// Whether the process that published a table still runs. A table from
// another host (a shared folder) is taken as live: there is no asking.
bool publisherRuns(const PublishedTable &table)
{
    if (!table.host.isEmpty() && table.host != QSysInfo::machineHostName())
        return true;
#ifdef Q_OS_WIN
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(table.pid));
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
#else
    if (::kill(pid_t(table.pid), 0) != 0 && errno != EPERM)
        return false;
#ifdef Q_OS_LINUX
    // The number may have gone to another program since.
    QFile name(QStringLiteral("/proc/%1/comm").arg(table.pid));
    if (name.open(QIODevice::ReadOnly) && !name.readAll().startsWith("naviro2flash"))
        return false;
#endif
    return true;
#endif
}

// The operator's screen for a station that runs as a service: the station's
// published rows laid out for this terminal (the slots that need the
// operator first when it is short), redrawn as they change. A station that
// is gone (stopped, or killed) is said with when it was last seen, and the
// monitor exits 1.
int runMonitor(const QString &path, bool once)
{
    const QString shownPath = QDir::toNativeSeparators(path);
    enum class Found { Nothing, Live, Gone };
    const auto read = [&path](PublishedTable *table) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || !table->fromJson(file.readAll()))
            return Found::Nothing;
        return publisherRuns(*table) ? Found::Live : Found::Gone;
    };
    const auto goneText = [&shownPath](const PublishedTable &table) {
        return QStringLiteral("the station that published %1 (pid %2) is gone; last seen at %3")
                .arg(shownPath)
                .arg(table.pid)
                .arg(table.published.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    };
    PublishedTable table;
    if (once) {
        const Found found = read(&table);
        if (found == Found::Nothing) {
#ifdef Q_OS_WIN
            Console::error(QStringLiteral("no station publishes its table at %1 (is naviro2flash --watch running?)").arg(shownPath));
#else
            Console::error(QStringLiteral("no station publishes its table at %1 (is naviro2flash-station running?)").arg(shownPath));
#endif
            return UpdateFailed;
        }
        if (found == Found::Gone) {
            Console::error(goneText(table));
            return UpdateFailed;
        }
        std::fflush(stdout);
        OutputQueue::writeAll(fileno(stdout), ((table.head + table.slotRows).join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
        return Success;
    }
    Console console(stdout, false, false);
    SignalWatcher signalWatcher;
    signalWatcher.install();
    QStringList shown;
    bool seen = false;
    int exitCode = Success;
    const auto show = [&](const QStringList &head, const QStringList &rows, const QList<int> &urgency) {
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
        const Found found = read(&table);
        if (found == Found::Live) {
            seen = true;
            show(table.head, table.slotRows, table.urgency);
            return;
        }
        // Stopped (its table removed) or killed (its table left behind).
        if (seen || found == Found::Gone) {
            if (found == Found::Nothing)
                console.failure(QStringLiteral("the station that published %1 has stopped; last seen at %2")
                                        .arg(shownPath, table.published.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
            else
                console.failure(goneText(table));
            exitCode = UpdateFailed;
            look.stop();
            QCoreApplication::exit(0);
            return;
        }
        show({QStringLiteral("no station publishes its table at %1 (yet)").arg(shownPath)}, {}, {});
    };
    QObject::connect(&signalWatcher, &SignalWatcher::received, [&](int signalNumber) {
        if (signalNumber == SignalWatcher::Resize) {
            // Laid out again for the new size.
            if (seen)
                show(table.head, table.slotRows, table.urgency);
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
    return exitCode;
}

// Records still waiting for a pipe's reader get a moment to go; what is left
// after it is said to be lost.
bool recordsDelivered(RecordFile &records)
{
    if (!records.isOpen())
        return true;
    QString error;
    QElapsedTimer waited;
    waited.start();
    while (records.unsent() > 0 && records.flush(&error) && records.unsent() > 0 && waited.elapsed() < 2000)
        QThread::msleep(20);
    if (records.unsent() == 0)
        return true;
    Console::error(QStringLiteral("%1 bytes of records never reached %2: %3")
                           .arg(records.unsent())
                           .arg(records.path(), error.isEmpty() ? QStringLiteral("nothing reads the pipe") : error));
    return false;
}

// What is still on its way to the console or stdout gets a moment to arrive;
// output that stays blocked (a paused terminal) does not hold the exit.
bool outputDrained()
{
    return OutputQueue::instance().drain(2000);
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
    const QCommandLineOption imageOption({QStringLiteral("i"), QStringLiteral("image")},
                                         QStringLiteral("Send this file instead of the compiled-in image."), QStringLiteral("file"));
    const QCommandLineOption imageLabelOption(QStringLiteral("image-label"),
                                              QStringLiteral("What --image is called in --version and the records (default: its file name)."),
                                              QStringLiteral("text"));
    const QCommandLineOption expectOption(QStringLiteral("expect-sha256"),
                                          QStringLiteral("Send the image only if its SHA-256 is this one; repeatable (the approved images). Checked before any port is opened."),
                                          QStringLiteral("hex"));
    const QCommandLineOption parallelOption(QStringLiteral("parallel"),
                                            QStringLiteral("Every --port is its own device; update all of them at once."));
    const QCommandLineOption watchOption(QStringLiteral("watch"),
                                         
#ifdef Q_OS_WIN
                                         QStringLiteral("Station mode: update each device as it appears in a --port slot (or on a new port) until Ctrl-C or Ctrl-Break."));
#else
                                         QStringLiteral("Station mode: update each device as it appears in a --port slot (or on a new port) until SIGINT/SIGTERM; SIGHUP reopens the record file."));
#endif
    const QCommandLineOption recordOption(QStringLiteral("record"),
                                          QStringLiteral("Append one JSON line per device attempted to this file."), QStringLiteral("file"));
    const QCommandLineOption bellOption(QStringLiteral("bell"), QStringLiteral("--watch: ring the terminal's bell on every result."));
    const QCommandLineOption restartWindowOption(QStringLiteral("restart-window"),
                                                 QStringLiteral("--watch: an updated device that leaves within this many seconds of its update and comes back within as many more is the same device restarting (default: 5)."),
                                                 QStringLiteral("seconds"), QStringLiteral("5"));
    const QCommandLineOption stationOption(QStringLiteral("station"),
                                           QStringLiteral("The station's name in the records (default: the host name)."), QStringLiteral("name"));
    const QCommandLineOption jsonOption(QStringLiteral("json"),
                                        QStringLiteral("Write the records (or --list) as JSON lines on stdout; messages go to stderr."));
    const QCommandLineOption stateOption(QStringLiteral("state"),
#ifdef Q_OS_WIN
                                         QStringLiteral("--watch: publish the station's table in this file (default: %ProgramData%\\naviro2flash\\station.txt); --monitor: read it from there."),
#else
                                         QStringLiteral("--watch: publish the station's table in this file (default: station.txt in the service's runtime folder); --monitor: read it from there."),
#endif
                                         QStringLiteral("file"));
    const QCommandLineOption monitorOption(QStringLiteral("monitor"),
                                           QStringLiteral("Show the table of a station that runs elsewhere (the service), redrawn as it changes, until Ctrl-C."));
    const QCommandLineOption onceOption(QStringLiteral("1"), QStringLiteral("--monitor: print the table once and exit."));
    const QCommandLineOption quietOption({QStringLiteral("q"), QStringLiteral("quiet")},
                                         QStringLiteral("Print no progress and no successes; failures and errors are still printed."));
    for (const auto &option : {helpOption, helpAllOption, versionOption, verboseOption, portOption, listOption, imageOption,
                               imageLabelOption, expectOption, parallelOption, watchOption, bellOption, restartWindowOption, recordOption, stationOption, jsonOption,
                               stateOption, monitorOption, onceOption, quietOption})
        parser.addOption(option);

    // The arguments as the system gave them: a name that is not UTF-8 must
    // still reach the file it names.
#ifdef Q_OS_WIN
    // Windows hands the arguments over in UTF-16; Qt takes them from there.
    const QStringList arguments = QCoreApplication::arguments();
#else
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(NativeName::decode(QByteArray(argv[i])));
#endif
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    if (parser.isSet(helpOption) || parser.isSet(helpAllOption)) {
        Console::print(stdout, parser.helpText() + QLatin1String(exitStatusHelp));
        return Success;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    // An empty --image is a script whose firmware variable is unset: sending
    // the compiled-in image instead would report the wrong firmware as done.
    if (parser.isSet(imageOption) && parser.value(imageOption).isEmpty())
        return usageError(QStringLiteral("--image needs a file name, not an empty one"));
    if (parser.isSet(imageLabelOption) && !parser.isSet(imageOption))
        return usageError(QStringLiteral("--image-label names an --image; the compiled-in image is named by the build"));
    if (parser.isSet(imageLabelOption) && parser.value(imageLabelOption).trimmed().isEmpty())
        return usageError(QStringLiteral("--image-label needs a text, not an empty one"));
    QStringList approvedSha256;
    for (const QString &hex : parser.values(expectOption)) {
        if (!isSha256(hex))
            return usageError(QStringLiteral("--expect-sha256 needs 64 hexadecimal digits, not '%1'").arg(hex));
        if (!approvedSha256.contains(hex.toLower()))
            approvedSha256.append(hex.toLower());
    }
    if (parser.isSet(versionOption))
        return printVersion(parser.value(imageOption), parser.value(imageLabelOption));
    if (parser.isSet(monitorOption)) {
        for (const auto &option : {portOption, imageOption, imageLabelOption, expectOption, parallelOption, watchOption,
                                   recordOption, listOption})
            if (parser.isSet(option))
                return usageError(QStringLiteral("--monitor takes no --%1").arg(option.names().last()));
        return runMonitor(parser.isSet(stateOption) ? parser.value(stateOption) : defaultStatePath(true),
                          parser.isSet(onceOption));
    }
    if (parser.isSet(onceOption))
        return usageError(QStringLiteral("-1 is for --monitor"));
    if (parser.isSet(stateOption) && !parser.isSet(watchOption))
        return usageError(QStringLiteral("--state is for --watch and --monitor"));
    const QStringList givenPorts = parser.values(portOption);
    if (givenPorts.contains(QString()))
        return usageError(QStringLiteral("--port needs a port name, not an empty one"));
    const QStringList ports = uniquePorts(givenPorts);
    const bool parallel = parser.isSet(parallelOption);
    const bool watch = parser.isSet(watchOption);
    const bool json = parser.isSet(jsonOption);
    if (parser.isSet(listOption)) {
        for (const auto &option : {portOption, imageOption, imageLabelOption, expectOption, parallelOption, watchOption,
                                   recordOption, stationOption})
            if (parser.isSet(option))
                return usageError(QStringLiteral("--list takes no --%1").arg(option.names().last()));
        return listPorts(json);
    }
    if (parallel && ports.isEmpty())
        return usageError(QStringLiteral("--parallel needs the ports to update, each with --port"));
    if (parallel && watch)
        return usageError(QStringLiteral("--watch already updates every slot on its own; drop --parallel"));
    if (parser.isSet(stationOption) && parser.value(stationOption).isEmpty())
        return usageError(QStringLiteral("--station needs a name"));
    for (const auto &option : {bellOption, restartWindowOption})
        if (parser.isSet(option) && !watch)
            return usageError(QStringLiteral("--%1 is for --watch").arg(option.names().last()));
    bool windowOk = false;
    const double restartWindowSeconds = parser.value(restartWindowOption).toDouble(&windowOk);
    if (!windowOk || !std::isfinite(restartWindowSeconds) || restartWindowSeconds < 0 || restartWindowSeconds > 3600)
        return usageError(QStringLiteral("--restart-window needs seconds from 0 to 3600, not '%1'").arg(parser.value(restartWindowOption)));
    QList<SlotSetting> slotSettings;
    if (watch) {
        for (const QString &port : ports) {
            SlotSetting slot = slotSettingOf(port);
            if (slot.name.isEmpty() || slot.path.isEmpty())
                return usageError(QStringLiteral("--port %1: a slot is NAME=PATH, a path or a port name").arg(port));
            for (const SlotSetting &other : qAsConst(slotSettings))
                if (other.name == slot.name)
                    return usageError(QStringLiteral("two slots are called %1").arg(slot.name));
            slotSettings.append(slot);
        }
        // Found before anything is opened or made: a usage error leaves no file.
        const QString sameNode = Station::sameNodeError(slotSettings);
        if (!sameNode.isEmpty())
            return usageError(sameNode);
        const QString impossible = Station::impossibleSlotError(slotSettings);
        if (!impossible.isEmpty())
            return usageError(impossible);
    }

    const QString stateFile = parser.value(stateOption);
    const QString conflict = fileConflict({{QStringLiteral("image"), parser.value(imageOption)},
                                           {QStringLiteral("record"), parser.value(recordOption)},
                                           {QStringLiteral("state"), stateFile}});
    if (!conflict.isEmpty())
        return usageError(conflict);
    if (!stateFile.isEmpty() && QFileInfo::exists(stateFile) && !QFileInfo(stateFile).isFile())
        return usageError(QStringLiteral("--state %1 is not a regular file; the table replaces its file whole").arg(stateFile));

    const QString descriptors = raiseDescriptorLimit(int(ports.size()));
    if (!descriptors.isEmpty() && (watch || parallel))
        Console::error(QStringLiteral("warning: ") + descriptors);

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
    }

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
    if (!loadImage(parser.value(imageOption), &image, &imageFacts, &error, &stoppedWhileLoading)) {
        if (stoppedWhileLoading)
            return stoppedBeforeStart(watch);
        Console::error(error);
        return InputError;
    }
    if (SignalWatcher::stopSignal() != 0)
        return stoppedBeforeStart(watch);
    if (parser.isSet(imageLabelOption))
        imageFacts.label = parser.value(imageLabelOption);
    imageFacts.approvedSha256 = approvedSha256;
    if (!imageApproved(imageFacts, &error)) {
        Console::error(error);
        return InputError;
    }

    RecordFile records;
    if (parser.isSet(recordOption) && !records.open(parser.value(recordOption), &error)) {
        Console::error(QStringLiteral("cannot open the record file %1: %2").arg(parser.value(recordOption), error));
        return InputError;
    }

    const RecordOrigin origin {QStringLiteral(UPDATER_VERSION),
                               parser.isSet(stationOption) ? parser.value(stationOption) : QSysInfo::machineHostName()};
    Console console(json ? stderr : stdout, parser.isSet(quietOption), parser.isSet(verboseOption));
    Flasher flasher(image, imageFacts, origin, console);
    flasher.setJsonOutput(json);
    // Every update reads the flag the signal handler raises before each frame.
    flasher.setStopFlag(SignalWatcher::stopFlag());
    if (records.isOpen())
        flasher.setRecordFile(&records);


    if (watch) {
        flasher.setLinesEnabled(false);
        Station station(flasher, console, slotSettings, qint64(restartWindowSeconds * 1000));
        station.setBell(parser.isSet(bellOption));
        // Started again (a service restart, an upgrade, a crash): the boards
        // that passed before are still in their slots.
        if (records.isOpen())
            station.remember(lastRecordsBySlot(records.path(), origin.station));
        QObject::connect(&signalWatcher, &SignalWatcher::received, &station, [&](int signalNumber) {
            if (signalNumber == SignalWatcher::Resize) {
                console.redraw();
                return;
            }
            if (signalNumber == SignalWatcher::Drain) {
                station.drain();
                return;
            }
            if (signalNumber == SignalWatcher::HangUp) {
                if (!records.isOpen())
                    return;
                QString reopenError;
                if (records.reopen(&reopenError))
                    station.say(QStringLiteral("record file reopened: %1").arg(records.path()));
                else
                    console.failure(QStringLiteral("cannot reopen the record file %1: %2").arg(records.path(), reopenError));
                return;
            }
            signalWatcher.armHardStop();
            station.say(QStringLiteral("stopping"));
            station.stop();
        });
        QObject::connect(&station, &Station::stopped, &app, [] { QCoreApplication::exit(0); });
        QStringList watched;
        for (const SlotSetting &slot : qAsConst(slotSettings))
            watched.append(slot.name == slot.path ? slot.path : slot.name + QLatin1Char('=') + slot.path);
        // Published from the start, so that a monitor shows an idle station.
        const QString imageLine = QStringLiteral("image %1, %2 bytes, SHA-256 %3")
                                          .arg(imageFacts.label.isEmpty() ? imageFacts.source : imageFacts.label)
                                          .arg(imageFacts.size)
                                          .arg(imageFacts.sha256.left(16));
        station.setImageLine(imageLine);
        const QString statePath = parser.isSet(stateOption) ? parser.value(stateOption) : defaultStatePath(false);
        station.setStatePath(statePath);
        if (!station.start(&error)) {
            Console::error(error);
            return UsageError;
        }
        station.say(slotSettings.isEmpty() ? QStringLiteral("watching for new serial ports; %1").arg(imageLine)
                                        : QStringLiteral("watching %1; %2").arg(watched.join(QStringLiteral(", ")), imageLine));
        app.exec();
        SignalWatcher::releaseClose();
        station.say(QStringLiteral("stopped: %1 updated, %2 failed, %3 without a boot loader, %4 interrupted, %5 without a record")
                             .arg(flasher.count(FlashResult::Updated))
                             .arg(flasher.count(FlashResult::Failed))
                             .arg(flasher.count(FlashResult::NoDevice))
                             .arg(flasher.count(FlashResult::Interrupted))
                             .arg(flasher.recordsMissing()));
        // Records that could not be written are not lost with the process:
        // they go to stderr, one JSON line each, for the journal.
        for (const QByteArray &line : flasher.waitingRecords())
            OutputQueue::instance().text(2, line);
        const bool delivered = recordsDelivered(records);
        if (!statePath.isEmpty())
            QFile::remove(statePath); // no station is running any more
        outputDrained();
        return flasher.recordsMissing() > 0 || !delivered ? UpdateFailed : Success;
    }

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
    QObject::connect(&flasher, &Flasher::idle, &app, [] { QCoreApplication::exit(0); });
    if (parallel) {
        for (const QString &port : ports)
            flasher.flash({port});
    } else {
        flasher.flash(ports);
    }
    app.exec();
    SignalWatcher::releaseClose();

    outputDrained();
    const bool jsonLost = json && OutputQueue::instance().recordsLost();
    const bool pipeLost = !recordsDelivered(records);
    // The sessions may have heard the stop before the event loop did.
    if (stoppedBy == 0)
        stoppedBy = SignalWatcher::stopSignal();
    if (stoppedBy != 0 && (flasher.count(FlashResult::Interrupted) > 0 || flasher.untried() > 0))
        return 128 + stoppedBy;
    if (flasher.recordsMissing() > 0 || jsonLost || pipeLost) {
        if (jsonLost)
            Console::error(QStringLiteral("the records could not all be written to stdout"));
        return InputError;
    }
    if (flasher.count(FlashResult::Updated) == flasher.total())
        return Success;
    if (parallel || flasher.count(FlashResult::Failed) > 0 || flasher.count(FlashResult::Interrupted) > 0)
        return UpdateFailed;
    return NoBootLoader;
}
