// manyreference: what the kernel needs to update many devices at once, with
// nothing else. One epoll set over every port, writes that never block (the
// rest waits for EPOLLOUT), the same frames as the engine, one answer
// awaited after each; every device updated once. For the bench, beside
// naviro2flash --parallel on the same simulated devices:
//   devices=N wall_s=… cpu_s=… cpu_share=… updated=N

#include "benchcommon.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// One port's session, with step naming the frame whose answer is awaited. epoll hands back the
// address of this struct, so a Device must stay where it is from registration until its port is
// closed.
struct Device
{
    int fd = -1;
    enum class Step { Connect, FileInfo, Data, Reboot, Done, Failed } step = Step::Connect;
    // Granted by the device in its handshake answer; a data frame shorter than this ends the
    // image.
    quint16 chunk = 0;
    int offset = 0;     // of the data frame awaiting its answer
    int length = 0;
    // Non-empty after send means the descriptor took no more, and main writes the rest on
    // EPOLLOUT.
    QByteArray out;     // what is still to be written
    QByteArray in;      // what has come back so far
};

// User plus system time of the whole process so far, so a cost is the difference of two calls.
// With 1 s and 250000 µs of user time and 2 s and 500000 µs of system time it returns 3.75.
double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Writes what the port takes now. On EAGAIN the rest stays in out and main's loop finishes it;
// another error ends the session as Failed. out is replaced, so the frame before must have gone
// out whole.
void send(int epoll, Device &device, const QByteArray &frame)
{
    device.out = Protocol::wireOf(frame);
    while (!device.out.isEmpty()) {
        const ssize_t n = ::write(device.fd, device.out.constData(), size_t(device.out.size()));
        if (n > 0) {
            device.out.remove(0, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // EPOLL_CTL_MOD replaces the whole mask, so EPOLLIN has to be named again or the
            // answer would go unnoticed.
            epoll_event want {EPOLLIN | EPOLLOUT, {.ptr = &device}};
            epoll_ctl(epoll, EPOLL_CTL_MOD, device.fd, &want);
            return;
        }
        device.step = Device::Step::Failed;
        return;
    }
}

// The next frame after an answer, or the end.
void advance(int epoll, Device &device, const QByteArray &answer, const QByteArray &image)
{
    using Step = Device::Step;
    using Verdict = Protocol::AnswerVerdict;
    // The accepted FileInfo and Data cases break out to the shared data frame at the end; the
    // other cases send their own frame or finish, and return.
    switch (device.step) {
    case Step::Connect:
        if (Protocol::checkConnectAnswer(answer, &device.chunk) != Verdict::Accepted) {
            device.step = Step::Failed;
            return;
        }
        device.step = Step::FileInfo;
        send(epoll, device, Protocol::fileInfoFrame(0, quint32(image.size()), Protocol::announcedFileName));
        return;
    case Step::FileInfo:
        if (Protocol::checkShortAnswer(answer, CmdFileInfo, Protocol::LengthRule::AtLeast) != Verdict::Accepted) {
            device.step = Step::Failed;
            return;
        }
        device.step = Step::Data;
        device.offset = 0;
        break;
    case Step::Data:
        if (Protocol::checkShortAnswer(answer, CmdData, Protocol::LengthRule::Exact) != Verdict::Accepted) {
            device.step = Step::Failed;
            return;
        }
        // A short frame tells the device that the image is complete. When the size is a multiple
        // of the chunk, the last frame is empty: 65536 bytes at 1024 take 64 full frames and then
        // one of length 0.
        if (device.length < device.chunk) {
            device.step = Step::Reboot;
            send(epoll, device, Protocol::rebootFrame());
            return;
        }
        device.offset += device.length;
        break;
    case Step::Reboot:
        device.step = Protocol::checkShortAnswer(answer, CmdReboot, Protocol::LengthRule::Exact) == Verdict::Accepted
                ? Step::Done
                : Step::Failed;
        return;
    default:
        return;
    }
    // With 5000 bytes and a chunk of 1024, offsets 0 to 3072 send full frames and offset 4096
    // sends the remaining 904.
    device.length = qMin<int>(device.chunk, image.size() - device.offset);
    send(epoll, device, Protocol::dataFrame(image.constData() + device.offset, device.length));
}

} // namespace

