/*
 * Splits a hook's command text into program and arguments, builds its environment from the job's
 * facts, and runs it as a child process without blocking the event loop. start() puts a Run into
 * runs; the child's output passes through take() and line() to the caller's Output. A normal end,
 * a crash, a timeout and a failed start all meet in finish(), which removes the Run and calls Done
 * later from the event loop. cancel() and the destructor kill a listed run without calling its
 * Done.
 */
#include "hooks.h"

#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <csignal>
#include <unistd.h>
#endif

QList<QPair<QString, QString>> hookEnvironment(const QString &hook, const QJsonObject &facts)
{
    struct Fact
    {
        const char *name;
        const char *key;
        bool checkOutOnly;
    };
    static const Fact told[] {
            {"NAVIRO2_STATION", "station", false},     {"NAVIRO2_SLOT", "slot", false},
            {"NAVIRO2_PORT", "port", false},           {"NAVIRO2_SERIAL_NUMBER", "serial_number", false},
            {"NAVIRO2_USB_ID", "usb_id", false},       {"NAVIRO2_SCANNED", "scanned", false},
            {"NAVIRO2_IMAGE_SHA256", "image_sha256", false}, {"NAVIRO2_OPERATOR", "operator", false},
            {"NAVIRO2_LOT", "lot", false},             {"NAVIRO2_WORK_ORDER", "work_order", false},
            {"NAVIRO2_RECORD_ID", "record_id", false}, {"NAVIRO2_RESULT", "result", true},
            {"NAVIRO2_MESSAGE", "message", true},      {"NAVIRO2_STARTED", "started", true},
    };
    const bool checkOut = hook == QLatin1String("check-out");
    QList<QPair<QString, QString>> environment {{QStringLiteral("NAVIRO2_HOOK"), hook}};
    for (const Fact &fact : told) {
        // Left out altogether for other hooks, not set to an empty value.
        if (fact.checkOutOnly && !checkOut)
            continue;
        const QJsonValue value = facts.value(QLatin1String(fact.key));
        // Numbers get up to 15 digits, so 1234567 stays "1234567" where the default of 6 would
        // give "1.23457e+06". A missing fact, or one that is neither number nor string, becomes an
        // empty value.
        environment.append({QLatin1String(fact.name), value.isDouble() ? QString::number(value.toDouble(), 'g', 15)
                                                                       : value.toString()});
    }
    return environment;
}

// A hook in a process group of its own: what it started (a curl in a
// script) ends with it when it is stopped, rather than living on.
class HookProcess : public QProcess
{
public:
    HookProcess()
    {
#if defined(Q_OS_UNIX) && QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        // Runs in the child between fork and exec. The child becomes leader of a group whose id is
        // its own process id, which killAll() relies on.
        setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
    }
    void killAll()
    {
#ifdef Q_OS_UNIX
        // The id is 0 when no process runs, and kill() with 0 would signal this program's own
        // group. The minus sign addresses the whole group.
        if (processId() > 0)
            ::kill(-pid_t(processId()), SIGKILL);
#endif
        // Also reaches the child itself where there are no process groups or its group could not
        // be made.
        kill();
    }

protected:
#if defined(Q_OS_UNIX) && QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    void setupChildProcess() override { ::setpgid(0, 0); }
    QT_WARNING_POP
#endif
};

