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

} // namespace NativeFile
