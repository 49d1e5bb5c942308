// updaterbench: the real engine, headless, flashing the device on the given
// port again and again. Prints one line per update and the medians:
//   median_wall_s=  median_cpu_s=  peak_rss_kib=  line_bytes=  image_bytes=

#include "benchcommon.h"
#include "communication.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>

#include <sys/resource.h>

namespace {

// User and system time of the whole process, threads included, since it started; only the
// difference between two calls tells the cost of one update.
double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The high-water mark of the whole process, warm-up updates included; it does not fall between
// updates. Linux gives it in KiB, hence no conversion.
long peakRssKib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port of the device."), QStringLiteral("path")});
    parser.addOption({QStringLiteral("image"), QStringLiteral("Image file to send."), QStringLiteral("file")});
    parser.addOption({QStringLiteral("image-size"), QStringLiteral("Size of a generated image."), QStringLiteral("bytes"), QStringLiteral("65536")});
    // Only the line_bytes figure uses this value; the engine is not told about it, so it has to
    // match what the device really grants.
    parser.addOption({QStringLiteral("chunk"), QStringLiteral("Chunk size the device grants (for the line bytes)."), QStringLiteral("bytes"), QStringLiteral("1024")});
    parser.addOption({QStringLiteral("runs"), QStringLiteral("Measured updates."), QStringLiteral("n"), QStringLiteral("5")});
    parser.addOption({QStringLiteral("warmup"), QStringLiteral("Updates before measuring."), QStringLiteral("n"), QStringLiteral("1")});
    parser.process(app);

    const QString port = parser.value(QStringLiteral("port"));
    const QByteArray image = Bench::loadImage(parser.value(QStringLiteral("image")),
                                              parser.value(QStringLiteral("image-size")).toLongLong());
    if (port.isEmpty() || image.isEmpty()) {
        std::fprintf(stderr, "updaterbench: need --port and a non-empty image\n");
        return 2;
    }
    const int runs = parser.value(QStringLiteral("runs")).toInt();
    const int warmup = parser.value(QStringLiteral("warmup")).toInt();

    Communication engine;
    engine.setPortListProvider([port] { return QStringList {port}; });
    bool succeeded = false;
    // Success is told by the start of the signal's text, so other messages through the same signal
    // do not count. The flag is read right after startUpdate() returns, so the signal has to come
    // before that.
    QObject::connect(&engine, &Communication::sendSucess, [&](const QString &text) {
        if (text.startsWith(QLatin1String("Device on port: ")))
            succeeded = true;
    });

    // Each flash starts from the application's own event loop, as a click
    // does in the window, so that what Qt defers to that loop happens
    // between flashes as it would there.
    QList<double> walls, cpus;
    int run = 0;
    int status = 0;
    // The function captures itself and the counters by reference; they stay alive because main()
    // remains in exec() until quit() is called. With one warm-up and five runs it is called six
    // times, run going from 0 to 5. The first call comes before the count is checked, so one
    // update runs even if both are 0.
    std::function<void()> flashOnce = [&] {
        // Cleared for each update, or an earlier success would hide a later failure.
        succeeded = false;
        const double cpuBefore = cpuSeconds();
        QElapsedTimer clock;
        clock.start();
        engine.setFirmware(image);
        engine.startUpdate();
        const double wall = double(clock.nsecsElapsed()) / 1e9;
        const double cpu = cpuSeconds() - cpuBefore;
        if (!succeeded) {
            std::fprintf(stderr, "updaterbench: update %d failed\n", run + 1);
            status = 1;
            QCoreApplication::quit();
            return;
        }
        std::printf("run=%d warmup=%d wall_s=%.4f cpu_s=%.4f\n", run + 1, run < warmup, wall, cpu);
        if (run >= warmup) {
            walls.append(wall);
            cpus.append(cpu);
        }
        if (++run < warmup + runs)
            QTimer::singleShot(0, &engine, flashOnce);
        else
            QCoreApplication::quit();
    };
    QTimer::singleShot(0, &engine, flashOnce);
    app.exec();
    if (status != 0)
        return status;

    // The line bytes are worked out from the image size and the chunk option, not counted on the
    // port.
    std::printf("median_wall_s=%.4f median_cpu_s=%.4f peak_rss_kib=%ld line_bytes=%lld image_bytes=%d\n",
                Bench::median(walls), Bench::median(cpus), peakRssKib(),
                Bench::lineBytes(image.size(), parser.value(QStringLiteral("chunk")).toInt()), int(image.size()));
    return 0;
}