namespace {

// A line from another program shown to the operator: no control
// characters (a terminal would obey them), and not endless.
QString shownLine(const QByteArray &bytes)
{
    QString line = QString::fromLocal8Bit(bytes);
    while (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    // Each such character becomes one space: an escape byte followed by "[31mbad" is shown as
    // "[31mbad". A line of nothing but these is empty after trimmed(), and Run::line() then drops
    // it.
    for (QChar &c : line)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = QLatin1Char(' ');
    constexpr int longest = 200;
    if (line.size() > longest)
        line = line.left(longest) + QStringLiteral("…");
    return line.trimmed();
}

} // namespace

bool HookCommand::parse(const QString &text, HookCommand *command, QString *error)
{
    QStringList words;
    QString word;
    // Kept apart from word, because '' is a word although it has no characters.
    bool inWord = false;
    QChar quote;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Inside single quotes everything is literal. Inside double quotes a backslash escapes
        // only ", \, $ and `, so \n there stays two characters. A closing quote does not end the
        // word: a'b c'd is the one word "ab cd".
        if (!quote.isNull()) {
            if (c == quote) {
                quote = QChar();
            } else if (c == QLatin1Char('\\') && quote == QLatin1Char('"') && i + 1 < text.size()
                       && QStringLiteral("\"\\$`").contains(text.at(i + 1))) {
                word += text.at(++i);
            } else {
                word += c;
            }
            continue;
        }
        if (c.isSpace()) {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            // A backslash at the very end has nothing to escape and is kept as a character.
            quote = c;
        } else if (c == QLatin1Char('\\') && i + 1 < text.size()) {
            word += text.at(++i);
        } else {
            word += c;
        }
    }
    if (!quote.isNull()) {
        *error = QStringLiteral("a quote (%1) is left open in \"%2\"").arg(quote, text);
        return false;
    }
    if (inWord)
        words << word;
    // The second test catches a text such as '' x, whose program name would be empty.
    if (words.isEmpty() || words.first().isEmpty()) {
        *error = QStringLiteral("no command is given");
        return false;
    }
    command->program = words.takeFirst();
    command->arguments = words;
    return true;
}

QString HookCommand::text() const
{
    QStringList words;
    // Quoted so that parse() reads the same words back. it's becomes 'it'\''s': the quote is
    // closed, an escaped quote added, and the quote opened again. An empty argument becomes ''.
    for (const QString &word : QStringList {program} + arguments) {
        if (!word.isEmpty() && !word.contains(QRegularExpression(QStringLiteral("[\\s'\"\\\\$`]"))))
            words << word;
        else
            words << QLatin1Char('\'') + QString(word).replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
    }
    return words.join(QLatin1Char(' '));
}

QString HookResult::reason(const HookCall &call) const
{
    // The hook's own first line goes before the general texts, even after a crash or a timeout. A
    // hook that was not started gives the system's error instead.
    if (!firstLine.isEmpty() && end != End::NotStarted)
        return firstLine;
    switch (end) {
    case End::Exited:
        return QStringLiteral("%1 ended with status %2").arg(call.name).arg(exitCode);
    case End::Crashed:
        return QStringLiteral("%1 crashed").arg(call.name);
    case End::TimedOut:
        return QStringLiteral("%1 did not answer within %2 s").arg(call.name).arg(call.timeoutMs / 1000.0);
    case End::NotStarted:
        return QStringLiteral("%1 could not be started: %2").arg(call.name, error);
    case End::Cancelled:
        return QStringLiteral("%1 was stopped").arg(call.name);
    }
    return QString();
}

struct ProcessHooks::Run
{
    quint64 id = 0;
    HookCall call;
    Output output;
    Done done;
    std::unique_ptr<HookProcess> process;
    std::unique_ptr<QTimer> deadline;
    // Bytes after the last newline, held until the rest of their line comes or flush() ends it.
    QByteArray partial;
    QString firstLine;
    int lines = 0;
    bool timedOut = false;

    void take(const QByteArray &bytes)
    {
        // Output arrives in arbitrary portions: "a\nb" passes on "a" and keeps "b" for the next
        // call.
        partial += bytes;
        int newline;
        while ((newline = partial.indexOf('\n')) >= 0) {
            line(partial.left(newline));
            partial.remove(0, newline + 1);
        }
        // A hook that prints without end of line is shown in pieces.
        constexpr int piece = 4096;
        while (partial.size() >= piece) {
            line(partial.left(piece));
            partial.remove(0, piece);
        }
    }
    void line(const QByteArray &bytes)
    {
        const QString shown = shownLine(bytes);
        if (shown.isEmpty())
            return;
        if (firstLine.isEmpty())
            firstLine = shown;
        // Lines over the limit are still counted, so that flush() can say how many were left out:
        // three over gives "(3 more lines not shown)".
        if (++lines <= HookRunner::maxLines)
            output(shown);
    }
    void flush()
    {
        if (!partial.isEmpty())
            line(partial);
        partial.clear();
        if (lines > HookRunner::maxLines)
            output(QStringLiteral("(%1 more lines not shown)").arg(lines - HookRunner::maxLines));
    }
};

ProcessHooks::ProcessHooks(QObject *parent) : QObject(parent) {}

