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
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

using Sim = BootloaderSimulator;

long long wallClockNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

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
    if (kindAndPlace.size() != 2)
        return false;
    const QStringList phaseAndChunk = kindAndPlace.at(1).split(QLatin1Char('#'));
    bool found = false;
    for (const auto &k : kinds)
        if (k.first == kindAndPlace.at(0)) {
            fault->kind = k.second;
            found = true;
        }
    if (!found)
        return false;
    found = false;
    for (const auto &p : phases)
        if (p.first == phaseAndChunk.at(0)) {
            fault->phase = p.second;
            found = true;
        }
    if (phaseAndChunk.size() > 1) {
        bool ok = false;
        fault->chunk = phaseAndChunk.at(1) == QLatin1String("last") ? -1 : phaseAndChunk.at(1).toInt(&ok);
        found = found && (ok || fault->chunk == -1);
    }
    if (fault->kind == Sim::FaultKind::SplitAnswer)
        fault->pieceDelayMs = 2;
    return found;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Boot loader simulator on a pseudo-terminal."));
    const QCommandLineOption help = parser.addHelpOption();
    parser.addOption({QStringLiteral("chunk"), QStringLiteral("Chunk size to grant, 1 to 65535 (default: 1024)."), QStringLiteral("bytes"), QStringLiteral("1024")});
    parser.addOption({QStringLiteral("baud"), QStringLiteral("Pace the line at this baud rate, 8N1, up to 4000000; 0 is unpaced (default: 0)."), QStringLiteral("rate"), QStringLiteral("0")});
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
    parser.addOption({QStringLiteral("once"), QStringLiteral("Stop after the first complete update (default: serve until SIGINT or SIGTERM).")});
    if (!parser.parse(QCoreApplication::arguments()) || !parser.positionalArguments().isEmpty()) {
        const QString error = parser.errorText().isEmpty()
                ? QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().value(0))
                : parser.errorText();
        std::fprintf(stderr, "bootsim: %s\n\n%s", qPrintable(error), qPrintable(parser.helpText()));
        return 2;
    }
    if (parser.isSet(help)) {
        std::printf("%s", qPrintable(parser.helpText()));
        return 0;
    }

    BootloaderSimulator sim;
    bool ok = false;
    const int chunk = parser.value(QStringLiteral("chunk")).toInt(&ok);
    if (!ok || chunk < 1 || chunk > 0xFFFF) {
        std::fprintf(stderr, "bootsim: --chunk must be 1 to 65535\n");
        return 2;
    }
    sim.setGrantedChunkSize(quint16(chunk));
    const int baud = parser.value(QStringLiteral("baud")).toInt(&ok);
    if (!ok || baud < 0 || baud > 4000000) {
        std::fprintf(stderr, "bootsim: --baud must be 0 (unpaced) to 4000000\n");
        return 2;
    }
    sim.setBaudRate(baud);
    const QString reboot = parser.value(QStringLiteral("reboot-answer"));
    if (reboot == QLatin1String("ok"))
        sim.setRebootAnswer(Sim::RebootAnswer::Ok);
    else if (reboot == QLatin1String("refuse"))
        sim.setRebootAnswer(Sim::RebootAnswer::Refusal);
    else if (reboot != QLatin1String("none")) {
        std::fprintf(stderr, "bootsim: --reboot-answer is none, ok or refuse\n");
        return 2;
    }
    sim.setSilent(parser.isSet(QStringLiteral("silent")));
    for (const QString &text : parser.values(QStringLiteral("fault"))) {
        Sim::Fault fault;
        if (!parseFault(text, &fault)) {
            std::fprintf(stderr, "bootsim: cannot read fault \"%s\"\n", qPrintable(text));
            return 2;
        }
        sim.addFault(fault);
    }

    QString error;
    if (!sim.open(&error)) {
        std::fprintf(stderr, "bootsim: cannot open a pseudo-terminal: %s\n", qPrintable(error));
        return 1;
    }
    const QString link = parser.value(QStringLiteral("link"));
    if (!link.isEmpty()) {
        QFile::remove(link);
        QFile::link(sim.portPath(), link);
    }
    if (parser.isSet(QStringLiteral("stale-answer")))
        sim.sendStaleAnswer();
    std::printf("%s\n", qPrintable(sim.portPath()));
    std::fflush(stdout);

    if (::pipe(signalPipe) != 0)
        return 1;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    if (parser.isSet(QStringLiteral("log-events"))) {
        // For measuring from the outside how soon a port is opened.
        const auto logEvent = [](const char *what) {
            std::printf("bootsim: event %s %lld\n", what, wallClockNs());
            std::fflush(stdout);
        };
        QObject::connect(&sim, &BootloaderSimulator::frameReceived, &app, [logEvent](int code) {
            if (code == CmdConnect)
                logEvent("handshake");
        });
        QObject::connect(&sim, &BootloaderSimulator::rebooted, &app, [logEvent] { logEvent("rebooted"); });
    }
    if (parser.isSet(QStringLiteral("once")))
        QObject::connect(&sim, &BootloaderSimulator::rebooted, &app, &QCoreApplication::quit, Qt::QueuedConnection);

    app.exec();
    sim.endOfLine();

    const QByteArray image = sim.image();
    std::printf("bootsim: updates completed: %d\n", sim.completedSessions());
    std::printf("bootsim: image received: %d bytes\n", int(image.size()));
    std::printf("bootsim: image sha256: %s\n", QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex().constData());
    std::printf("bootsim: line bytes: %lld in, %lld out\n", sim.bytesReceived(), sim.bytesSent());
    const QStringList violations = sim.violations();
    if (violations.isEmpty())
        std::printf("bootsim: violations: none\n");
    else
        std::printf("bootsim: violations: %d\n", int(violations.size()));
    for (const QString &v : violations)
        std::printf("bootsim:   %s\n", qPrintable(v));
    if (!link.isEmpty())
        QFile::remove(link);
    return violations.isEmpty() ? 0 : 3;
}
