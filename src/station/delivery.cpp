#include "delivery.h"

#include "alarm.h"
#include "diskworker.h"
#include "nativefile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QJsonObject>

namespace {

// The newline is left out of the hash, so a record gives the same value with or without its line
// end. The result is lowercase hex, the form kept in the mark and compared in start().
QByteArray lineHash(const QByteArray &line)
{
    return QCryptographicHash::hash(line.endsWith('\n') ? line.chopped(1) : line, QCryptographicHash::Sha256).toHex();
}

} // namespace

quint64 HookCourier::send(const QByteArray &line, const QString &id, int tries, const QString &recordPath, Output output,
                          Done done, QString *why)
{
    const QJsonObject fields = QJsonDocument::fromJson(line).object();
    HookCall call;
    call.name = name();
    call.command = command;
    call.timeoutMs = timeoutMs;
    call.input = line;
    // By its id a factory's system knows a record it was handed before (a
    // check-out that ended before it said so, a restart): at least once.
    QJsonObject told = fields;
    told.insert(QStringLiteral("record_id"), id);
    call.environment = hookEnvironment(call.name, told);
    call.environment.append({QStringLiteral("NAVIRO2_RECORD_FILE"), recordPath});
    call.environment.append({QStringLiteral("NAVIRO2_DELIVERY_TRY"), QString::number(tries + 1)});
    const quint64 handle = runner.start(call, std::move(output), [done, call](const HookResult &result) {
        done(result.succeeded(), result.succeeded() ? QString() : result.reason(call));
    });
    if (!handle)
        *why = QStringLiteral("the check-out could not be started");
    return handle;
}

Delivery::Delivery(Courier &courier, Timers &timers, const QString &journalSuffix, QObject *parent)
    : QObject(parent), courier(courier), journalSuffix(journalSuffix), pause(timers.make(this))
{
    connect(pause, &Alarm::timeout, this, &Delivery::next);
}

Delivery::~Delivery()
{
    stop();
    if (journalWriter && !journalWriter->stopWithin(journalHung ? 0 : 2000))
        (void)journalWriter.release(); // held by a hung disk: it goes with the process
}

QString Delivery::journalPath(const QString &recordPath) const
{
    return recordPath + journalSuffix;
}

// A record's id; a line that does not read as a record (torn by a crash,
// then continued on a fresh line) is none, and is never handed over.
QString Delivery::idOf(const QByteArray &line, bool *isRecord)
{
    const QJsonDocument document = QJsonDocument::fromJson(line);
    *isRecord = document.isObject();
    const QString id = document.object().value(QLatin1String("record_id")).toString();
    return id.isEmpty() ? QStringLiteral("sha256:") + QString::fromLatin1(lineHash(line)) : id;
}

bool Delivery::readJournal(QString *error, bool *found)
{
    const QString path = journalPath(recordPath);
    *found = !NativeFile::identity(path).isEmpty();
    if (!*found)
        return true;
    QByteArray text;
    QString why;
    if (!NativeFile::readSmall(path, qint64(1) << 30, &text, &why)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, why);
        return false;
    }
    // Written whole or not at all (renamed over the last one): a journal
    // that does not read is not one of ours, and nothing is guessed.
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject()) {
        *error = QStringLiteral("%1 is damaged: it does not say which records wait for the %2; move it away to "
                                "deliver only the records written from now on")
                         .arg(path, courier.name());
        return false;
    }
    const QJsonObject journal = document.object();
    lastTaken = journal.value(QLatin1String("last_id")).toString();
    for (const QJsonValue &entry : journal.value(QLatin1String("waiting")).toArray()) {
        const QJsonObject waiting = entry.toObject();
        queue.append({waiting.value(QLatin1String("id")).toString(),
                      waiting.value(QLatin1String("line")).toString().toUtf8() + '\n',
                      waiting.value(QLatin1String("tries")).toInt()});
    }
    return true;
}