ProcessHooks::~ProcessHooks()
{
    for (const auto &run : runs)
        if (run->process) {
            // Signals are cut first, so the kill does not call back into an object being
            // destroyed. The wait is at most one second for each run.
            run->process->disconnect();
            run->process->killAll();
            run->process->waitForFinished(1000);
        }
}

quint64 ProcessHooks::start(const HookCall &call, Output output, Done done)
{
    auto run = std::make_unique<Run>();
    run->id = ++lastId;
    run->call = call;
    run->output = std::move(output);
    run->done = std::move(done);
    run->process = std::make_unique<HookProcess>();
    run->deadline = std::make_unique<QTimer>();
    QProcess &process = *run->process;
    const quint64 id = run->id;
    // Moving the unique_ptr into runs does not move the Run itself, so this pointer holds until
    // finish() or cancel() removes it. Both disconnect the process from this object first.
    Run *self = run.get();
    process.setProgram(call.command.program);
    process.setArguments(call.command.arguments);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // These replace inherited variables of the same name.
    for (const auto &pair : call.environment)
        environment.insert(pair.first, pair.second);
    process.setProcessEnvironment(environment);
    // Its first line is its word to the operator, wherever it printed it.
    process.setProcessChannelMode(QProcess::MergedChannels);
    connect(&process, &QProcess::readyReadStandardOutput, this, [self] { self->take(self->process->readAllStandardOutput()); });
    connect(&process, &QProcess::errorOccurred, this, [this, id, self](QProcess::ProcessError error) {
        // A process that failed to start emits no finished(), so it is ended here. Other errors
        // are left to finished(), or the run would end too early.
        if (error != QProcess::FailedToStart)
            return;
        HookResult result;
        result.end = HookResult::End::NotStarted;
        result.error = self->process->errorString();
        finish(id, result);
    });
    connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this, id, self](int exitCode, QProcess::ExitStatus status) {
                // Takes what is still unread and then a last line without a newline, before
                // firstLine goes into the result.
                self->take(self->process->readAllStandardOutput());
                self->flush();
                HookResult result;
                // The timeout is tested first, because a process killed at its deadline also
                // reports a crash exit.
                result.end = self->timedOut ? HookResult::End::TimedOut
                        : status == QProcess::CrashExit ? HookResult::End::Crashed
                                                        : HookResult::End::Exited;
                result.exitCode = exitCode;
                result.firstLine = self->firstLine;
                finish(id, result);
            });
    run->deadline->setSingleShot(true);
    connect(run->deadline.get(), &QTimer::timeout, this, [self] {
        // Only marks and kills; finished() then reports the end with the output gathered so far.
        self->timedOut = true;
        self->process->killAll();
    });
    runs.push_back(std::move(run));
    // The run is listed and its timer started before the process, because a failed start can call
    // finish() from within start(). The Run is then gone, but the process object lives until the
    // event loop deletes it, so the lines below may still use it.
    self->deadline->start(call.timeoutMs);
    process.start(QIODevice::ReadWrite);
    if (!call.input.isEmpty())
        process.write(call.input);
    // Closed once the input is written, so a hook that reads its standard input meets the end
    // instead of waiting for more.
    process.closeWriteChannel();
    return id;
}

void ProcessHooks::finish(quint64 id, HookResult result)
{
    for (auto it = runs.begin(); it != runs.end(); ++it) {
        if ((*it)->id != id)
            continue;
        std::unique_ptr<Run> run = std::move(*it);
        // Off the list before anything else, so a second call with this id finds nothing and Done
        // is called once.
        runs.erase(it);
        run->deadline->stop();
        run->process->disconnect(this);
        // The process object may be the one whose signal is being delivered.
        run->process.release()->deleteLater();
        // Never from within start(): the caller has its id first.
        QTimer::singleShot(0, this, [done = std::move(run->done), result] { done(result); });
        return;
    }
}

void ProcessHooks::cancel(quint64 id)
{
    for (auto it = runs.begin(); it != runs.end(); ++it) {
        if ((*it)->id != id)
            continue;
        std::unique_ptr<Run> run = std::move(*it);
        runs.erase(it);
        run->process->disconnect(this);
        run->process->killAll();
        // Blocks for up to one second, so that the killed process can be reaped before its object
        // is destroyed.
        run->process->waitForFinished(1000);
        return;
    }
}
