// bootsim: the boot loader's stand-in on a pseudo-terminal.
//
// Prints the path of the serial port to open on its first line, serves until
// SIGINT or SIGTERM (or the first reboot with --once), then reports the image
// it received and every protocol violation it saw.

#include "bootloadersimulator.h"
#include "protocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cerrno>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <vector>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

// Read end, then write end. A signal handler puts a byte in at [1] and the event loop notices it
// at [0].
int signalPipe[2] = {-1, -1};

// A handler may interrupt any code, even malloc or Qt itself, so it keeps to write(), which is
// async-signal-safe, and leaves the quitting to the event loop.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

using Sim = BootloaderSimulator;

// Wall-clock time, because the event lines are compared with times taken in other processes. 5 s
// and 20 ns give 5000000020. Intervals inside this program use a QElapsedTimer instead, which a
// change of the system clock does not move.
long long wallClockNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The cast comes before the multiplication, so the product is worked out in 64 bits even where
    // time_t is narrower.
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Reads KIND@PHASE[#CHUNK]: "garbage@data#3" becomes GarbageBefore, Data, chunk 3. The fields are
// filled in as they are recognised, so after a false return `fault` may be half written and the
// caller must drop it.
bool parseFault(const QString &text, Sim::Fault *fault)
{
    static const QList<QPair<QString, Sim::FaultKind>> kinds = {
        {QStringLiteral("no-answer"), Sim::FaultKind::NoAnswer},
        {QStringLiteral("bad-checksum"), Sim::FaultKind::BadChecksum},
        {QStringLiteral("wrong-code"), Sim::FaultKind::WrongCode},
        {QStringLiteral("bad-status"), Sim::FaultKind::BadStatus},
        {QStringLiteral("zero-chunk"), Sim::FaultKind::ZeroChunkSize},
        {QStringLiteral("wrong-identity"), Sim::FaultKind::WrongIdentity},
        {QStringLiteral("split"), Sim::FaultKind::SplitAnswer},
        {QStringLiteral("double"), Sim::FaultKind::DoubleAnswer},
        {QStringLiteral("garbage"), Sim::FaultKind::GarbageBefore},
        {QStringLiteral("half-before"), Sim::FaultKind::HalfAnswerBefore},
        {QStringLiteral("half-only"), Sim::FaultKind::HalfAnswerOnly},
        {QStringLiteral("hang-up"), Sim::FaultKind::HangUp},
        {QStringLiteral("flood"), Sim::FaultKind::Flood},
    };
    static const QList<QPair<QString, Sim::Phase>> phases = {
        {QStringLiteral("connect"), Sim::Phase::Connect},
        {QStringLiteral("file-info"), Sim::Phase::FileInfo},
        {QStringLiteral("data"), Sim::Phase::Data},
        {QStringLiteral("reboot"), Sim::Phase::Reboot},
    };
    const QStringList kindAndPlace = text.split(QLatin1Char('@'));
    // Exactly one @ is required: none gives one piece and two give three, and both are refused.
    if (kindAndPlace.size() != 2)
        return false;
    // Without a # the list has one entry and the chunk keeps its default of 0, so "split@data"
    // means the data frame with index 0.
    const QStringList phaseAndChunk = kindAndPlace.at(1).split(QLatin1Char('#'));
    bool found = false;
    for (const auto &k : kinds)
        if (k.first == kindAndPlace.at(0)) {
            fault->kind = k.second;
            found = true;
        }
    if (!found)
        return false;
    // Used again for the phase: the kind is known to be good by now, and the result must depend on
    // the phase as well.
    found = false;
    for (const auto &p : phases)
        if (p.first == phaseAndChunk.at(0)) {
            fault->phase = p.second;
            found = true;
        }
    if (phaseAndChunk.size() > 1) {
        bool ok = false;
        // "last" never reaches toInt(), so ok stays false and the -1 itself is what the next line
        // accepts. Text such as "x", or nothing after the #, gives 0 with ok false and is refused.
        fault->chunk = phaseAndChunk.at(1) == QLatin1String("last") ? -1 : phaseAndChunk.at(1).toInt(&ok);
        found = found && (ok || fault->chunk == -1);
    }
    // pieceSize keeps its default of 1, so a split answer leaves byte by byte with 2 ms between
    // the bytes. The other kinds keep a delay of 0.
    if (fault->kind == Sim::FaultKind::SplitAnswer)
        fault->pieceDelayMs = 2;
    return found;
}

// How far after its due time each paced delivery went out, over every
// device, and the simulator's own share of a core: a bench row whose
// simulator fell behind measures the simulator, not the program.
void printLateness(const std::vector<std::unique_ptr<BootloaderSimulator>> &devices, qint64 wallNs)
{
    QVector<qint64> all;
    for (const auto &device : devices)
        all += device->latenessNs();
    // Sorted once, so that both figures can be read by position: the worst is the last entry and
    // the 99th percentile sits at a fixed fraction of the list.
    std::sort(all.begin(), all.end());
    // With 150 deliveries the index is int(148.5) = 148, the second largest; with 10 it is 9, the
    // largest itself. qMin keeps the index inside the list, and an empty list (an unpaced run may
    // leave one) reports 0. Dividing by 1e6 turns nanoseconds into milliseconds.
    const double p99 = all.isEmpty() ? 0 : double(all.at(qMin(all.size() - 1, int(all.size() * 0.99)))) / 1e6;
    const double worst = all.isEmpty() ? 0 : double(all.last()) / 1e6;
    std::printf("bootsim: late: max %.3f ms, p99 %.3f ms over %d deliveries\n", worst, p99, int(all.size()));
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // User and system time together, for the whole process: reads and writes on the terminals are
    // spent in the kernel and would be missed by user time alone.
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // The share is CPU seconds per second of wall time: 0.25 s over 10 s prints 0.0250. A wall
    // time of zero prints 0 instead of dividing by it.
    std::printf("bootsim: cpu: %.3f s over %.3f s (share %.4f)\n", cpu, double(wallNs) / 1e9,
                wallNs > 0 ? cpu / (double(wallNs) / 1e9) : 0.0);
}

} // namespace

