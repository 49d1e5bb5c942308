#pragma once

#include "flashjob.h"

#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>

// What a record says about the image every device was sent.
struct ImageFacts
{
    QString source;  // "compiled-in", or the file's absolute path
    QString label;   // the compiled-in image's label (its firmware version), or what --image-label calls a file
    qint64 size = 0;
    QString sha256;
    QStringList approvedSha256; // --expect-sha256: the images this run was allowed to send
    QString signedBy; // the SHA-256 of the trusted key whose signature it carries, or empty
};

// Who wrote a record.
struct RecordOrigin
{
    QString toolVersion;
    QString station;
    // Who ran the line and what it made (--operator, --lot, --work-order);
    // a record names those given.
    QString operatorName;
    QString lot;
    QString workOrder;
};

// One device attempted, as one line of JSON. The port's facts are those of
// the moment its attempt started. `previousSha256` links it to the record
// before it (see RecordFile::head()).
QByteArray recordLine(const FlashOutcome &outcome, const ImageFacts &image, const RecordOrigin &origin,
                      const QByteArray &previousSha256);

// The records of a file are a chain: each carries "previous_sha256", the
// SHA-256 (hex) of the line of the record before it as written, without
// its newline. A station's first record ever follows 64 zeros; the first
// record of a file begun by a rotation follows the last one of the file
// before it.
namespace RecordChain {
QByteArray zeros();
QByteArray hashOf(QByteArray line); // a newline at its end is not hashed
// Beside the record file: the hash of the last record written, for a file
// that rotation left empty.
QString journalPath(const QString &recordPath);
} // namespace RecordChain

// Appends records to a file: never truncates it, starts on a fresh line when a
// crash left the last one torn, and syncs each record of a regular file before
// returning so that a power cut loses no record that was reported written. A
// pipe or a terminal gets the lines as they are.
class RecordFile
{
public:
    // How a written record is made durable; the system's (fsync,
    // FlushFileBuffers) unless a test stands in for it.
    using Sync = std::function<bool(QFile &file, QString *error)>;

    RecordFile();
    explicit RecordFile(Sync sync);
    bool open(const QString &path, QString *error);
    // After a rename (log rotation): the path is opened afresh. The new file
    // is opened before the old one is let go: when it cannot be, the records
    // go on into the old one.
    bool reopen(QString *error);
    // A pipe takes what it can at once; the rest waits here (see unsent())
    // and goes out with the next append or flush.
    bool append(const QByteArray &line, QString *error);
    bool flush(QString *error);
    // At the end: what a pipe's reader has not taken yet gets at most `ms`
    // to go. True when nothing is left; else `error` says why.
    bool flushWithin(int ms, QString *error);
    // The path now names another file than the one open (log rotation
    // renamed it away): reopened at the path, so that rotation needs no
    // signal. False only when that reopen failed (the old file stays open).
    bool followRename(QString *error, bool *reopened = nullptr);
    qint64 unsent() const { return waiting.size(); }
    bool isOpen() const { return file && file->isOpen(); }
    // What the next record follows, as open() found it: the hash of the
    // file's last record; in a file without one, the one the chain's
    // journal kept (the file was rotated away); else 64 zeros.
    QByteArray head() const { return chainHead; }
    QString path() const { return recordPath; }

    // What a pipe may hold back before the records count as not written.
    static constexpr qint64 maxWaiting = 4 << 20;

private:
    void keepHead(const QByteArray &head);

    QString recordPath;
    std::unique_ptr<QFile> file;
    bool regular = true;
    QByteArray waiting;
    Sync sync;
    QByteArray chainHead;
};
