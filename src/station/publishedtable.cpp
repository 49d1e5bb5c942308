// What a station shows of itself: each slot's row, and the table it
// publishes for naviro2flash --monitor and naviro2station --attach, as JSON.

#include "stationview.h"

#include "liveprocess.h"
#include "nativefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>

// Builds the slot's wording from the fields alone, so a view read back by fromJson() gives the
// same words as the station's own. The answer time is added only to the passed and failed texts.
QString SlotView::text() const
{
    // Put together before the switch because four phases begin with it. With passedAt "14:05" and
    // passedBeforeStart set, a restarting slot reads "PASS at 14:05 before the restart;
    // restarting".
    const QString pass = QStringLiteral("PASS at ") + passedAt + (passedBeforeStart ? QStringLiteral(" before the restart") : QString());
    // Last: a slot whose adapter holds answers back is slow, not broken.
    const QString answers = answerMs >= 0 ? QStringLiteral("  answers %1 ms").arg(answerMs, 0, 'f', 1) : QString();
    switch (phase) {
    case Phase::Waiting: return QStringLiteral("waiting");
    case Phase::OutOfResources: return QStringLiteral("waiting: out of %1").arg(cause);
    case Phase::Skipped: return QStringLiteral("SKIPPED: same node as another slot");
    case Phase::HeldElsewhere: return QStringLiteral("SKIPPED: its board is another station's (%1)").arg(cause);
    case Phase::Flashing:
        // A negative percent means that no progress is known, and then the rate is left out too.
        // With percent 42 and rateKBps 812.34 the text is "flashing 42 %  812.3 kB/s".
        return percent < 0 ? QStringLiteral("flashing")
                           : QStringLiteral("flashing %1 %  %2 kB/s").arg(percent).arg(rateKBps, 0, 'f', 1);
    case Phase::Asking: return pass + QStringLiteral("; asking the board that came back");
    case Phase::Restarting: return pass + QStringLiteral("; restarting");
    case Phase::Passed:
        // passedAt can be empty here, and `pass` would then read "PASS at" with no time after it,
        // so only the instruction is shown.
        return (passedAt.isEmpty() ? QStringLiteral("remove the device") : pass + QStringLiteral("; remove the device"))
                + answers;
    case Phase::Restarted: return pass + QStringLiteral(", restarted; remove the device");
    // The instruction before the cause: a narrow screen cuts the cause.
    case Phase::Failed: return QStringLiteral("FAIL at %1, remove the device: %2").arg(failedAt, cause) + answers;
    case Phase::CheckingIn: return QStringLiteral("checking in");
    case Phase::NeedsScan: return QStringLiteral("waiting: scan the label");
    }
    // Reached only when `phase` holds a value none of the cases name. A new phase needs its own
    // case, or its row has no text.
    return QString();
}

// A higher number matters more: 2 while flashing, 1 after a failure, 0 for the rest. The state is
// asked before the phase, so a slot that is flashing counts 2 whatever its phase says.
int SlotView::urgency() const
{
    // On a short terminal the slots being flashed stay in sight, then
    // those whose board must come out after a failure.
    if (state == SlotState::State::Flashing)
        return 2;
    return phase == Phase::Failed ? 1 : 0;
}

// Returns why a station may not publish at `path`, or an empty string when it may. The path is
// free when nothing is there, when the file is blank, or when its table carries this process's pid
// or comes from a publisher that no longer runs.
QString PublishedTable::claimError(const QString &path)
{
    if (NativeFile::identity(path).isEmpty())
        return QString();
    QByteArray text;
    if (!NativeFile::readSmall(path, 16 << 20, &text))
        return QStringLiteral("it is not a regular file");
    // A file of nothing but white space would fail as JSON below and be refused as something other
    // than a table, so it is let through here first.
    if (text.trimmed().isEmpty())
        return QString();
    PublishedTable table;
    // Anything that does not parse as a table counts as somebody else's file, so a mistyped path
    // is refused instead of being written over.
    if (!table.fromJson(text))
        return QStringLiteral("it holds something other than a station's table");
    // The pid is compared first because publisherRuns() is true for this process as well; without
    // that test a station would be refused its own table.
    if (table.pid != QCoreApplication::applicationPid() && table.publisherRuns())
        return QStringLiteral("a running station publishes there (pid %1)").arg(table.pid);
    return QString();
}

