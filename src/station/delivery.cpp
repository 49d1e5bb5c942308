/*
 * Reads the record file at start, queues the complete records behind the mark, and passes them to
 * the hook runner one by one. start() and add() fill the queue, and next() starts a check-out for
 * its head unless one is under way or the pause runs. Success goes through delivered(), which
 * removes the head, posts a new mark to the disk worker and calls next() again; failure leaves the
 * head in place and starts the pause, whose timeout calls next(). start() has to come first,
 * because it creates the worker that next() and writeMark() need.
 */
#include "delivery.h"

#include "alarm.h"
#include "diskworker.h"
#include "nativefile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The newline is left out of the hash, so a record gives the same value with or without its line
// end. The result is lowercase hex, the form kept in the mark and compared in start().
QByteArray lineHash(const QByteArray &line)
{
    return QCryptographicHash::hash(line.endsWith('\n') ? line.chopped(1) : line, QCryptographicHash::Sha256).toHex();
}

QString text(const QJsonObject &record, const char *key)
{
    const QJsonValue value = record.value(QLatin1String(key));
    if (value.isString())
        return value.toString();
    // Fifteen significant digits keep whole numbers up to that length free of an exponent: 1234567
    // becomes "1234567", not "1.23457e+06".
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 15);
    // A missing field, null, a boolean, an array or an object all give an empty string, so the
    // hook's variable is still set, but empty.
    return QString();
}

} // namespace

Delivery::Delivery(HookRunner &runner, const HookCommand &command, int timeoutMs, Timers &timers, QObject *parent)
    : QObject(parent), runner(runner), command(command), timeoutMs(timeoutMs), pause(timers.make(this))
{
    connect(pause, &Alarm::timeout, this, &Delivery::next);
}

Delivery::~Delivery()
{
    // Stopping the worker drops a mark that is still queued; a caller that wants it on disk calls
    // finish() first. The worker's own destructor waits without limit, which is why it is
    // released, not destroyed, when two seconds are not enough.
    stop();
    if (markWriter && !markWriter->stopWithin(2000))
        (void)markWriter.release(); // held by a hung disk: it goes with the process
}

QString Delivery::markPath(const QString &recordPath)
{
    return recordPath + QStringLiteral(".delivered");
}

bool Delivery::start(const QString &path, QString *error)
{
    recordPath = path;
    QByteArray markText;
    QString why;
    // Whether a mark exists is settled before it is read: no mark means a first start, while one
    // that exists but cannot be read stops the start, so that old records are not taken for new
    // ones or the reverse.
    const bool marked = !NativeFile::identity(markPath(path)).isEmpty();
    QByteArray lastDelivered;
    if (marked) {
        if (!NativeFile::readSmall(markPath(path), 1 << 16, &markText, &why)) {
            *error = QStringLiteral("cannot read %1: %2").arg(markPath(path), why);
            return false;
        }
        // Only the hash is read back, not the mark's line number. A mark with an empty hash, or
        // one that does not parse, leaves this empty, and every complete record in the file then
        // waits.
        lastDelivered = QJsonDocument::fromJson(markText).object().value(QLatin1String("last_sha256")).toString().toLatin1();
    }

    QFile file;
    const NativeFile::Opened opened = NativeFile::open(file, path, NativeFile::Access::Read);
    if (!opened.ok) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, opened.error);
        return false;
    }
    if (!opened.regular) {
        *error = QStringLiteral("%1 is not a regular file: the check-out delivers the records kept there").arg(path);
        return false;
    }
    // The records after the last one delivered wait; without a mark (the
    // first start with a check-out) only those written from now on are
    // delivered.
    QList<Waiting> found;
    bool foundMark = false;
    while (!file.atEnd()) {
        QByteArray line = file.readLine(1 << 20);
        if (!line.endsWith('\n'))
            break; // a record torn by a crash: never written, never delivered
        // Blank lines are counted too, so that a record's number stays its line number in the
        // file.
        ++fileLines;
        if (line.trimmed().isEmpty())
            continue;
        if (!lastDelivered.isEmpty() && lineHash(line) == lastDelivered) {
            found.clear();
            foundMark = true;
            continue;
        }
        found.append({line, fileLines});
    }
    markWriter = std::make_unique<DiskWorker>(QStringLiteral("delivery"));
    if (!marked) {
        if (!found.isEmpty())
            emit say(QString(), QStringLiteral("check-out: the %1 record(s) already in %2 are not delivered; "
                                               "those written from now on are")
                                         .arg(found.size()).arg(path), false);
        // Marked at once: what this run writes is delivered after a restart
        // too, even if none of it was delivered before.
        writeMark(found.isEmpty() ? Waiting() : found.last());
        // The mark just posted already covers these records, so they must not reach the queue as
        // well.
        found.clear();
    } else if (!lastDelivered.isEmpty() && !foundMark && !found.isEmpty()) {
        emit say(QString(), QStringLiteral("check-out: the last record delivered is no longer in %1 (a new file?); "
                                           "all %2 record(s) in it are delivered")
                                     .arg(path).arg(found.size()), false);
    }
    queue = found;
    if (!queue.isEmpty())
        emit say(QString(), QStringLiteral("check-out: %1 record(s) wait for delivery").arg(queue.size()), false);
    next();
    return true;
}

