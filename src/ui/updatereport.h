#pragma once

#include "portfacts.h"
#include "updateevents.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

class Communication;

// What the window found on each port in one update, left in a text file for
// the person in front of it (or their support) when the window's one line
// is not enough: each port's kind, the cause and the fix, in the words of
// naviro2flash --doctor, and what to try first. The window's own texts stay
// as they are; the last ten reports are kept.
class UpdateReport : public QObject
{
    Q_OBJECT

public:
    static constexpr int kept = 10;

    explicit UpdateReport(Communication &engine, QObject *parent = nullptr);

    // $XDG_STATE_HOME/naviro2update/reports (~/.local/state/...) on Linux,
    // %LOCALAPPDATA%\naviro2update\reports on Windows.
    static QString defaultFolder();
    void setFolder(const QString &path) { folder = path; }
    QString folderPath() const { return folder; }
    // The file the last update's report went to, or empty when it could
    // not be written.
    QString lastWritten() const { return written; }

    // The report's text for a search that ended as `run` after `attempts`,
    // over the ports the system listed for it (empty: ports named).
    static QString text(const QList<AttemptResult> &attempts, const RunResult &run, const QDateTime &when,
                        const QList<PortLookup::ListedPort> &listed);

Q_SIGNALS:
    void reportWritten(const QString &path);

private:
    void write(const RunResult &run);

    Communication &engine;
    QString folder = defaultFolder();
    QString written;
    QList<AttemptResult> attempts;
};