// The record file's complete records, in order; `lastInFile` the id of its
// last. Lines that are no records are counted, not taken.
void Delivery::takeFromFile(QFile &file, QList<Waiting> *found, QString *lastInFile, int *noRecords)
{
    while (!file.atEnd()) {
        const QByteArray line = file.readLine(1 << 20);
        if (line.trimmed().isEmpty())
            continue;
        bool isRecord = false;
        const QString id = idOf(line, &isRecord);
        if (!line.endsWith('\n') || !isRecord) {
            ++*noRecords;
            continue;
        }
        found->append({id, line, 0});
        *lastInFile = id;
    }
}

bool Delivery::start(const QString &path, QString *error)
{
    recordPath = path;
    queue.clear();
    lastTaken.clear();
    QFile file;
    const NativeFile::Opened opened = NativeFile::open(file, path, NativeFile::Access::Read);
    if (!opened.ok) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, opened.error);
        return false;
    }
    if (!opened.regular) {
        *error = QStringLiteral("%1 is not a regular file: the %2 delivers the records kept there").arg(path, courier.name());
        return false;
    }
    bool journaled = false;
    if (!readJournal(error, &journaled))
        return false;
    QList<Waiting> inFile;
    QString lastInFile;
    int noRecords = 0;
    takeFromFile(file, &inFile, &lastInFile, &noRecords);
    file.close();
    if (noRecords > 0)
        emit say(QString(), QStringLiteral("%1: %2 line(s) of %3 are no records (torn by a crash?); "
                                           "they are not delivered")
                                     .arg(courier.name()).arg(noRecords).arg(path), true);
    // A journal of the delivery before (a mark of the last record delivered,
    // by its line's SHA-256) is read once, and gives way to this one.
    const QString oldMark = path + QStringLiteral(".delivered");
    QString oldLast;
    if (!journaled && !NativeFile::identity(oldMark).isEmpty()) {
        QByteArray markText;
        QString why;
        if (NativeFile::readSmall(oldMark, 1 << 16, &markText, &why)) {
            const QByteArray hash = QJsonDocument::fromJson(markText).object().value(QLatin1String("last_sha256")).toString().toLatin1();
            oldLast = hash.isEmpty() ? QStringLiteral("none") : QStringLiteral("sha256:") + QString::fromLatin1(hash);
        }
    }
    QSet<QString> known;
    for (const Waiting &waiting : qAsConst(queue))
        known.insert(waiting.id);
    // What the file holds after the last record the journal took was
    // written but not yet journaled (a crash between the two). Where the
    // file no longer holds it, the file was begun anew since (rotated), and
    // all it holds came after.
    // "none": the journal took no record yet, so every one in the file
    // came after.
    const QString after = journaled ? (lastTaken.isEmpty() ? QStringLiteral("none") : lastTaken) : oldLast;
    int taken = 0;
    if (!after.isEmpty()) {
        int from = 0;
        for (int i = 0; i < inFile.size(); ++i)
            if (inFile.at(i).id == after)
                from = i + 1;
        for (int i = from; i < inFile.size(); ++i) {
            if (known.contains(inFile.at(i).id))
                continue;
            known.insert(inFile.at(i).id);
            queue.append(inFile.at(i));
            ++taken;
        }
    } else if (!inFile.isEmpty()) {
        // The first start with a check-out: the records already in the file
        // were made before the factory's system was asked for them.
        emit say(QString(), QStringLiteral("%1: the %2 record(s) already in %3 are not delivered; "
                                           "those written from now on are")
                                     .arg(courier.name()).arg(inFile.size()).arg(path), false);
    }
    if (!lastInFile.isEmpty())
        lastTaken = lastInFile;
    journalWriter = std::make_unique<DiskWorker>(QStringLiteral("delivery"));
    // Written at once: what this run writes is delivered after a restart
    // too, even if none of it was delivered before.
    writeJournal();
    if (!oldLast.isEmpty())
        QFile::remove(oldMark);
    if (taken > 0 && journaled)
        emit say(QString(), QStringLiteral("%1: %2 record(s) in %3 were written but not yet taken for delivery; "
                                           "they are delivered")
                                     .arg(courier.name()).arg(taken).arg(path), false);
    if (!queue.isEmpty())
        emit say(QString(), QStringLiteral("%1: %2 record(s) wait for delivery").arg(courier.name()).arg(queue.size()), false);
    next();
    return true;
}