void Delivery::add(const QByteArray &line)
{
    ++fileLines;
    queue.append({line, fileLines});
    emit changed();
    // A new record does not cut short the pause after a failure; it waits behind the one being
    // retried.
    if (!pause->isActive())
        next();
}

void Delivery::next()
{
    // Safe to call at any moment: these checks are what keep it to one check-out at a time and
    // hold the queue during a pause.
    if (underWay || queue.isEmpty() || pause->isActive() || !markWriter)
        return;
    // A copy, since the result handler runs later and needs the record after the queue has
    // changed.
    const Waiting record = queue.first();
    const QJsonObject fields = QJsonDocument::fromJson(record.line).object();
    HookCall call;
    call.name = QStringLiteral("check-out");
    call.command = command;
    call.timeoutMs = timeoutMs;
    call.input = record.line;
    const QList<QPair<const char *, const char *>> facts {
        {"NAVIRO2_RESULT", "result"},        {"NAVIRO2_MESSAGE", "message"}, {"NAVIRO2_STATION", "station"},
        {"NAVIRO2_SLOT", "slot"},            {"NAVIRO2_PORT", "port"},       {"NAVIRO2_SERIAL_NUMBER", "serial_number"},
        {"NAVIRO2_USB_ID", "usb_id"},        {"NAVIRO2_SCANNED", "scanned"}, {"NAVIRO2_IMAGE_SHA256", "image_sha256"},
        {"NAVIRO2_OPERATOR", "operator"},    {"NAVIRO2_LOT", "lot"},         {"NAVIRO2_WORK_ORDER", "work_order"},
        {"NAVIRO2_STARTED", "started"},
    };
    call.environment.append({QStringLiteral("NAVIRO2_HOOK"), call.name});
    for (const auto &fact : facts)
        call.environment.append({QLatin1String(fact.first), text(fields, fact.second)});
    call.environment.append({QStringLiteral("NAVIRO2_RECORD_FILE"), recordPath});
    call.environment.append({QStringLiteral("NAVIRO2_RECORD_LINE"), QString::number(record.number)});
    const QString slot = text(fields, "slot");
    underWay = runner.start(
            call, [this, slot](const QString &line) { emit say(slot, QStringLiteral("check-out: %1").arg(line), false); },
            [this, call, record, slot](const HookResult &result) {
                underWay = 0;
                if (result.succeeded()) {
                    delivered(record);
                    return;
                }
                // The same record is tried again first: the factory's
                // system receives them in the order they were made.
                const int wait = qMin(longestPauseMs, firstPauseMs << qMin(failures, 16));
                // Counted after the wait is worked out, so the first failure waits 1000 << 0 = 1
                // s, the sixth 32 s, and the seventh 64 s cut to 60 s. The shift stops at 16
                // because 1000 << 16 still fits an int, however long the failures go on.
                ++failures;
                lastFailure = result.reason(call);
                emit say(slot, QStringLiteral("check-out failed (%1); %2 record(s) wait for delivery, tried again in %3 s")
                                       .arg(lastFailure).arg(queue.size()).arg(wait / 1000),
                         true);
                pause->start(wait);
                emit changed();
            });
}

void Delivery::delivered(const Waiting &record)
{
    // Removed only if the head is still the record that was handed over, recognised by its line
    // number, as two records may have the same text.
    if (!queue.isEmpty() && queue.first().number == record.number)
        queue.removeFirst();
    if (failures > 0)
        emit say(QString(), QStringLiteral("check-out works again; %1 record(s) wait for delivery").arg(queue.size()), false);
    failures = 0;
    lastFailure.clear();
    // The mark follows the delivery, never the reverse: a crash between the two delivers the
    // record a second time instead of losing it.
    writeMark(record);
    emit changed();
    next();
}

void Delivery::writeMark(const Waiting &record)
{
    const QJsonObject mark {
            {QStringLiteral("records"), recordPath},
            {QStringLiteral("line"), double(record.number)},
            // Empty: none delivered yet, every record in the file waits.
            {QStringLiteral("last_sha256"), record.line.isEmpty() ? QString() : QString::fromLatin1(lineHash(record.line))},
    };
    const QString path = markPath(recordPath);
    const QByteArray content = QJsonDocument(mark).toJson(QJsonDocument::Compact) + '\n';
    // Only the latest mark matters; one that waits for its disk is replaced.
    markWriter->post([path, content](QString *error) { return NativeFile::replace(path, content, -1, error); }, false,
                     QStringLiteral("mark"));
}

void Delivery::stop()
{
    pause->stop();
    if (underWay)
        runner.cancel(underWay);
    underWay = 0;
}

// True at once when start() never got as far as creating the worker.
bool Delivery::finish(int ms)
{
    return !markWriter || markWriter->finish(ms);
}
