#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>

// naviro2flash run as a user runs it, in its own process. The test's own
// event loop keeps serving the simulated devices while it runs.
struct FlashProcess
{
    QProcess process;

    void start(const QStringList &arguments)
    {
        process.setProgram(QStringLiteral(NAVIRO2FLASH_PATH));
        process.setArguments(arguments);
        process.start();
    }

    // Waits with the event loop turning, so that in-process simulators answer.
    bool finish(int timeoutMs = 60000);

    int exitCode() const { return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1; }
    QByteArray out;
    QByteArray err;

    // Every non-empty line of `text` parsed as one JSON object.
    static QList<QJsonObject> jsonLines(const QByteArray &text)
    {
        QList<QJsonObject> objects;
        for (const QByteArray &line : text.split('\n'))
            if (!line.trimmed().isEmpty())
                objects.append(QJsonDocument::fromJson(line).object());
        return objects;
    }
};
