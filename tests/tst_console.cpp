// Where naviro2flash's lines go: a file or a pipe gets plain lines, never an
// escape sequence or a redrawn block; on Windows, a console is asked to take
// escape sequences and only one that does gets live lines.

#include "console.h"
#include "outputqueue.h"

#include <QtTest>

#include <cstdio>
#include <thread>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#endif

class TestConsole : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void plainLinesOffATerminal();
    void namesInAnyLanguage();
#ifdef Q_OS_UNIX
    void linesAreKeptWhileTheReaderIsBehind();
#endif
#ifdef Q_OS_WIN
    void aConsoleIsAskedForEscapes();
    void aConsoleShowsEveryCharacter();
#endif
};

void TestConsole::plainLinesOffATerminal()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("out.txt"));
    std::FILE *out = std::fopen(QFile::encodeName(path).constData(), "wb");
    QVERIFY(out);
    QVERIFY(!Console::canDraw(out));
    {
        Console console(out, false, false);
        QVERIFY(!console.isLive());
        console.line(QStringLiteral("first"));
        console.progress(QStringLiteral("COM3"), 512, 1024);
        console.setBlock({QStringLiteral("head"), QStringLiteral("A  flashing")});
        console.bell();
        console.line(QStringLiteral("second \x1b[2J"));
        QVERIFY(OutputQueue::instance().drain(5000));
    }
    std::fclose(out);
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    // The name's own escape is shown, not obeyed.
    QCOMPARE(written.readAll(), QByteArray("first\nsecond \\x1b[2J\n"));
}

// A path or a port's description in any language reaches a file or a pipe
// as UTF-8, on every system (on Windows, not in the ANSI code page, which
// would lose every character outside it).
void TestConsole::namesInAnyLanguage()
{
    const QString text = QStringLiteral("J\u00fcrgen \u65e5\u672c \u00e9t\u00e9");
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("out.txt"));
    std::FILE *out = std::fopen(QFile::encodeName(path).constData(), "wb");
    QVERIFY(out);
    {
        Console console(out, false, false);
        console.line(text);
        QVERIFY(OutputQueue::instance().drain(5000));
    }
#ifdef Q_OS_WIN
    Console::print(out, text + QLatin1Char('\n'));
#endif
    std::fclose(out);
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QByteArray expected = text.toUtf8() + '\n';
#ifdef Q_OS_WIN
    expected += expected;
#endif
    QCOMPARE(written.readAll(), expected);
}

#ifdef Q_OS_UNIX
// A pipe whose reader is behind (a pager, a slow collector): every line is
// kept and arrives once, in order, however many redraws of the live lines
// come between them; only redraws are dropped.
void TestConsole::linesAreKeptWhileTheReaderIsBehind()
{
    int ends[2];
    QCOMPARE(::pipe(ends), 0);
    const int lines = 20000;
    for (int i = 0; i < lines; ++i) {
        OutputQueue::instance().text(ends[1], QByteArray("line ") + QByteArray::number(i) + '\n');
        OutputQueue::instance().redraw(ends[1], 0, "live " + QByteArray::number(i) + '\r');
    }
    QByteArray received;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0)
            received.append(buffer, int(n));
    });
    const bool drained = OutputQueue::instance().drain(30000);
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    QVERIFY(drained);
    QByteArrayList kept;
    for (const QByteArray &piece : received.split('\n'))
        if (piece.contains("line "))
            kept.append(piece.mid(piece.indexOf("line ")));
    QCOMPARE(kept.size(), lines);
    for (int i = 0; i < lines; ++i)
        QCOMPARE(kept.at(i), QByteArray("line ") + QByteArray::number(i));
}
#endif

#ifdef Q_OS_WIN
// The process's console (Wine gives a console program one): live lines only
// once it has accepted ENABLE_VIRTUAL_TERMINAL_PROCESSING, and the mode is
// then set on it.
void TestConsole::aConsoleIsAskedForEscapes()
{
    // A console program started without one (a service, a pipe) may make
    // its own.
    std::FILE *console = std::fopen("CONOUT$", "w");
    if (!console && AllocConsole())
        console = std::fopen("CONOUT$", "w");
    if (!console)
        QSKIP("this process has no console and cannot make one");
    const HANDLE handle = HANDLE(_get_osfhandle(_fileno(console)));
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode)) {
        std::fclose(console);
        QSKIP("CONOUT$ is not a console here");
    }
    SetConsoleMode(handle, mode & ~DWORD(ENABLE_VIRTUAL_TERMINAL_PROCESSING));
    const bool live = Console::canDraw(console);
    DWORD after = 0;
    QVERIFY(GetConsoleMode(handle, &after));
    QCOMPARE(live, (after & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0);
    qInfo("console %s escape sequences", live ? "takes" : "refuses");
    std::fclose(console);
}

// What a console shows is read back from its screen buffer: each character
// as written, whatever the console's code page.
void TestConsole::aConsoleShowsEveryCharacter()
{
    std::FILE *console = std::fopen("CONOUT$", "w");
    if (!console && AllocConsole())
        console = std::fopen("CONOUT$", "w");
    if (!console)
        QSKIP("this process has no console and cannot make one");
    const HANDLE handle = HANDLE(_get_osfhandle(_fileno(console)));
    CONSOLE_SCREEN_BUFFER_INFO before {};
    if (!GetConsoleScreenBufferInfo(handle, &before)) {
        std::fclose(console);
        QSKIP("CONOUT$ is not a console here");
    }
    // A code page without Cyrillic letters (wide
    // characters are left out: a console may give them two cells).
    const UINT codePage = GetConsoleOutputCP();
    SetConsoleOutputCP(437);
    const QString text = QStringLiteral("J\u00fcrgen \u0416\u0443\u043a \u0401\u0436");
    {
        Console lines(console, false, false);
        lines.line(text);
        QVERIFY(OutputQueue::instance().drain(5000));
    }
    SetConsoleOutputCP(codePage);
    const COORD at = before.dwCursorPosition;
    wchar_t shown[64] {};
    DWORD read = 0;
    QVERIFY(ReadConsoleOutputCharacterW(handle, shown, DWORD(text.size()), at, &read));
    std::fclose(console);
    QCOMPARE(QString::fromWCharArray(shown, int(read)), text);
}
#endif

QTEST_GUILESS_MAIN(TestConsole)
#include "tst_console.moc"
