#pragma once

#include <QFile>
#include <QString>

// Files named as the system names them (see NativeName): opened by their
// bytes, never through a conversion that could change the name.
namespace NativeFile {

struct Opened
{
    bool ok = false;
    bool regular = false;
    qint64 size = 0;
    QString error; // the system's reason when !ok
};

enum class Access {
    Read,    // read only; the file must exist
    Append,  // read and append, made if missing; a pipe or device write only
};

// Opens `file` at `path`; `file` closes it.
Opened open(QFile &file, const QString &path, Access access);

// Makes what was written to `file` durable (fsync, FlushFileBuffers).
bool sync(QFile &file, QString *error);

// The path made absolute against the current directory, not resolved.
QString absolute(const QString &path);

// Which file `path` names, as the system knows it (its device and inode;
// its volume and index on Windows), or empty when it does not exist. Two
// names of one file (a hard link, a bind mount, another case on a file
// system that ignores case) give the same.
QString identity(const QString &path);

// Replaces the file at `path` with `content` in one step: a reader sees the
// old file or the new one, never a part. Not synced to the disk. `mode`
// (Unix) is the new file's, whatever the umask, or -1 for the umask's.
bool replace(const QString &path, const QByteArray &content, int mode, QString *error);

// Removes the file at `path`.
bool remove(const QString &path);

// Up to `limit` bytes of the regular file at `path`; false, with the
// system's reason, when it is no regular file or cannot be read.
bool readSmall(const QString &path, qint64 limit, QByteArray *content, QString *error = nullptr);

} // namespace NativeFile