// Takes the table away only if it is still this process's own. The file is read again because
// another station may have published at the same path since, and its table has to stay.
void PublishedTable::withdraw(const QString &path)
{
    QByteArray text;
    PublishedTable table;
    // Both pid and host must match: two machines that share a folder can each have a process with
    // the same number. If the file cannot be read or parsed, nothing is removed.
    if (NativeFile::readSmall(path, 16 << 20, &text) && table.fromJson(text)
        && table.pid == QCoreApplication::applicationPid() && table.host == QSysInfo::machineHostName())
        NativeFile::remove(path);
}

// On Windows each station has a file named after it, and `forMonitor` plays no part. Elsewhere the
// station's name plays no part, and the result is empty for a publisher that was given no runtime
// directory.
QString PublishedTable::defaultPath(bool forMonitor, const QString &station)
{
#ifdef Q_OS_WIN
    Q_UNUSED(forMonitor)
    const QString data = qEnvironmentVariable("ProgramData");
    if (data.isEmpty())
        return QString();
    const QString folder = QDir::fromNativeSeparators(data) + QStringLiteral("/naviro2flash");
    QDir().mkpath(folder);
    // A name is any text: what a file name may not hold is spelt out.
    const QString name = QString::fromLatin1(QUrl::toPercentEncoding(station, QByteArrayLiteral(" +@=,()")));
    return folder + QStringLiteral("/station-%1.txt").arg(name);
#else
    Q_UNUSED(station)
    const QString runtime = qEnvironmentVariable("RUNTIME_DIRECTORY");
    // systemd sets RUNTIME_DIRECTORY for a service that has a runtime directory. A monitor started
    // by hand lacks it and falls back on the fixed path below.
    if (!runtime.isEmpty())
        return runtime + QStringLiteral("/station.txt");
    return forMonitor ? QStringLiteral("/run/naviro2flash/station.txt") : QString();
#endif
}

// Tells a table left behind from one still being kept. claimError() uses it to see whether a path
// is taken, read() to tell Gone from the later results.
bool PublishedTable::publisherRuns() const
{
    // A pid means nothing on another machine, so a table from another host counts as running. For
    // such a table, read() can notice a dead station only by its silence. An empty host is treated
    // as this machine.
    if (!host.isEmpty() && host != QSysInfo::machineHostName())
        return true;
    // pidStart keeps a later process that was given the same number from passing for the station.
    return pid == QCoreApplication::applicationPid() || processRuns(pid, pidStart);
}

// The tests run from the file to its content to its publisher, and the first that fails decides
// the result and fills `why`. For Gone and Silent, `table` still holds what was last published, so
// a caller can go on showing it.
PublishedTable::Found PublishedTable::read(const QString &path, PublishedTable *table, QString *why, const QDateTime &nowUtc)
{
    const QString shown = QDir::toNativeSeparators(path);
    const auto when = [](const QDateTime &time) {
        return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    };
    if (NativeFile::identity(path).isEmpty()) {
#ifdef Q_OS_WIN
        *why = QStringLiteral("no station publishes its table at %1 (is naviro2flash --watch running?)").arg(shown);
#else
        *why = QStringLiteral("no station publishes its table at %1 (is naviro2flash-station running?)").arg(shown);
#endif
        return Found::Missing;
    }
    QByteArray text;
    QString error;
    if (!NativeFile::readSmall(path, 16 << 20, &text, &error)) {
        *why = QStringLiteral("cannot read the station's table %1: %2").arg(shown, error);
        return Found::Unreadable;
    }
    if (!table->fromJson(text)) {
        *why = QStringLiteral("%1 holds no station's table").arg(shown);
        return Found::NotATable;
    }
    if (!table->publisherRuns()) {
        *why = QStringLiteral("the station that published %1 (pid %2) is gone; last seen at %3")
                       .arg(shown)
                       .arg(table->pid)
                       .arg(when(table->published));
        return Found::Gone;
    }
    // Measured against the caller's `nowUtc`. A table dated later than that, as when two machines'
    // clocks differ, gives a negative number and counts as live. The message drops the fraction:
    // 95700 ms is told as 95 s.
    const qint64 silentMs = table->published.msecsTo(nowUtc);
    if (silentMs > silentAfterMs) {
        *why = QStringLiteral("the station that publishes %1 (pid %2) has not answered for %3 s (last seen at %4): "
                              "it may hang, or be stopped")
                       .arg(shown)
                       .arg(table->pid)
                       .arg(silentMs / 1000)
                       .arg(when(table->published));
        return Found::Silent;
    }
    why->clear();
    return Found::Live;
}