void Delivery::add(const QByteArray &line)
{
    bool isRecord = false;
    const QString id = idOf(line, &isRecord);
    if (!isRecord)
        return;
    queue.append({id, line, 0});
    lastTaken = id;
    writeJournal();
    emit changed();
    if (!pause->isActive())
        next();
}

void Delivery::next()
{
    if (underWay || queue.isEmpty() || pause->isActive() || !journalWriter)
        return;
    const Waiting record = queue.first();
    const QString slot = QJsonDocument::fromJson(record.line).object().value(QLatin1String("slot")).toString();
    const QString who = courier.name();
    QString why;
    underWay = courier.send(
            record.line, record.id, record.tries, recordPath,
            [this, slot, who](const QString &line) { emit say(slot, QStringLiteral("%1: %2").arg(who, line), false); },
            [this, record, slot](bool ok, const QString &reason) {
                underWay = 0;
                if (ok) {
                    delivered(record.id);
                    return;
                }
                failed(record, slot, reason);
            },
            &why);
    if (!underWay)
        failed(record, slot, why);
}

void Delivery::failed(const Waiting &record, const QString &slot, const QString &reason)
{
    if (!queue.isEmpty() && queue.first().id == record.id) {
        ++queue.first().tries;
        writeJournal();
    }
    // The same record is tried again first: the factory's system receives
    // them in the order they were made.
    const int wait = qMin(longestPauseMs, firstPauseMs << qMin(failures, 16));
    ++failures;
    lastFailure = reason;
    emit say(slot, QStringLiteral("%1 failed (%2); %3 record(s) wait for delivery, tried again in %4 s")
                           .arg(courier.name(), lastFailure).arg(queue.size()).arg(wait / 1000),
             true);
    pause->start(wait);
    emit changed();
}

void Delivery::ready()
{
    if (underWay || !pause->isActive())
        return;
    pause->stop();
    next();
}

void Delivery::delivered(const QString &id)
{
    if (!queue.isEmpty() && queue.first().id == id)
        queue.removeFirst();
    if (failures > 0)
        emit say(QString(), QStringLiteral("%1 works again; %2 record(s) wait for delivery").arg(courier.name()).arg(queue.size()), false);
    failures = 0;
    lastFailure.clear();
    writeJournal();
    emit changed();
    next();
}

void Delivery::writeJournal()
{
    QJsonArray waiting;
    for (const Waiting &record : qAsConst(queue))
        waiting.append(QJsonObject {{QStringLiteral("id"), record.id},
                                    {QStringLiteral("tries"), record.tries},
                                    {QStringLiteral("line"), QString::fromUtf8(record.line.endsWith('\n') ? record.line.chopped(1) : record.line)}});
    const QJsonObject journal {
            {QStringLiteral("records"), recordPath},
            {QStringLiteral("last_id"), lastTaken},
            {QStringLiteral("waiting"), waiting},
    };
    const QString path = journalPath(recordPath);
    const QByteArray content = QJsonDocument(journal).toJson(QJsonDocument::Compact) + '\n';
    // Only the latest journal matters; one that waits for its disk is replaced.
    journalWriter->post([path, content](QString *error) { return NativeFile::replace(path, content, -1, error); }, false,
                        QStringLiteral("journal"));
}

void Delivery::stop()
{
    pause->stop();
    if (underWay)
        courier.cancel(underWay);
    underWay = 0;
}

bool Delivery::finish(int ms)
{
    const bool done = !journalWriter || journalWriter->finish(ms);
    journalHung = !done && journalWriter->writing();
    return done;
}
