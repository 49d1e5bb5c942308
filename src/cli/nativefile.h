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

// open(2) with `flags` (O_CLOEXEC added), the descriptor handed to `file`,
// which closes it. `mode` is the QIODevice mode matching the flags.
Opened open(QFile &file, const QString &path, int flags, QIODevice::OpenMode mode);

// The path made absolute against the current directory, not resolved.
QString absolute(const QString &path);

} // namespace NativeFile