// The value of --link as the system gave it: a name need not be UTF-8, and
// Qt's own decoding of the arguments would change such a name's bytes.
QByteArray rawLinkArgument(int argc, char **argv)
{
    // Overwritten at each match, so the last --link wins, which is also the one
    // QCommandLineParser::value() returns. Keep the two in step: main() tests the parser's value
    // but makes the link from this one.
    QByteArray value;
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        // What follows a bare -- is positional and no option, for the parser too.
        if (argument == "--")
            break;
        // ++i steps over the value, so a path that itself looks like an option is not read as one
        // on the next turn. In the joined form, 7 is the length of "--link=".
        if ((argument == "--link" || argument == "-link") && i + 1 < argc)
            value = QByteArray(argv[++i]);
        else if (argument.startsWith("--link="))
            value = argument.mid(7);
    }
    return value;
}

// Makes `link` lead to `target`, replacing what was there.
void placeLink(const QString &target, const QByteArray &link)
{
    ::unlink(link.constData());
    // symlink() refuses a name that exists, hence the unlink() before it, whose failure is ignored
    // because a missing name is the usual case. The target is a QString and needs encoding, while
    // `link` already holds the system's own bytes. A failure is only reported: the port still
    // works under its own path.
    if (::symlink(QFile::encodeName(target).constData(), link.constData()) != 0)
        std::fprintf(stderr, "bootsim: cannot make the link: %s\n", std::strerror(errno));
}

