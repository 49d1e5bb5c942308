#include "console.h"

#include <unistd.h>

Console::Console(std::FILE *stream, bool quiet)
    : stream(stream)
    , quiet(quiet)
    , live(!quiet && ::isatty(fileno(stream)) == 1)
{
}

void Console::milestone(const QString &line)
{
    if (quiet)
        return;
    erase();
    std::fprintf(stream, "%s\n", qPrintable(line));
    draw();
    std::fflush(stream);
}

void Console::error(const QString &line)
{
    std::fflush(stdout);
    std::fprintf(stderr, "naviro2flash: %s\n", qPrintable(line));
    std::fflush(stderr);
}

void Console::progress(const QString &port, uint percent, qint64 imageSize)
{
    if (!live)
        return;
    auto it = std::find_if(lines.begin(), lines.end(), [&](const LiveLine &l) { return l.port == port; });
    if (it == lines.end()) {
        lines.append(LiveLine {port, {}, -1, {}});
        it = lines.end() - 1;
    }
    // The rate counts from the first chunk's report, so the first report
    // itself has none yet.
    if (it->firstPercent < 0) {
        it->firstPercent = int(percent);
        it->clock.start();
    }
    const double seconds = double(it->clock.nsecsElapsed()) / 1e9;
    const double sent = double(imageSize) * (int(percent) - it->firstPercent) / 100.0;
    const double rate = seconds > 0.05 ? sent / seconds : 0;
    const double left = rate > 0 ? double(imageSize) * (100 - percent) / 100.0 / rate : 0;
    it->text = rate > 0 ? QStringLiteral("%1  %2%  %3 kB/s  %4 s left")
                                  .arg(port)
                                  .arg(percent, 3)
                                  .arg(rate / 1000.0, 0, 'f', 1)
                                  .arg(left, 0, 'f', 0)
                        : QStringLiteral("%1  %2%").arg(port).arg(percent, 3);
    // Redrawing at every chunk would cost more than the update itself.
    if (sinceDraw.isValid() && sinceDraw.elapsed() < 100 && percent < 100)
        return;
    erase();
    draw();
    std::fflush(stream);
}

void Console::portDone(const QString &port)
{
    if (!live)
        return;
    erase();
    lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const LiveLine &l) { return l.port == port; }),
                lines.end());
    draw();
    std::fflush(stream);
}

void Console::erase()
{
    if (!live || drawnLines == 0)
        return;
    std::fprintf(stream, "\x1b[%dA\r\x1b[J", drawnLines);
    drawnLines = 0;
}

void Console::draw()
{
    if (!live)
        return;
    for (const LiveLine &l : lines)
        std::fprintf(stream, "%s\n", qPrintable(l.text));
    drawnLines = int(lines.size());
    sinceDraw.start();
}
