// referencesender: what this machine can do without an event loop. Plain
// blocking reads and writes on the port, the same frames as the engine, one
// answer awaited after each. Prints one line per update and the median:
//   median_wall_s=

#include "benchcommon.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A write on a terminal may take only part of the bytes, so the loop moves on by what was accepted
// until nothing is left. A call interrupted by a signal is retried; any other error, or a write of
// zero bytes, gives up and fails the update.
bool writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

// Reads until a read ends three bytes after '*', as the engine does.
bool readAnswer(int fd, QByteArray &answer)
{
    // The buffer lives for one call: a partial answer grows here across reads, and whatever is
    // left in it when the answer is found goes with it.
    QByteArray rx;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        rx.append(buf, int(n));
        if (Protocol::takeAnswer(rx, answer))
            return true;
    }
}

// Runs handshake, file info, data and reboot in that order and stops at the first exchange that
// fails or is not accepted. The handshake comes first because its answer sets the chunk size that
// cuts the image.
bool update(int fd, const QByteArray &image)
{
    QByteArray answer;
    auto exchange = [&](const QByteArray &frame) {
        return writeAll(fd, Protocol::wireOf(frame)) && readAnswer(fd, answer);
    };
    quint16 chunk = 0;
    if (!exchange(Protocol::connectFrame())
        || Protocol::checkConnectAnswer(answer, &chunk) != Protocol::AnswerVerdict::Accepted)
        return false;
    if (!exchange(Protocol::fileInfoFrame(0, quint32(image.size()), Protocol::announcedFileName))
        || Protocol::checkShortAnswer(answer, CmdFileInfo, Protocol::LengthRule::AtLeast) != Protocol::AnswerVerdict::Accepted)
        return false;
    // A frame shorter than the chunk size tells the end of the image, so an exact multiple needs
    // an empty one after the full ones. With chunks of 1024, 2500 bytes go as 1024, 1024 and 452;
    // 65536 bytes go as 64 full frames and one of length 0.
    for (int offset = 0;; offset += chunk) {
        const int length = qMin<int>(chunk, image.size() - offset);
        if (!exchange(Protocol::dataFrame(image.constData() + offset, length))
            || Protocol::checkShortAnswer(answer, CmdData, Protocol::LengthRule::Exact) != Protocol::AnswerVerdict::Accepted)
            return false;
        if (length < chunk)
            break;
    }
    return exchange(Protocol::rebootFrame())
            && Protocol::checkShortAnswer(answer, CmdReboot, Protocol::LengthRule::Exact) == Protocol::AnswerVerdict::Accepted;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto value = [&](const char *name, const QString &fallback) {
        const int i = args.indexOf(QLatin1String(name));
        return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : fallback;
    };
    const QString port = value("--port", QString());
    const QByteArray image = Bench::loadImage(value("--image", QString()), value("--image-size", QStringLiteral("65536")).toLongLong());
    const int runs = value("--runs", QStringLiteral("5")).toInt();
    const int warmup = value("--warmup", QStringLiteral("1")).toInt();

    QList<double> walls;
    for (int run = 0; run < warmup + runs; ++run) {
        // The clock starts before the port is opened and is read after it is closed, so setting up
        // the terminal counts as part of the update.
        QElapsedTimer clock;
        clock.start();
        const int fd = ::open(port.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        if (fd < 0) {
            std::fprintf(stderr, "referencesender: cannot open %s: %s\n", qPrintable(port), strerror(errno));
            return 1;
        }
        termios tio {};
        tcgetattr(fd, &tio);
        // Raw mode keeps the terminal layer from echoing or translating bytes such as line feeds,
        // and makes a read wait for at least one byte.
        cfmakeraw(&tio);
        cfsetspeed(&tio, B460800);
        tcsetattr(fd, TCSANOW, &tio);
        const bool ok = update(fd, image);
        ::close(fd);
        const double wall = double(clock.nsecsElapsed()) / 1e9;
        if (!ok) {
            std::fprintf(stderr, "referencesender: update %d failed\n", run + 1);
            return 1;
        }
        std::printf("run=%d warmup=%d wall_s=%.4f\n", run + 1, run < warmup, wall);
        if (run >= warmup)
            walls.append(wall);
    }
    std::printf("median_wall_s=%.4f image_bytes=%d\n", Bench::median(walls), int(image.size()));
    return 0;
}
