#pragma once

#include "ptypair.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QStringList>

#include <memory>
#include <sys/ioctl.h>

// A terminal of a fixed size for a program under test: its stdout is the
// slave side of a pseudo-terminal, and everything it writes is collected as
// it comes (a full terminal would block the program).
class TerminalScreen
{
public:
    bool open(int columns, int rows = 24)
    {
        if (!terminal.open())
            return false;
        struct winsize size {};
        size.ws_col = ushort(columns);
        size.ws_row = ushort(rows);
        if (::ioctl(terminal.master(), TIOCSWINSZ, &size) != 0)
            return false;
        notifier = std::make_unique<QSocketNotifier>(terminal.master(), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { bytes += terminal.readAvailable(); });
        return true;
    }

    // The process writes its stdout here, with TERM set to `term`.
    void attach(QProcess &process, const QString &term)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TERM"), term);
        process.setProcessEnvironment(environment);
        process.setStandardOutputFile(terminal.slavePath());
    }

    QByteArray written()
    {
        bytes += terminal.readAvailable();
        return bytes;
    }

    // What was written, line by line, without cursor moves, carriage
    // returns and bells: what each drawn line held.
    QStringList lines()
    {
        static const QRegularExpression escape(QStringLiteral("\x1b\\[[0-9]*[A-Za-z]"));
        QStringList result;
        for (QString line : QString::fromUtf8(written()).split(QLatin1Char('\n'))) {
            line.remove(escape);
            line.remove(QLatin1Char('\r'));
            line.remove(QLatin1Char('\a'));
            result.append(line);
        }
        return result;
    }

private:
    PtyPair terminal;
    std::unique_ptr<QSocketNotifier> notifier;
    QByteArray bytes;
};
