#pragma once

#include "flashjob.h"

#include <QFile>
#include <QString>

// What a record says about the image every device was sent.
struct ImageFacts
{
    QString source;  // "compiled-in", or the file's absolute path
    QString label;   // the compiled-in image's label (its firmware version); empty for a file
    qint64 size = 0;
    QString sha256;
};

// Who wrote a record.
struct RecordOrigin
{
    QString toolVersion;
    QString station;
};

// One device attempted, as one line of JSON. The port's facts are those of
// the moment its attempt started.
QByteArray recordLine(const FlashOutcome &outcome, const ImageFacts &image, const RecordOrigin &origin);

// Appends records to a file: never truncates it, starts on a fresh line when a
// crash left the last one torn, and syncs each record of a regular file before
// returning so that a power cut loses no record that was reported written. A
// pipe or a terminal gets the lines as they are.
class RecordFile
{
public:
    bool open(const QString &path, QString *error);
    // After a rename (log rotation): the path is opened afresh.
    bool reopen(QString *error);
    bool append(const QByteArray &line, QString *error);
    bool isOpen() const { return file.isOpen(); }
    QString path() const { return recordPath; }

private:
    QString recordPath;
    QFile file;
    bool regular = true;
};