namespace {
// Indexed by the value of Phase, in both directions, so the order must be that of the enumerators,
// counted from zero. A phase added in the middle without its name here shifts every later one. The
// names are also what readers of the published file match on.
const char *const phaseNames[] = {"waiting", "out-of-resources", "skipped", "held-elsewhere", "flashing",
                                  "asking", "restarting", "passed", "restarted", "failed", "checking-in",
                                  "needs-scan"};
const char *const remedyNames[] = {"", "reseat-and-retry", "retry", "set-aside", "call-engineering"};
} // namespace

// Writes a field only when it says something, and fromJson() turns a missing key back into the
// value that means "not known". The keys must therefore stay the same in both methods.
QJsonObject SlotView::toJson() const
{
    // "text" is for readers that only want the words. fromJson() does not take it up, since text()
    // can build it again from the other fields.
    QJsonObject object {{QStringLiteral("slot"), slot},
                        {QStringLiteral("state"), slotStateName(state)},
                        {QStringLiteral("phase"), QLatin1String(phaseNames[int(phase)])},
                        {QStringLiteral("text"), text()}};
    if (percent >= 0) {
        object.insert(QStringLiteral("percent"), percent);
        // Rounded to one decimal: 812.34 becomes qRound(8123.4) / 10.0, which is 812.3. The answer
        // time below keeps three decimals the same way, so 3.14159 becomes 3.142.
        object.insert(QStringLiteral("kB_per_s"), qRound(rateKBps * 10) / 10.0);
    }
    if (!passedAt.isEmpty())
        object.insert(QStringLiteral("passed_at"), passedAt);
    if (passedBeforeStart)
        object.insert(QStringLiteral("passed_before_start"), true);
    if (answerMs >= 0)
        object.insert(QStringLiteral("answer_ms_median"), qRound(answerMs * 1000) / 1000.0);
    // failedAt is written for the Failed phase alone; in another phase a value left in the field
    // does not reach a reader.
    if (phase == Phase::Failed)
        object.insert(QStringLiteral("failed_at"), failedAt);
    if (remedy != Remedy::None)
        object.insert(QStringLiteral("remedy"), QLatin1String(remedyNames[int(remedy)]));
    const QPair<const char *, QString> optional[] = {
        {"cause", cause}, {"board", board}, {"serial_number", serialNumber}, {"usb_id", usbId}, {"node", node},
        {"scanned", scanned}, {"next_label", nextLabel}, {"last_result", lastResult}, {"last_at", lastAt}, {"last_cause", lastCause}};
    for (const auto &field : optional)
        if (!field.second.isEmpty())
            object.insert(QLatin1String(field.first), field.second);
    return object;
}

