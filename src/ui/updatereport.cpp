/*
 * Collects the outcome of each port attempt while a search runs and turns them into one text file
 * when the engine says the run is over. Two engine signals share the list `attempts`: one appends
 * to it, the other has the report written and then empties it. text() composes the words, while
 * write() picks the file name, saves the file and removes surplus older reports.
 */
#include "updatereport.h"

#include "communication.h"
#include "portdoctor.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

UpdateReport::UpdateReport(Communication &engine, QObject *parent)
    : QObject(parent)
    , engine(engine)
{
    connect(&engine, &Communication::attemptFinished, this, [this](const AttemptResult &result) { attempts.append(result); });
    // The list is emptied after write() has read it, and also when the write failed, so a run's
    // attempts do not show up in the next report.
    connect(&engine, &Communication::runFinished, this, [this](const RunResult &run) {
        write(run);
        attempts.clear();
    });
}

QString UpdateReport::defaultFolder()
{
#ifdef Q_OS_WIN
    QString local = QDir::fromNativeSeparators(qEnvironmentVariable("LOCALAPPDATA"));
    // Unset, empty or relative: Qt's generic data folder is used instead.
    if (local.isEmpty() || QDir::isRelativePath(local))
        local = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return local + QStringLiteral("/naviro2update/reports");
#else
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // XDG's rule for its folders: a relative path is to be ignored.
    if (state.isEmpty() || QDir::isRelativePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/naviro2update/reports");
#endif
}

QString UpdateReport::text(const QList<AttemptResult> &attempts, const RunResult &run, const QDateTime &when,
                          const QList<PortLookup::ListedPort> &system)
{
    QString text = QStringLiteral("NAVIRO2 update %1 (naviro2update %2): report of the update at %3\n\n")
                           .arg(QStringLiteral(FIRMWARE_VERSION), QStringLiteral(UPDATER_BUILD),
                                when.toString(Qt::ISODate));
    // Success is tested first, so a run marked both updated and interrupted is reported as
    // updated.
    if (run.updated)
        text += QStringLiteral("Result: the device on %1 was updated.\n").arg(run.decisive.facts.port);
    else if (run.interrupted)
        text += QStringLiteral("Result: stopped before a device was updated.\n");
    else
        text += QStringLiteral("Result: no device was updated (\"Cannot find device to flash.\").\n");

    DoctorReport report;
    // Each port starts from what the attempt itself recorded; a system entry of the same name then
    // replaces it whole. A port missing from the list is still reported, from the attempt's facts
    // alone.
    for (const AttemptResult &result : attempts) {
        PortLookup::ListedPort port;
        port.name = result.facts.port;
        port.location = result.facts.location;
        port.usbId = result.facts.usbId;
        port.serialNumber = result.facts.serialNumber;
        for (const PortLookup::ListedPort &listed : system)
            if (listed.name == port.name)
                port = listed;
        report.ports.append(examinedFinding(port, result, Diagnosis::contextOf(result.facts, port.kind)));
    }
    for (const PortLookup::ListedPort &listed : system)
        if (listed.kind == PortLookup::PortKind::Bluetooth) {
            PortFinding finding = describedFinding(listed);
            finding.advice.cause = QStringLiteral("a Bluetooth link: not opened (opening it calls its peer)");
            report.ports.append(finding);
        }

    text += report.ports.isEmpty() ? QStringLiteral("\nNo serial port was found.\n") : QStringLiteral("\nPorts:\n");
    for (const PortFinding &finding : qAsConst(report.ports))
        text += findingText(finding);
    if (!run.updated) {
        // Fetched here rather than passed in, and set before the summary is made from `report`.
        report.machine = strandedAdvice(systemStrandedAdapters());
        report.interrupted = run.interrupted;
        text += QLatin1Char('\n') + reportSummaryText(report);
    }
    text += QStringLiteral("\nnaviro2flash --doctor looks at every port again and says more.\n");
    return text;
}

void UpdateReport::write(const RunResult &run)
{
    // Cleared first, so that every early return below leaves lastWritten() empty.
    written.clear();
    const QDateTime now = QDateTime::currentDateTime();
    if (!QDir().mkpath(folder))
        return;
    // Names that sort as they were written; no colon, which Windows refuses.
    const QString stamp = now.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    QString name = QStringLiteral("update-%1.txt").arg(stamp);
    // Two reports in the same millisecond share a stamp: the second gets "-2" before ".txt", the
    // third "-3".
    for (int again = 2; QFileInfo::exists(QDir(folder).filePath(name)); ++again)
        name = QStringLiteral("update-%1-%2.txt").arg(stamp).arg(again);
    // QSaveFile puts the file under its final name only at commit(), so a failed write leaves no
    // half report there.
    QSaveFile file(QDir(folder).filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return;
    // The search's own list of ports: the system is not asked again.
    file.write(text(attempts, run, now.toOffsetFromUtc(now.offsetFromUtc()), engine.portSearch().listedPorts()).toUtf8());
    if (!file.commit())
        return;
    written = file.fileName();
    // Sorted by name, earlier stamps come first. The new report counts too: with 12 files and
    // `kept` at 10, the first two go.
    QStringList reports = QDir(folder).entryList({QStringLiteral("update-*.txt")}, QDir::Files, QDir::Name);
    while (reports.size() > kept)
        QFile::remove(QDir(folder).filePath(reports.takeFirst()));
    emit reportWritten(written);
}
