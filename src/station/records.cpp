#include "records.h"

#include "nativefile.h"
#include "nativename.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QSaveFile>
#include <QThread>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QByteArray jsonValue(const QJsonValue &value)
{
    // A one-element array is the shortest way to Qt's JSON escaping for a
    // single value; the brackets are cut off again.
    const QByteArray array = QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// To the microsecond; null when nothing was measured.
QJsonValue milliseconds(double value)
{
    return value < 0 ? QJsonValue() : QJsonValue(qRound(value * 1000.0) / 1000.0);
}

// Qt's words for the last error, or the system's where Qt has none.
QString systemError(const QFile &file)
{
    const QString qt = file.errorString();
    if (!qt.isEmpty() && qt != QLatin1String("Unknown error"))
        return qt;
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

QByteArray RecordChain::zeros()
{
    return QByteArray(64, '0');
}

QByteArray RecordChain::hashOf(QByteArray line)
{
    if (line.endsWith('\n'))
        line.chop(1);
    return QCryptographicHash::hash(line, QCryptographicHash::Sha256).toHex();
}

QString RecordChain::journalPath(const QString &recordPath)
{
    return recordPath + QStringLiteral(".chain");
}

namespace {

bool isHead(const QByteArray &text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The hash of the file's last record: its last line that ends in a newline
// and is a JSON object (a torn one after it is no record); empty if none.
QByteArray lastRecordHash(QFile &file)
{
    const qint64 size = file.size();
    qint64 from = size;
    QByteArray tail;
    while (from > 0) {
        const qint64 step = qMin<qint64>(from, 64 * 1024);
        from -= step;
        if (!file.seek(from))
            return QByteArray();
        tail.prepend(file.read(step));
        // Whole lines only: the first one may begin before `from`.
        qsizetype end = tail.lastIndexOf('\n');
        while (end >= 0) {
            const qsizetype start = tail.lastIndexOf('\n', end - 1) + 1;
            if (start == 0 && from > 0)
                break; // its beginning is further back
            const QByteArray line = tail.mid(start, end - start);
            if (QJsonDocument::fromJson(line).isObject())
                return RecordChain::hashOf(line);
            end = start - 1;
        }
    }
    return QByteArray();
}

} // namespace

QByteArray recordLine(const FlashOutcome &outcome, const ImageFacts &image, const RecordOrigin &origin,
                      const QByteArray &previousSha256)
{
    const AttemptResult &attempt = outcome.run.decisive;
    const PortFacts &port = attempt.facts;
    // Written by hand rather than through QJsonObject, which would sort the
    // keys: a person reading the file sees them in a sensible order.
    QList<QPair<const char *, QJsonValue>> fields {
        {"started", outcome.started.toUTC().toString(Qt::ISODateWithMs)},
        {"record_id", outcome.recordId},
        {"previous_sha256", QString::fromLatin1(previousSha256)},
        {"station", origin.station},
        {"port", port.port},
        {"location", port.location},
        {"by_path", port.byPath},
        {"serial_number", port.serialNumber},
        {"usb_id", port.usbId},
        {"image", image.source},
        {"image_label", image.label},
        {"image_size", double(image.size)},
        {"image_sha256", image.sha256},
        {"expected_sha256", QJsonArray::fromStringList(image.approvedSha256)},
        {"result", flashResultName(outcome.result)},
        {"cause", outcome.result == FlashResult::Refused ? QStringLiteral("check-in") : attemptCauseName(attempt.cause)},
        {"message", attempt.message},
        {"bytes_acknowledged", double(attempt.bytesAcknowledged)},
        {"percent", attempt.percent()},
        {"chunk_size", int(attempt.chunkSize)},
        {"seconds", qRound(outcome.seconds * 1000.0) / 1000.0},
        {"answer_ms_median", milliseconds(attempt.answerMsMedian)},
        {"answer_ms_p95", milliseconds(attempt.answerMsP95)},
        {"tool_version", origin.toolVersion},
    };
    // A station's records say which slot, and how soon after that slot's
    // last update a boot loader answered there.
    int after = 4; // after the station
    if (!image.signedBy.isEmpty())
        for (int i = 0; i < fields.size(); ++i)
            if (qstrcmp(fields.at(i).first, "image_sha256") == 0) {
                fields.insert(i + 1, {"image_signed_by", image.signedBy});
                break;
            }
    if (!outcome.slot.isEmpty())
        fields.insert(after++, {"slot", outcome.slot});
    const QList<QPair<const char *, QString>> who {{"operator", origin.operatorName}, {"lot", origin.lot},
                                                   {"work_order", origin.workOrder}, {"scanned", outcome.scanned}};
    for (const auto &given : who)
        if (!given.second.isEmpty())
            fields.insert(after++, {given.first, given.second});
    if (outcome.secondsSinceSlotUpdate >= 0)
        fields.append({"seconds_since_slot_update", qRound(outcome.secondsSinceSlotUpdate * 1000.0) / 1000.0});
    QByteArray line = "{";
    for (int i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += ',';
        line += '"';
        line += fields.at(i).first;
        line += "\":";
        line += jsonValue(fields.at(i).second);
    }
    line += "}\n";
    return line;
}

// Only what a rotation needs: a file with a record names its head itself.
// Not being able to keep it costs nothing until a rotation, and is no
// reason to call the record unwritten.
void RecordFile::keepHead(const QByteArray &head)
{
    QSaveFile journal(RecordChain::journalPath(recordPath));
    if (journal.open(QIODevice::WriteOnly))  {
        journal.write(head + '\n');
        journal.commit();
    }
}

bool RecordFile::flushWithin(int ms, QString *error)
{
    QElapsedTimer waited;
    waited.start();
    while (waiting.size() > 0 && flush(error) && waiting.size() > 0 && waited.elapsed() < ms)
        QThread::msleep(20);
    if (waiting.isEmpty())
        return true;
    if (error->isEmpty())
        *error = QStringLiteral("nothing reads the pipe");
    return false;
}

RecordFile::RecordFile() : RecordFile(NativeFile::sync) {}

RecordFile::RecordFile(Sync sync) : sync(std::move(sync)) {}

bool RecordFile::open(const QString &path, QString *error)
{
    recordPath = path;
    if (!reopen(error))
        return false;
    chainHead = RecordChain::zeros();
    if (!regular)
        return true;
    QByteArray last = lastRecordHash(*file);
    if (last.isEmpty()) {
        // Empty, or only a torn line: a rotation may have begun it.
        QFile journal(RecordChain::journalPath(path));
        if (journal.open(QIODevice::ReadOnly))
            last = journal.read(65).trimmed();
        if (!isHead(last))
            last.clear();
    }
    if (!last.isEmpty())
        chainHead = last;
    return true;
}

bool RecordFile::reopen(QString *error)
{
    // A regular file is read back for a torn last line; anything else (a
    // pipe to a collector, a terminal) is only written to, and not synced.
    auto fresh = std::make_unique<QFile>();
    const NativeFile::Opened opened = NativeFile::open(*fresh, path(), NativeFile::Access::Append);
    if (!opened.ok) {
        *error = opened.error;
        return false;
    }
    file = std::move(fresh);
    regular = opened.regular;
    waiting.clear();
    return true;
}

bool RecordFile::followRename(QString *error, bool *reopened)
{
    if (reopened)
        *reopened = false;
#ifdef Q_OS_UNIX
    if (!file || !regular)
        return true;
    struct stat open {};
    struct stat named {};
    if (::fstat(file->handle(), &open) != 0)
        return true;
    const bool moved = ::stat(NativeName::encode(recordPath).constData(), &named) != 0
            || named.st_dev != open.st_dev || named.st_ino != open.st_ino;
    if (!moved)
        return true;
    if (!reopen(error))
        return false;
    if (reopened)
        *reopened = true;
#else
    Q_UNUSED(error)
#endif
    return true;
}

bool RecordFile::flush(QString *error)
{
    while (!waiting.isEmpty()) {
#ifdef Q_OS_UNIX
        const qint64 n = ::write(file->handle(), waiting.constData(), size_t(waiting.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true; // the reader is behind: later
        if (n <= 0) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
#else
        const qint64 n = file->write(waiting.constData(), waiting.size());
        if (n <= 0) {
            *error = systemError(*file);
            return false;
        }
#endif
        waiting.remove(0, int(n));
    }
    return true;
}

bool RecordFile::append(const QByteArray &line, QString *error)
{
    if (!file) {
        *error = QStringLiteral("the record file is not open");
        return false;
    }
    if (!regular) {
        if (waiting.size() + line.size() > maxWaiting) {
            *error = QStringLiteral("the pipe's reader has not taken the records for a while");
            return false;
        }
        waiting += line;
        return flush(error);
    }
    QByteArray out;
    // A record torn by a crash must not swallow this one.
    const qint64 size = file->size();
    if (size > 0 && file->seek(size - 1)) {
        char last = '\n';
        if (file->getChar(&last) && last != '\n')
            out += '\n';
    }
    out += line;
    // At the file's end as it is now, not where the last record ended: a
    // file another program emptied meanwhile (a copy-and-truncate rotation)
    // gets the record at its start, not after a hole. (O_APPEND does this
    // where there is one.)
    file->seek(size);
    // Unbuffered: each write is one system call, and a short one is an
    // error (a full disk).
    qint64 written = 0;
    while (written < out.size()) {
        const qint64 n = file->write(out.constData() + written, out.size() - written);
        if (n <= 0) {
            *error = systemError(*file);
            break;
        }
        written += n;
    }
    if (written == out.size() && sync(*file, error)) {
        keepHead(RecordChain::hashOf(line));
        return true;
    }
    // Not written: what did reach the file goes again, so that the record
    // is retried whole rather than after a line that is not JSON (and,
    // for a failed sync, is not counted twice).
    file->resize(size);
    return false;
}
