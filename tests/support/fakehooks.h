#pragma once

// The factory's hooks played by the test: each call is kept, and answered
// at once by `answer` (from the event loop, as a process would be) or held
// until the test answers it with finish().

#include "hooks.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

class FakeHooks : public HookRunner
{
public:
    struct Call
    {
        quint64 id = 0;
        HookCall call;
        Output output;
        Done done;
    };

    // How a call ends; nullopt: held (see finish()).
    std::function<std::optional<HookResult>(const HookCall &call)> answer;
    QList<HookCall> calls; // every call, in order
    QList<Call> held;
    QList<quint64> cancelled;
    QObject alive; // answers still queued go with the hooks

    static HookResult exited(int status, const QString &firstLine = QString())
    {
        HookResult result;
        result.end = HookResult::End::Exited;
        result.exitCode = status;
        result.firstLine = firstLine;
        return result;
    }
    static HookResult ended(HookResult::End end, const QString &error = QString())
    {
        HookResult result;
        result.end = end;
        result.error = error;
        return result;
    }

    quint64 start(const HookCall &call, Output output, Done done) override
    {
        const quint64 id = ++lastId;
        calls.append(call);
        held.append({id, call, std::move(output), std::move(done)});
        const std::optional<HookResult> now = answer ? answer(call) : std::nullopt;
        if (now)
            QTimer::singleShot(0, &alive, [this, id, result = *now] { finish(id, result); });
        return id;
    }
    void cancel(quint64 id) override
    {
        for (int i = 0; i < held.size(); ++i)
            if (held.at(i).id == id) {
                held.removeAt(i);
                cancelled.append(id);
            }
    }
    int running() const override { return int(held.size()); }

    // Ends the call `id` (its first line printed first, as a process's).
    bool finish(quint64 id, const HookResult &result)
    {
        for (int i = 0; i < held.size(); ++i) {
            if (held.at(i).id != id)
                continue;
            const Call call = held.takeAt(i);
            if (!result.firstLine.isEmpty())
                call.output(result.firstLine);
            call.done(result);
            return true;
        }
        return false; // cancelled meanwhile
    }
    // The value of `name` in a call's environment.
    static QString fact(const HookCall &call, const QString &name)
    {
        for (const auto &pair : call.environment)
            if (pair.first == name)
                return pair.second;
        return QString();
    }

private:
    quint64 lastId = 0;
};
