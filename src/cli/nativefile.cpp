#include "nativefile.h"

#include "nativename.h"

#include <QByteArray>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace NativeFile {

#ifdef Q_OS_WIN
// Windows names are UTF-16 and reach Qt unchanged.
Opened open(QFile &file, const QString &path, Access access)
{
    Opened result;
    const QFileInfo info(path);
    if (info.isDir()) {
        result.error = QStringLiteral("it is a directory");
        return result;
    }
    result.regular = !info.exists() || info.isFile();
    result.size = info.size();
    QIODevice::OpenMode mode = access == Access::Read ? QIODevice::ReadOnly : QIODevice::ReadWrite | QIODevice::Append;
    if (!result.regular && access == Access::Append)
        mode = QIODevice::WriteOnly;
    file.setFileName(path);
    if (!file.open(mode | QIODevice::Unbuffered)) {
        result.error = file.errorString();
        return result;
    }
    result.ok = true;
    return result;
}

bool sync(QFile &file, QString *error)
{
    const HANDLE handle = HANDLE(_get_osfhandle(file.handle()));
    if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle)) {
        *error = QStringLiteral("cannot flush the file to the disk (error %1)").arg(GetLastError());
        return false;
    }
    return true;
}

QString absolute(const QString &path)
{
    return QFileInfo(path).absoluteFilePath();
}
#else
Opened open(QFile &file, const QString &path, Access access)
{
    Opened result;
    const QByteArray name = NativeName::encode(path);
    // Looked at before it is opened: opening a FIFO waits for its other end,
    // and opening a serial device raises its modem lines, which resets many
    // boards.
    int flags = access == Access::Read ? O_RDONLY | O_NOCTTY | O_NONBLOCK : O_RDWR | O_APPEND | O_CREAT;
    struct stat before {};
    if (::stat(name.constData(), &before) == 0) {
        if (S_ISDIR(before.st_mode)) {
            result.error = QStringLiteral("it is a directory");
            return result;
        }
        if (access == Access::Read && !S_ISREG(before.st_mode)) {
            result.error = QStringLiteral("not a regular file");
            return result;
        }
        // A pipe is only written to, and never waited for: without a reader
        // the open fails at once, and a reader that stops reading leaves the
        // records waiting here rather than stopping the program.
        if (S_ISFIFO(before.st_mode))
            flags = O_WRONLY | O_NONBLOCK;
        else if (!S_ISREG(before.st_mode))
            flags = O_WRONLY | O_NOCTTY;
    }
    int fd = -1;
    do {
        fd = ::open(name.constData(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        result.error = errno == ENXIO && S_ISFIFO(before.st_mode) ? QStringLiteral("no program is reading the pipe")
                                                                   : QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return result;
    }
    if (S_ISDIR(info.st_mode) || (access == Access::Read && !S_ISREG(info.st_mode))) {
        result.error = S_ISDIR(info.st_mode) ? QStringLiteral("it is a directory") : QStringLiteral("not a regular file");
        ::close(fd);
        return result;
    }
    if (access == Access::Read)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    result.regular = S_ISREG(info.st_mode);
    result.size = qint64(info.st_size);
    // Qt seeks to the end for Append, which a pipe refuses; O_APPEND does
    // the appending anyway.
    QIODevice::OpenMode mode = access == Access::Read ? QIODevice::ReadOnly
            : result.regular                          ? QIODevice::ReadWrite | QIODevice::Append
                                                      : QIODevice::WriteOnly;
    if (!file.open(fd, mode | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        result.error = file.errorString();
        ::close(fd);
        return result;
    }
    result.ok = true;
    return result;
}

bool sync(QFile &file, QString *error)
{
    if (::fsync(file.handle()) == 0)
        return true;
    *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

QString absolute(const QString &path)
{
    if (path.startsWith(QLatin1Char('/')))
        return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
        return path;
    return NativeName::decode(QByteArray(cwd)) + QLatin1Char('/') + path;
}
#endif

} // namespace NativeFile