// Takes what it recognises and leaves the rest at SlotView's defaults, so a table with unknown
// names or missing keys is still read.
SlotView SlotView::fromJson(const QJsonObject &object)
{
    SlotView view;
    view.slot = object.value(QLatin1String("slot")).toString();
    const QString state = object.value(QLatin1String("state")).toString();
    // Goes through the states and compares names, so slotStateName() stays the one place that
    // spells them. A state missing from this list reads back as the default one.
    for (SlotState::State candidate : {SlotState::State::Empty, SlotState::State::Flashing, SlotState::State::Done,
                                       SlotState::State::AwayAfterUpdate})
        if (slotStateName(candidate) == state)
            view.state = candidate;
    const QString phase = object.value(QLatin1String("phase")).toString();
    for (int i = 0; i < int(sizeof phaseNames / sizeof *phaseNames); ++i)
        if (phase == QLatin1String(phaseNames[i]))
            view.phase = Phase(i);
    // -1 stands for a missing key, because 0 is a real value: a flash that has just begun is at 0
    // %. The answer time below is read the same way.
    view.percent = object.value(QLatin1String("percent")).toInt(-1);
    view.rateKBps = object.value(QLatin1String("kB_per_s")).toDouble();
    view.passedAt = object.value(QLatin1String("passed_at")).toString();
    view.passedBeforeStart = object.value(QLatin1String("passed_before_start")).toBool();
    view.failedAt = object.value(QLatin1String("failed_at")).toString();
    view.cause = object.value(QLatin1String("cause")).toString();
    const QString remedy = object.value(QLatin1String("remedy")).toString();
    for (int i = 0; i < int(sizeof remedyNames / sizeof *remedyNames); ++i)
        if (remedy == QLatin1String(remedyNames[i]))
            view.remedy = Remedy(i);
    view.board = object.value(QLatin1String("board")).toString();
    view.serialNumber = object.value(QLatin1String("serial_number")).toString();
    view.usbId = object.value(QLatin1String("usb_id")).toString();
    view.node = object.value(QLatin1String("node")).toString();
    view.scanned = object.value(QLatin1String("scanned")).toString();
    view.nextLabel = object.value(QLatin1String("next_label")).toString();
    view.lastResult = object.value(QLatin1String("last_result")).toString();
    view.lastAt = object.value(QLatin1String("last_at")).toString();
    view.lastCause = object.value(QLatin1String("last_cause")).toString();
    view.answerMs = object.value(QLatin1String("answer_ms_median")).toDouble(-1);
    return view;
}

// Counts the slots that are flashing or done. Empty slots and those away after an update are left
// out.
int StationSummary::present() const
{
    int count = 0;
    for (const SlotView &view : views)
        count += view.state == SlotState::State::Flashing || view.state == SlotState::State::Done ? 1 : 0;
    return count;
}

// The views are not written here: PublishedTable::toJson() puts them into its "slots" array, next
// to the rows they belong to.
QJsonObject StationSummary::toJson() const
{
    // JSON numbers are doubles in Qt, so the size and the running time are exact up to 2^53, far
    // beyond what either reaches.
    QJsonObject object {{QStringLiteral("station"), station},
                        {QStringLiteral("image_label"), imageLabel},
                        {QStringLiteral("image_sha256"), imageSha256},
                        {QStringLiteral("image_size"), double(imageSize)},
                        {QStringLiteral("passed"), passed},
                        {QStringLiteral("failed"), failed},
                        {QStringLiteral("no_device"), noDevice},
                        {QStringLiteral("interrupted"), interrupted},
                        {QStringLiteral("refused"), refused},
                        {QStringLiteral("undelivered"), undelivered},
                        {QStringLiteral("running_ms"), double(runningMs)},
                        {QStringLiteral("draining"), draining},
                        {QStringLiteral("records_waiting"), recordsWaiting}};
    if (!recordsBlockedBy.isEmpty())
        object.insert(QStringLiteral("records_blocked_by"), recordsBlockedBy);
    if (!restartNeeded.isEmpty())
        object.insert(QStringLiteral("restart_needed"), restartNeeded);
    if (!labelsWaiting.isEmpty())
        object.insert(QStringLiteral("labels_waiting"), QJsonArray::fromStringList(labelsWaiting));
    if (!outsideNotice.isEmpty())
        object.insert(QStringLiteral("notice"), outsideNotice);
    return object;
}