// Returns 0 when every device was updated, 2 for unusable arguments, and 1 when a port does not
// open, the line stays quiet or a device failed.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QStringList ports;
    for (int i = 1; i + 1 < args.size(); ++i)
        if (args.at(i) == QLatin1String("--port"))
            ports.append(args.at(i + 1));
    const int imageAt = args.indexOf(QStringLiteral("--image"));
    // Without --image the path is empty and loadImage generates 65536 bytes; a named file that
    // cannot be read gives an empty image and ends in the usage message.
    const QByteArray image = Bench::loadImage(imageAt > 0 && imageAt + 1 < args.size() ? args.at(imageAt + 1) : QString(), 65536);
    if (ports.isEmpty() || image.isEmpty()) {
        std::fprintf(stderr, "usage: manyreference --image FILE --port PATH...\n");
        return 2;
    }
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    // Sized once, before the addresses of its elements go to epoll: growing it later would leave
    // epoll with dangling pointers.
    std::vector<Device> devices(size_t(ports.size()));
    QElapsedTimer clock;
    clock.start();
    const double cpuBefore = cpuSeconds();
    for (int i = 0; i < ports.size(); ++i) {
        Device &device = devices[size_t(i)];
        device.fd = ::open(ports.at(i).toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (device.fd < 0) {
            std::fprintf(stderr, "manyreference: cannot open %s: %s\n", qPrintable(ports.at(i)), std::strerror(errno));
            return 1;
        }
        termios tio {};
        tcgetattr(device.fd, &tio);
        // Raw mode keeps the terminal layer from echoing or translating bytes; the frames carry
        // line feeds that must pass unchanged.
        cfmakeraw(&tio);
        cfsetspeed(&tio, B460800);
        tcsetattr(device.fd, TCSANOW, &tio);
        epoll_event want {EPOLLIN, {.ptr = &device}};
        // Registered before the first send, because send may have to use EPOLL_CTL_MOD, which
        // fails for a descriptor that is not yet in the set.
        epoll_ctl(epoll, EPOLL_CTL_ADD, device.fd, &want);
        send(epoll, device, Protocol::connectFrame());
    }
    int left = int(devices.size());
    epoll_event ready[256];
    char buffer[4096];
    while (left > 0) {
        // The 10 s run anew with each call, so they measure silence on all ports together, not the
        // time one device takes.
        const int count = epoll_wait(epoll, ready, 256, 10000);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            std::fprintf(stderr, "manyreference: no answer for 10 s\n");
            return 1;
        }
        for (int e = 0; e < count; ++e) {
            Device &device = *static_cast<Device *>(ready[e].data.ptr);
            if ((ready[e].events & EPOLLOUT) && !device.out.isEmpty()) {
                const ssize_t n = ::write(device.fd, device.out.constData(), size_t(device.out.size()));
                if (n > 0)
                    device.out.remove(0, int(n));
                // EPOLLOUT is dropped as soon as nothing waits: the set is level-triggered, and a
                // writable port would wake the loop without pause.
                if (device.out.isEmpty()) {
                    epoll_event want {EPOLLIN, {.ptr = &device}};
                    epoll_ctl(epoll, EPOLL_CTL_MOD, device.fd, &want);
                }
            }
            if (!(ready[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                continue;
            for (;;) {
                const ssize_t n = ::read(device.fd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                device.in.append(buffer, int(n));
            }
            QByteArray answer;
            // A read may bring part of an answer or more than one. What is incomplete stays in
            // device.in for the next event, and nothing further is taken once the session has
            // ended.
            while (device.step != Device::Step::Done && device.step != Device::Step::Failed
                   && Protocol::takeAnswer(device.in, answer))
                advance(epoll, device, answer, image);
            if (device.step == Device::Step::Done || device.step == Device::Step::Failed) {
                // The Device itself stays in the vector, since its final step is counted after the
                // loop.
                epoll_ctl(epoll, EPOLL_CTL_DEL, device.fd, nullptr);
                ::close(device.fd);
                --left;
            }
        }
    }
    const double wall = double(clock.nsecsElapsed()) / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;
    int updated = 0;
    for (const Device &device : devices)
        updated += device.step == Device::Step::Done;
    // cpu_share is processor time over elapsed time: 0.5 s of work in a run of 2 s prints 0.2500.
    std::printf("devices=%d wall_s=%.4f cpu_s=%.4f cpu_share=%.4f updated=%d\n", int(devices.size()), wall, cpu, cpu / wall, updated);
    return updated == int(devices.size()) ? 0 : 1;
}
