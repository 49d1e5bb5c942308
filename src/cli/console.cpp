#include "console.h"

#include "nativename.h"
#include "outputqueue.h"

#include <QByteArray>
#include <QSize>

#include <algorithm>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#include <cwchar>
#endif

namespace {

// The terminal's size in columns and rows, each 0 when unknown.
QSize terminalSize(std::FILE *stream)
{
#ifdef Q_OS_WIN
    CONSOLE_SCREEN_BUFFER_INFO info {};
    const HANDLE handle = HANDLE(_get_osfhandle(_fileno(stream)));
    if (!GetConsoleScreenBufferInfo(handle, &info))
        return QSize(0, 0);
    return QSize(info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1);
#else
    struct winsize size {};
    if (::ioctl(fileno(stream), TIOCGWINSZ, &size) != 0)
        return QSize(0, 0);
    return QSize(size.ws_col, size.ws_row);
#endif
}

// A port's name may carry escape sequences or line breaks of its own: shown
// as \xNN, so that a name cannot move the cursor or forge a line.
QString printable(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0))
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// The bytes of a line: on Unix the names' own bytes (see NativeName), on
// Windows UTF-8 (a console gets it as UTF-16: OutputQueue::writeAll).
QByteArray forTerminal(const QString &text)
{
#ifdef Q_OS_WIN
    return printable(text).toUtf8();
#else
    return NativeName::encode(printable(text));
#endif
}

// Columns a character takes on a terminal: wide East Asian characters two,
// combining marks none.
int columnsOf(uint codePoint)
{
#ifdef Q_OS_UNIX
    const int width = ::wcwidth(wchar_t(codePoint));
    return width < 0 ? 1 : width;
#else
    const QChar::Category category = QChar::category(codePoint);
    if (category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing)
        return 0;
    return (codePoint >= 0x1100 && codePoint <= 0x115f) || (codePoint >= 0x2e80 && codePoint <= 0xa4cf)
                    || (codePoint >= 0xac00 && codePoint <= 0xd7a3) || (codePoint >= 0xf900 && codePoint <= 0xfaff)
                    || (codePoint >= 0xfe30 && codePoint <= 0xfe4f) || (codePoint >= 0xff00 && codePoint <= 0xff60)
                    || (codePoint >= 0xffe0 && codePoint <= 0xffe6) || (codePoint >= 0x1f300 && codePoint <= 0x1faff)
                    || (codePoint >= 0x20000 && codePoint <= 0x3fffd)
            ? 2
            : 1;
#endif
}

} // namespace

Console::Console(std::FILE *out, bool quiet, bool verbose)
    : out(out)
    , outFd(fileno(out))
    , quiet(quiet)
    , verbose(verbose)
    , live(!quiet && canDraw(out))
{
}

