#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// A command of the factory's own (a check-in before a board is flashed, a
// check-out after its record is written): a program and its arguments, run
// without a shell. What it is told (a scanned label among it, which is
// outside input) goes into its environment, never into its text.
struct HookCommand
{
    QString program;
    QStringList arguments;

    bool isSet() const { return !program.isEmpty(); }
    // Split as a shell splits words (quotes and backslashes), without
    // anything a shell would expand. False with the reason for a text that
    // names no program or leaves a quote open.
    static bool parse(const QString &text, HookCommand *command, QString *error);
    QString text() const;
};

// What a hook is given to run.
struct HookCall
{
    QString name; // "check-in" or "check-out", as the lines say
    HookCommand command;
    QList<QPair<QString, QString>> environment; // added to the station's own
    QByteArray input;                           // on its standard input, then closed
    int timeoutMs = 10000;
};

// How it ended.
struct HookResult
{
    enum class End { Exited, Crashed, TimedOut, NotStarted, Cancelled };
    End end = End::NotStarted;
    int exitCode = -1;
    QString firstLine; // the first line it printed on its standard output, or empty
    QString error;     // NotStarted: why

    bool succeeded() const { return end == End::Exited && exitCode == 0; }
    // Why it did not succeed, in words for the operator: its first line if
    // it printed one, else how it ended.
    QString reason(const HookCall &call) const;
};

// Runs hooks beside everything else: start() returns at once, the hook's
// lines reach `output` as it prints them, and `done` follows once (never
// from within start()).
// What a hook is told of a board, in its environment (never in its text:
// a serial number or a scanned label is outside input): `facts` are the
// board's by the record's own keys (a record's line, or what the record of
// a board still to be flashed will say). The record's result, message and
// start are told to the check-out alone.
QList<QPair<QString, QString>> hookEnvironment(const QString &hook, const QJsonObject &facts);

class HookRunner
{
public:
    using Output = std::function<void(const QString &line)>;
    using Done = std::function<void(const HookResult &result)>;

    virtual ~HookRunner() = default;
    virtual quint64 start(const HookCall &call, Output output, Done done) = 0;
    // Ends a hook under way (killed); its `done` is not called.
    virtual void cancel(quint64 id) = 0;
    virtual int running() const = 0;

    // A hook prints at most this many lines to the slot's log; the rest are
    // counted.
    static constexpr int maxLines = 20;
};

// Hooks as processes of the system.
class ProcessHooks : public QObject, public HookRunner
{
    Q_OBJECT

public:
    explicit ProcessHooks(QObject *parent = nullptr);
    ~ProcessHooks() override;
    quint64 start(const HookCall &call, Output output, Done done) override;
    void cancel(quint64 id) override;
    int running() const override { return int(runs.size()); }

private:
    struct Run;
    void finish(quint64 id, HookResult result);
    std::vector<std::unique_ptr<Run>> runs;
    quint64 lastId = 0;
};