// `views` stays empty here; PublishedTable::fromJson() fills it from the "slots" array.
StationSummary StationSummary::fromJson(const QJsonObject &object)
{
    StationSummary summary;
    summary.station = object.value(QLatin1String("station")).toString();
    summary.imageLabel = object.value(QLatin1String("image_label")).toString();
    summary.imageSha256 = object.value(QLatin1String("image_sha256")).toString();
    summary.imageSize = qint64(object.value(QLatin1String("image_size")).toDouble());
    summary.passed = object.value(QLatin1String("passed")).toInt();
    summary.failed = object.value(QLatin1String("failed")).toInt();
    summary.noDevice = object.value(QLatin1String("no_device")).toInt();
    summary.interrupted = object.value(QLatin1String("interrupted")).toInt();
    summary.refused = object.value(QLatin1String("refused")).toInt();
    summary.undelivered = object.value(QLatin1String("undelivered")).toInt();
    summary.runningMs = qint64(object.value(QLatin1String("running_ms")).toDouble());
    summary.draining = object.value(QLatin1String("draining")).toBool();
    summary.restartNeeded = object.value(QLatin1String("restart_needed")).toString();
    summary.recordsBlockedBy = object.value(QLatin1String("records_blocked_by")).toString();
    summary.recordsWaiting = object.value(QLatin1String("records_waiting")).toInt();
    for (const QJsonValue &label : object.value(QLatin1String("labels_waiting")).toArray())
        summary.labelsWaiting.append(label.toString());
    summary.outsideNotice = object.value(QLatin1String("notice")).toString();
    return summary;
}

// The rows decide how many slots are written; row, view and urgency belong together by index. The
// compact form holds no line break, so the whole table is one line with a newline at its end.
QByteArray PublishedTable::toJson() const
{
    QJsonArray slotArray;
    for (int i = 0; i < slotRows.size(); ++i) {
        // With three rows but two views, the third slot carries only its row and an urgency, which
        // value() gives as 0 past the end of the list. It reads back as a default SlotView.
        QJsonObject slot = i < summary.views.size() ? summary.views.at(i).toJson() : QJsonObject();
        slot.insert(QStringLiteral("row"), slotRows.at(i));
        slot.insert(QStringLiteral("urgency"), urgency.value(i));
        slotArray.append(slot);
    }
    const QJsonObject object {{QStringLiteral("pid"), double(pid)},
                              {QStringLiteral("pid_start"), pidStart},
                              {QStringLiteral("host"), host},
                              {QStringLiteral("published"), published.toString(Qt::ISODateWithMs)},
                              {QStringLiteral("head"), QJsonArray::fromStringList(head)},
                              {QStringLiteral("station"), summary.toJson()},
                              {QStringLiteral("slots"), slotArray}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Text that is no JSON object leaves the table untouched. After that the fields are overwritten
// before the verdict is known, so on false the table may hold half-read values and must not be
// used.
bool PublishedTable::fromJson(const QByteArray &text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject())
        return false;
    const QJsonObject object = document.object();
    pid = qint64(object.value(QLatin1String("pid")).toDouble());
    pidStart = object.value(QLatin1String("pid_start")).toString();
    host = object.value(QLatin1String("host")).toString();
    published = QDateTime::fromString(object.value(QLatin1String("published")).toString(), Qt::ISODateWithMs);
    head.clear();
    for (const QJsonValue &row : object.value(QLatin1String("head")).toArray())
        head.append(row.toString());
    slotRows.clear();
    urgency.clear();
    // Replaces the whole summary, views included, so the loop below starts from an empty list even
    // when the table is read again and again into the same object.
    summary = StationSummary::fromJson(object.value(QLatin1String("station")).toObject());
    // Each entry adds one item to all three lists, even an entry that is no object, so the same
    // index keeps meaning the same slot.
    for (const QJsonValue &slot : object.value(QLatin1String("slots")).toArray()) {
        slotRows.append(slot.toObject().value(QLatin1String("row")).toString());
        urgency.append(slot.toObject().value(QLatin1String("urgency")).toInt());
        summary.views.append(SlotView::fromJson(slot.toObject()));
    }
    // Many JSON files are objects; a positive pid and at least one head row are what make this one
    // a station's table.
    return pid > 0 && !head.isEmpty();
}