bool Console::canDraw(std::FILE *stream)
{
#ifdef Q_OS_WIN
    // A console that understands the escape sequences (Windows 10 and
    // later, once asked to); anything else gets plain lines.
    DWORD mode = 0;
    const HANDLE handle = HANDLE(_get_osfhandle(_fileno(stream)));
    if (!_isatty(_fileno(stream)) || !GetConsoleMode(handle, &mode))
        return false;
    if (!SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return false;
    // Some consoles (and hosts in between, a legacy conhost, older Wine)
    // answer yes and drop the flag: what the console kept is what counts.
    DWORD kept = 0;
    return GetConsoleMode(handle, &kept) && (kept & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    if (::isatty(fileno(stream)) != 1)
        return false;
    const QByteArray term = qgetenv("TERM");
    return !term.isEmpty() && term != "dumb";
#endif
}

bool Console::startedOnItsOwn()
{
#ifdef Q_OS_WIN
    // From cmd or PowerShell the shell shares the console.
    DWORD processes[2] = {};
    return GetConsoleProcessList(processes, 2) == 1;
#else
    return false;
#endif
}

bool Console::waitForEnter()
{
    std::fflush(stdout);
    char line[256];
    return std::fgets(line, sizeof line, stdin) != nullptr;
}

void Console::line(const QString &text)
{
    if (quiet)
        return;
    const int erased = takeErase();
    OutputQueue::instance().text(outFd, forTerminal(text) + '\n' + drawn(), erased);
}

void Console::detail(const QString &text)
{
    if (verbose)
        line(text);
}

void Console::failure(const QString &text)
{
    const int erased = takeErase();
    if (erased > 0)
        OutputQueue::instance().text(outFd, QByteArray(), erased);
    OutputQueue::instance().text(2, "naviro2flash: " + forTerminal(text) + '\n');
    if (live)
        OutputQueue::instance().redraw(outFd, 0, drawn());
}

void Console::error(const QString &text)
{
    // Before any device is served: written at once.
    std::fflush(stdout);
    std::fflush(stderr);
    OutputQueue::writeAll(fileno(stderr), "naviro2flash: " + forTerminal(text) + '\n');
}

void Console::print(std::FILE *stream, const QString &text)
{
    std::fflush(stream);
#ifdef Q_OS_WIN
    OutputQueue::writeAll(fileno(stream), text.toUtf8());
#else
    OutputQueue::writeAll(fileno(stream), text.toLocal8Bit());
#endif
}

void Console::progress(const QString &port, qint64 acknowledged, qint64 total)
{
    if (!live || total <= 0)
        return;
    auto it = std::find_if(lines.begin(), lines.end(), [&](const LiveLine &l) { return l.port == port; });
    if (it == lines.end()) {
        lines.append(LiveLine {port, {}, -1, {}});
        it = lines.end() - 1;
    }
    // The rate counts from the first acknowledgement, so the first report
    // itself has none yet.
    if (it->firstBytes < 0) {
        it->firstBytes = acknowledged;
        it->clock.start();
    }
    const int percent = int(acknowledged * 100 / total);
    const double seconds = double(it->clock.nsecsElapsed()) / 1e9;
    const double rate = seconds > 0.05 ? double(acknowledged - it->firstBytes) / seconds : 0;
    const double left = rate > 0 ? double(total - acknowledged) / rate : 0;
    // The figures first: a narrow terminal cuts the port's name, not them.
    it->text = rate > 0 ? QStringLiteral("%1%  %2 kB/s  %3 s left  %4")
                                  .arg(percent, 3)
                                  .arg(rate / 1000.0, 5, 'f', 1)
                                  .arg(left, 3, 'f', 0)
                                  .arg(port)
                        : QStringLiteral("%1%  %2").arg(percent, 3).arg(port);
    block.clear();
    for (const LiveLine &l : qAsConst(lines))
        block.append(l.text);
    // Redrawing at every chunk would cost more than the update itself.
    if (sinceDraw.isValid() && sinceDraw.elapsed() < 100 && acknowledged < total)
        return;
    redraw();
}

void Console::setBlock(const QStringList &lines)
{
    block = lines;
    redraw();
}

void Console::redraw()
{
    if (!live)
        return;
    const int erased = takeErase();
    OutputQueue::instance().redraw(outFd, erased, drawn());
}

int Console::blockRows() const
{
    // One row stays for the cursor under the block; a terminal that gives
    // no height is taken for the usual 24 rows.
    const int rows = terminalSize(out).height();
    return qMax(1, (rows > 0 ? rows : 24) - 1);
}

void Console::bell()
{
    if (!live)
        return;
    OutputQueue::instance().text(outFd, "\a");
}

void Console::portDone(const QString &port)
{
    if (!live)
        return;
    lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const LiveLine &l) { return l.port == port; }),
                lines.end());
    block.clear();
    for (const LiveLine &l : qAsConst(lines))
        block.append(l.text);
    redraw();
}

// How many drawn lines the next write must erase first.
int Console::takeErase()
{
    if (!live || drawnLines == 0)
        return 0;
    const int erased = drawnLines;
    drawnLines = 0;
    return erased;
}

// A live line that wrapped would push the cursor arithmetic off by a row at
// every redraw; it is cut to the terminal's width instead.
QString Console::clip(const QString &text) const
{
    // A terminal that gives no width (0 columns) is taken for the usual 80.
    int columns = terminalSize(out).width();
    if (columns <= 0)
        columns = 80;
    const int width = columns - 1;
    const QString shown = printable(text);
    int used = 0;
    int i = 0;
    while (i < shown.size()) {
        // A lone surrogate stands for a byte of a name that is not UTF-8
        // (see NativeName): one column, and kept whole.
        const bool pair = shown.at(i).isHighSurrogate() && i + 1 < shown.size() && shown.at(i + 1).isLowSurrogate();
        const uint codePoint = pair ? QChar::surrogateToUcs4(shown.at(i), shown.at(i + 1)) : shown.at(i).unicode();
        const int w = shown.at(i).isSurrogate() && !pair ? 1 : columnsOf(codePoint);
        if (used + w > width)
            break;
        used += w;
        i += pair ? 2 : 1;
    }
    return shown.left(i);
}

QByteArray Console::drawn()
{
    if (!live)
        return QByteArray();
    QByteArray bytes;
    for (const QString &line : qAsConst(block))
        bytes += forTerminal(clip(line)) + '\n';
    drawnLines = int(block.size());
    sinceDraw.start();
    return bytes;
}
