/*
 * Walks record files line by line, hashing each record's bytes and comparing that hash with the
 * one the next record carries. The last hash, with its file and line, passes from one file to the
 * next, so the order of `paths` matters: oldest first. The walk ends at the first break or read
 * error, and the notes gathered so far stay in the result. Lines that are no record are noted and
 * leave the carried hash alone.
 */
#include "recordcheck.h"

#include "records.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QString records(qint64 count)
{
    return count == 1 ? QStringLiteral("1 record") : QStringLiteral("%1 records").arg(count);
}

} // namespace

RecordCheck::Result RecordCheck::check(const QStringList &paths)
{
    Result result;
    QByteArray before;       // the hash of the last record seen, in any file
    QString beforeFile;
    qint64 beforeLine = 0;
    bool chained = false;    // a record with previous_sha256 was seen
    for (int index = 0; index < paths.size(); ++index) {
        const QString &path = paths.at(index);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            result.outcome = Outcome::Unreadable;
            result.failure = QStringLiteral("%1: %2").arg(path, file.errorString());
            return result;
        }
        // These counts start again for each file, while `chained` and the last hash go on across
        // files.
        qint64 lineNumber = 0;
        qint64 linked = 0;
        qint64 unchained = 0;
        bool firstInFile = true;
        while (!file.atEnd()) {
            QByteArray line = file.readLine();
            ++lineNumber;
            // An empty line in the file still arrives with its newline, so nothing at all together
            // with an error means the read failed, not that the file ended.
            if (line.isEmpty() && file.error() != QFileDevice::NoError) {
                result.outcome = Outcome::Unreadable;
                result.failure = QStringLiteral("%1, line %2: %3").arg(path).arg(lineNumber).arg(file.errorString());
                return result;
            }
            if (!line.endsWith('\n')) {
                result.notes.append(QStringLiteral("%1, line %2: torn (the file ends inside it: a crash while it was written); not a record")
                                            .arg(path)
                                            .arg(lineNumber));
                // The carried hash is still that of the last whole record, so the next file has to
                // go on from there.
                break;
            }
            line.chop(1);
            const QJsonDocument document = QJsonDocument::fromJson(line);
            if (!document.isObject()) {
                result.notes.append(QStringLiteral("%1, line %2: not a record (torn by a crash); skipped").arg(path).arg(lineNumber));
                continue;
            }
            const QJsonObject record = document.object();
            // Taken over the bytes as they stand in the file, not over the parsed object: another
            // key order or an added space changes the hash.
            const QByteArray hash = RecordChain::hashOf(line);
            if (!record.contains(QLatin1String("previous_sha256"))) {
                // Records without the key are accepted only ahead of the first one that has it, in
                // whichever file that was. Otherwise dropping the key from a changed record would
                // hide the change.
                if (chained) {
                    result.outcome = Outcome::Broken;
                    result.failure = QStringLiteral("%1, line %2: the record carries no previous_sha256, after records that do")
                                             .arg(path)
                                             .arg(lineNumber);
                    return result;
                }
                ++unchained;
            } else {
                const QByteArray previous = record.value(QLatin1String("previous_sha256")).toString().toLatin1();
                // Nothing came before to compare with, so the first record given is taken at its
                // word, and a note tells where the chain starts.
                if (before.isEmpty()) {
                    result.notes.append(previous == RecordChain::zeros()
                                                ? QStringLiteral("%1, line %2: the chain begins (a station's first record)").arg(path).arg(lineNumber)
                                                : QStringLiteral("%1, line %2: follows a record not given here (its SHA-256 %3)")
                                                          .arg(path)
                                                          .arg(lineNumber)
                                                          .arg(QString::fromLatin1(previous)));
                } else if (previous != before) {
                    result.outcome = Outcome::Broken;
                    // Only the wording differs: at a file's first record the gap lies between two
                    // files, later it lies inside one. Torn or skipped lines do not clear
                    // `firstInFile`.
                    if (firstInFile && beforeFile != path)
                        result.failure = QStringLiteral("%1, line %2: the file begins after a record with the SHA-256 %3, but the last record of %4 (line %5) has the SHA-256 %6: records are missing between the two files")
                                                 .arg(path)
                                                 .arg(lineNumber)
                                                 .arg(QString::fromLatin1(previous), beforeFile)
                                                 .arg(beforeLine)
                                                 .arg(QString::fromLatin1(before));
                    else
                        result.failure = QStringLiteral("%1, line %2: its previous_sha256 is %3, but the record before it (line %4) has the SHA-256 %5: a record was changed, removed or put in between")
                                                 .arg(path)
                                                 .arg(lineNumber)
                                                 .arg(QString::fromLatin1(previous))
                                                 .arg(beforeLine)
                                                 .arg(QString::fromLatin1(before));
                    return result;
                }
                chained = true;
                ++linked;
            }
            // Records without the key are carried too, so the first chained record must name the
            // hash of the last unchained one before it.
            before = hash;
            beforeFile = path;
            beforeLine = lineNumber;
            firstInFile = false;
        }
        if (unchained > 0)
            result.notes.append(QStringLiteral("%1: %2 from before the chain (without previous_sha256)").arg(path, records(unchained)));
        // Comes for each file that was read through without a break, even one with no linked
        // record, which is told as "0 records".
        result.notes.append(QStringLiteral("%1: %2, the chain holds").arg(path, records(linked)));
    }
    return result;
}