// Settings are checked before a terminal is opened, and ports are printed only when they are ready
// for use. Exit status: 2 for a bad command line, 1 when the system refuses a terminal or the
// pipe, and, without --devices, 3 when a violation was seen.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Boot loader simulator on a pseudo-terminal."));
    const QCommandLineOption help = parser.addHelpOption();
    // The defaults are text and go through the same range check as a typed value, so a new default
    // must lie within the range given to numberIn() below.
    parser.addOption({QStringLiteral("chunk"), QStringLiteral("Chunk size to grant, 1 to 65535 (default: 1024)."), QStringLiteral("bytes"), QStringLiteral("1024")});
    parser.addOption({QStringLiteral("baud"), QStringLiteral("Pace the line at this baud rate, 8N1, up to 4000000; 0 is unpaced (default: 0)."), QStringLiteral("rate"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("round-trip"), QStringLiteral("Hold each answer US microseconds more, as a USB link's round trip does (125 at high speed, 1000 at full speed); 0 to 100000 (default: 0)."), QStringLiteral("us"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("latency-timer"), QStringLiteral("Hold each answer for MS milliseconds before it reaches the host, as a USB adapter's latency timer holds a short packet (FTDI's default is 16); 0 to 255 (default: 0, at once)."), QStringLiteral("ms"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("reboot-answer"), QStringLiteral("Answer to the reboot command: none, ok or refuse (default: none, the device restarts without a word)."), QStringLiteral("answer"), QStringLiteral("none")});
    parser.addOption({QStringLiteral("fault"),
                      QStringLiteral("Inject KIND@PHASE[#CHUNK]; kinds: no-answer, bad-checksum, wrong-code, bad-status, "
                                     "zero-chunk, wrong-identity, split, double, garbage, half-before, half-only, hang-up, "
                                     "flood; phases: connect, file-info, data (#N or #last), reboot. Repeatable (default: no fault)."),
                      QStringLiteral("fault")});
    parser.addOption({QStringLiteral("link"), QStringLiteral("Also make PATH a symbolic link to the port (default: none)."), QStringLiteral("path")});
    parser.addOption({QStringLiteral("silent"), QStringLiteral("Never answer anything, as a port without a boot loader (default: off).")});
    parser.addOption({QStringLiteral("stale-answer"), QStringLiteral("Put an answer to a data frame on the line before anyone opens the port, as a device does that still answers a killed run (default: off).")});
    parser.addOption({QStringLiteral("log-events"), QStringLiteral("Print a line with the wall-clock time in nanoseconds at every handshake received and every reboot (default: off).")});
    parser.addOption({QStringLiteral("devices"), QStringLiteral("Serve this many devices, each on its own pseudo-terminal with the same settings, from this one process and one deadline timer, without spinning; 1 to 1024 (default: 1)."), QStringLiteral("n"), QStringLiteral("1")});
    // Has no default value: whether it was given is asked with isSet(), since 0 milliseconds is a
    // valid delay.
    parser.addOption({QStringLiteral("reenumerate"),
                      QStringLiteral("After the reboot command, go away (the port hangs up, the --link is removed) and come back "
                                     "MS milliseconds later on a new pseudo-terminal as the board's application, which never "
                                     "answers; the --link then leads there (default: stay)."),
                      QStringLiteral("ms")});
    parser.addOption({QStringLiteral("once"), QStringLiteral("Stop after the first complete update (default: serve until SIGINT or SIGTERM).")});
    // parse() and not process(), which would print its own message and exit by itself; here the
    // error text, the help and the status 2 stay under main()'s control. Errors are looked at
    // first, so --help beside an unknown option still ends with 2.
    if (!parser.parse(QCoreApplication::arguments()) || !parser.positionalArguments().isEmpty()) {
        // errorText() is empty when the options were fine and only a stray positional argument was
        // left over.
        const QString error = parser.errorText().isEmpty()
                ? QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().value(0))
                : parser.errorText();
        std::fprintf(stderr, "bootsim: %s\n\n%s", qPrintable(error), qPrintable(parser.helpText()));
        return 2;
    }
    // addHelpOption() only registers the option; parse() does not act on it.
    if (parser.isSet(help)) {
        std::printf("%s", qPrintable(parser.helpText()));
        return 0;
    }

    // A whole number option within [low, high]; nothing, and the reason on
    // stderr, otherwise.
    const auto numberIn = [&parser](const char *name, int low, int high, const char *range) -> std::optional<int> {
        // toInt() clears ok for an empty value, for trailing letters as in "12x" and for a number
        // too large for an int, so all of these end in the same message as a value out of range.
        bool ok = false;
        const int value = parser.value(QLatin1String(name)).toInt(&ok);
        if (ok && value >= low && value <= high)
            return value;
        std::fprintf(stderr, "bootsim: --%s must be %s\n", name, range);
        return std::nullopt;
    };
    const std::optional<int> devicesGiven = numberIn("devices", 1, 1024, "1 to 1024");
    if (!devicesGiven)
        return 2;
    const int deviceCount = *devicesGiven;
    // One name can lead to only one port.
    if (deviceCount > 1 && !parser.value(QStringLiteral("link")).isEmpty()) {
        std::fprintf(stderr, "bootsim: --link is for one device\n");
        return 2;
    }
    // -1 stands for "stay", as 0 is a delay the user may ask for.
    int reenumerateMs = -1;
    if (parser.isSet(QStringLiteral("reenumerate"))) {
        const std::optional<int> reenumerate = numberIn("reenumerate", 0, 600000, "0 to 600000 milliseconds");
        if (!reenumerate)
            return 2;
        reenumerateMs = *reenumerate;
        // The new terminal gets a new path, so the link is what lets a client find the board
        // again. --once would end the run at the very reboot that starts the re-enumeration.
        if (deviceCount > 1 || parser.value(QStringLiteral("link")).isEmpty() || parser.isSet(QStringLiteral("once"))) {
            std::fprintf(stderr, "bootsim: --reenumerate is for one device with a --link, without --once\n");
            return 2;
        }
    }
    // With --devices (even 1) every device shares one deadline timer and
    // nothing spins; without it the one device keeps its own timer and its
    // spin before each delivery, as it always has. Made before the devices,
    // so that it outlives them: a device lets go of it as it closes.
    DeliveryScheduler scheduler;
    // Held by pointer because a QObject can be neither copied nor moved, and because the
    // connections below keep the devices' addresses.
    std::vector<std::unique_ptr<BootloaderSimulator>> devices;
    for (int i = 0; i < deviceCount; ++i)
        devices.push_back(std::make_unique<BootloaderSimulator>());
    // The device that the single-device options and the last report speak of. The vector is not
    // changed after this, so the reference stays good.
    BootloaderSimulator &sim = *devices.front();
    const std::optional<int> chunk = numberIn("chunk", 1, 0xFFFF, "1 to 65535");
    if (!chunk)
        return 2;
    const std::optional<int> baud = numberIn("baud", 0, 4000000, "0 (unpaced) to 4000000");
    if (!baud)
        return 2;
    const std::optional<int> latencyTimer = numberIn("latency-timer", 0, 255, "0 to 255 milliseconds");
    if (!latencyTimer)
        return 2;
    const std::optional<int> roundTrip = numberIn("round-trip", 0, 100000, "0 to 100000 microseconds");
    if (!roundTrip)
        return 2;
    for (auto &device : devices) {
        // The range check above ends at 0xFFFF, so the cast loses nothing.
        device->setGrantedChunkSize(quint16(*chunk));
        device->setBaudRate(*baud);
        device->setLatencyTimer(*latencyTimer);
        device->setRoundTrip(*roundTrip);
    }
    const QString reboot = parser.value(QStringLiteral("reboot-answer"));
    if (reboot == QLatin1String("ok"))
        for (auto &device : devices)
            device->setRebootAnswer(Sim::RebootAnswer::Ok);
    else if (reboot == QLatin1String("refuse"))
        for (auto &device : devices)
            device->setRebootAnswer(Sim::RebootAnswer::Refusal);
    else if (reboot != QLatin1String("none")) {
        std::fprintf(stderr, "bootsim: --reboot-answer is none, ok or refuse\n");
        return 2;
    }
    for (auto &device : devices)
        device->setSilent(parser.isSet(QStringLiteral("silent")));
    // values() gives every --fault on the command line, not just the last. Each device appends its
    // own copy to its own list, so one device's faults are separate from another's.
    for (const QString &text : parser.values(QStringLiteral("fault"))) {
        // Made anew for each text: a chunk or a piece delay set by one fault must not carry over
        // to the next.
        Sim::Fault fault;
        if (!parseFault(text, &fault)) {
            std::fprintf(stderr, "bootsim: cannot read fault \"%s\"\n", qPrintable(text));
            return 2;
        }
        for (auto &device : devices)
            device->addFault(fault);
    }

    QString error;
    for (auto &device : devices) {
        // Asks whether the option was given and not how many devices there are, so --devices 1
        // uses the shared timer as well.
        if (parser.isSet(QStringLiteral("devices")))
            device->setScheduler(&scheduler);
        if (!device->open(&error)) {
            std::fprintf(stderr, "bootsim: cannot open a pseudo-terminal: %s\n", qPrintable(error));
            return 1;
        }
    }
    // Before the ports are printed: whoever reads them may signal at once.
    if (::pipe(signalPipe) != 0)
        return 1;
    // Installed after the pipe exists, as the handler writes to its descriptor straight away.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // A signal that comes before app.exec() is not lost: its byte waits in the pipe and the
    // notifier fires once the loop runs, whereas a quit() called before exec() would have no
    // effect. The byte is never read, since the first one ends the run.
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    const QByteArray link = parser.isSet(QStringLiteral("link")) ? rawLinkArgument(argc, argv) : QByteArray();
    // Made before any path is printed, so a script that waits for the first line can open the port
    // by either name.
    if (!link.isEmpty())
        placeLink(sim.portPath(), link);
    for (auto &device : devices) {
        // Also ahead of the port's own line, so that the answer is already waiting when a reader
        // of that line opens the port.
        if (parser.isSet(QStringLiteral("stale-answer")))
            device->sendStaleAnswer();
        std::printf("%s\n", qPrintable(device->portPath()));
    }
    // Into a pipe or a file stdout is fully buffered: without this a script waiting for the path
    // would get nothing while the simulator waits for the script.
    std::fflush(stdout);
    QElapsedTimer wall;
    // Started once every port is up, so the wall time in the report leaves out the setup.
    wall.start();

    if (parser.isSet(QStringLiteral("log-events"))) {
        // For measuring from the outside how soon a port is opened; with
        // --devices each line names its device.
        for (int i = 0; i < deviceCount; ++i) {
            const QByteArray who = parser.isSet(QStringLiteral("devices")) ? "bootsim[" + QByteArray::number(i) + "]" : "bootsim";
            // Takes `who` by copy because the lambda outlives this turn of the loop, and is itself
            // copied into both connections. Each event is flushed so that it can be followed live.
            const auto logEvent = [who](const char *what) {
                std::printf("%s: event %s %lld\n", who.constData(), what, wallClockNs());
                std::fflush(stdout);
            };
            BootloaderSimulator *device = devices[size_t(i)].get();
            // The signal carries the code of each frame it reports; file-info, data and reboot
            // frames are left out, as printing one line per data frame would disturb the timing
            // being measured.
            QObject::connect(device, &BootloaderSimulator::frameReceived, &app, [logEvent](int code) {
                if (code == CmdConnect)
                    logEvent("handshake");
            });
            QObject::connect(device, &BootloaderSimulator::rebooted, &app, [logEvent] { logEvent("rebooted"); });
        }
    }
    // Queued, so the simulator finishes what it does around the signal before the loop is told to
    // stop.
    if (parser.isSet(QStringLiteral("once")))
        QObject::connect(&sim, &BootloaderSimulator::rebooted, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    // A USB board restarting: its boot loader's device goes away with the
    // reboot, and its application appears later as a new device.
    std::unique_ptr<BootloaderSimulator> application;
    if (reenumerateMs >= 0) {
        // Queued because hangUp() takes down the line the simulator is still working on when it
        // emits the signal. Capturing by reference is fine here: the slot and the timer inside it
        // run within app.exec(), while main()'s locals are alive.
        QObject::connect(&sim, &BootloaderSimulator::rebooted, &app, [&] {
            // The board goes away once: a later reboot finds either the count past 1 or the
            // application already there.
            if (application || sim.completedSessions() != 1)
                return;
            ::unlink(link.constData());
            // The link is gone before the port is, so a client looking for the name does not open
            // a terminal that is about to die.
            sim.hangUp();
            QTimer::singleShot(reenumerateMs, &app, [&] {
                application = std::make_unique<BootloaderSimulator>();
                // Set before open(), so there is no moment at which the application could answer.
                // What it is sent still shows in the report, through its commandLog().
                application->setSilent(true);
                QString openError;
                // Reported but not fatal: the first device's results are still worth printing, so
                // the run goes on with no port and no link.
                if (!application->open(&openError)) {
                    std::fprintf(stderr, "bootsim: cannot open a pseudo-terminal: %s\n", qPrintable(openError));
                    return;
                }
                // The path is known only after open(). The line is printed after the link is
                // placed, so whoever waits for it can use the link at once.
                placeLink(application->portPath(), link);
                std::printf("bootsim: re-enumerated on %s\n", qPrintable(application->portPath()));
                std::fflush(stdout);
            });
        }, Qt::QueuedConnection);
    }

    app.exec();
    // Must come before violations() is read: a frame cut off by the end of the run is added to the
    // list here.
    for (auto &device : devices)
        device->endOfLine();
    if (parser.isSet(QStringLiteral("devices"))) {
        // One block per device, then the whole.
        int completed = 0;
        int problems = 0;
        for (int i = 0; i < deviceCount; ++i) {
            const BootloaderSimulator &d = *devices[size_t(i)];
            // Kept in a local because latenessNs() returns a new object at each call, and begin()
            // and end() must come from the same one.
            const QVector<qint64> late = d.latenessNs();
            // max_element() on an empty list returns end(), which must not be dereferenced, hence
            // the test.
            const qint64 worst = late.isEmpty() ? 0 : *std::max_element(late.begin(), late.end());
            // The first 16 hex digits are 8 of the digest's 32 bytes, enough to compare devices by
            // eye on one row; the single-device report below prints all 64. Pointers into
            // temporaries such as toHex() hold until printf() returns.
            std::printf("bootsim[%d]: %s updates %d, image %d bytes sha256 %s, violations %d, late max %.3f ms\n", i,
                        qPrintable(d.portPath()), d.completedSessions(), int(d.image().size()),
                        QCryptographicHash::hash(d.image(), QCryptographicHash::Sha256).toHex().left(16).constData(),
                        int(d.violations().size()), double(worst) / 1e6);
            for (const QString &v : d.violations())
                std::printf("bootsim[%d]:   %s\n", i, qPrintable(v));
            completed += d.completedSessions();
            problems += int(d.violations().size());
        }
        std::printf("bootsim: updates completed: %d\n", completed);
        std::printf("bootsim: devices: %d\n", deviceCount);
        // Pools the deliveries of all devices into one pair of figures, while the rows above give
        // each device's own worst.
        printLateness(devices, wall.nsecsElapsed());
        if (problems == 0)
            std::printf("bootsim: violations: none\n");
        else
            std::printf("bootsim: violations: %d\n", problems);
        return 0;
    }

    // Exists only when a re-enumeration took place. Its line is closed like the others', but its
    // violations are not printed and do not affect the exit status: a board's application is not
    // expected to follow the update protocol.
    if (application) {
        application->endOfLine();
        std::printf("bootsim: application frames received: %d\n", int(application->commandLog().size()));
    }
    const QByteArray image = sim.image();
    std::printf("bootsim: updates completed: %d\n", sim.completedSessions());
    std::printf("bootsim: image received: %d bytes\n", int(image.size()));
    std::printf("bootsim: image sha256: %s\n", QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex().constData());
    std::printf("bootsim: line bytes: %lld in, %lld out\n", sim.bytesReceived(), sim.bytesSent());
    printLateness(devices, wall.nsecsElapsed());
    const QStringList violations = sim.violations();
    if (violations.isEmpty())
        std::printf("bootsim: violations: none\n");
    else
        std::printf("bootsim: violations: %d\n", int(violations.size()));
    for (const QString &v : violations)
        std::printf("bootsim:   %s\n", qPrintable(v));
    // Removed by name, whichever terminal it leads to by now, since the terminals close when
    // main() returns and the link would be left dangling.
    if (!link.isEmpty())
        ::unlink(link.constData());
    // Lets a test script fail on a protocol violation without reading the report.
    return violations.isEmpty() ? 0 : 3;
}
