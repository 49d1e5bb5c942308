#include "nativefile.h"

#include "nativename.h"

#include <QByteArray>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NativeFile {

Opened open(QFile &file, const QString &path, int flags, QIODevice::OpenMode mode)
{
    Opened result;
    const QByteArray name = NativeName::encode(path);
    int fd = -1;
    do {
        fd = ::open(name.constData(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return result;
    }
    if (S_ISDIR(info.st_mode)) {
        result.error = QStringLiteral("it is a directory");
        ::close(fd);
        return result;
    }
    result.regular = S_ISREG(info.st_mode);
    result.size = qint64(info.st_size);
    // Qt seeks to the end for Append, which a pipe refuses; O_APPEND does
    // the appending anyway.
    if (!result.regular)
        mode &= ~QIODevice::Append;
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        result.error = file.errorString();
        ::close(fd);
        return result;
    }
    result.ok = true;
    return result;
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

} // namespace NativeFile
