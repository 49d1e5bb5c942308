/*
 * Opens, flushes, identifies, replaces and removes files by path, with one set of functions for
 * Windows and another for Unix. On Unix, names are encoded by NativeName and reach the system
 * calls as bytes; open() then hands its descriptor to the caller's QFile, and readSmall() builds
 * on open(). Windows works mainly through QFile, with system calls where Qt offers no equivalent.
 * Nothing is kept between calls.
 */
#include "nativefile.h"

#include "nativename.h"

#include <QByteArray>
#include <QDir>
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
    // A missing file counts as regular, because opening it for append creates one.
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

QString identity(const QString &path)
{
    // Zero access asks for no reading or writing, only for the file's attributes;
    // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too.
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return QString();
    BY_HANDLE_FILE_INFORMATION info {};
    const bool known = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    if (!known)
        return QString();
    return QStringLiteral("%1:%2:%3").arg(info.dwVolumeSerialNumber).arg(info.nFileIndexHigh).arg(info.nFileIndexLow);
}

bool replace(const QString &path, const QByteArray &content, int mode, QString *error)
{
    Q_UNUSED(mode)
    const QString temporary = path + QStringLiteral(".new");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = file.errorString();
        return false;
    }
    // This QFile is buffered, so a full disk may show only at flush(), not at write().
    const bool written = file.write(content) == content.size() && file.flush();
    // Closed before the move, since Windows refuses to rename a file that is still held open
    // without delete sharing.
    file.close();
    if (!written
        || !MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(temporary).utf16()),
                        reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                        MOVEFILE_REPLACE_EXISTING)) {
        *error = written ? QStringLiteral("cannot replace the file (error %1)").arg(GetLastError()) : file.errorString();
        QFile::remove(temporary);
        return false;
    }
    return true;
}

bool remove(const QString &path)
{
    return QFile::remove(path);
}

bool readSmall(const QString &path, qint64 limit, QByteArray *content, QString *error)
{
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QFileInfo(path).isFile() ? file.errorString() : QStringLiteral("not a regular file");
        return false;
    }
    *content = file.read(limit);
    return true;
}
#else
// Checks the path twice, by name before opening and by descriptor after, and only then gives the
// descriptor to `file`.
Opened open(QFile &file, const QString &path, Access access)
{
    Opened result;
    const QByteArray name = NativeName::encode(path);
    // Looked at before it is opened: opening a FIFO waits for its other end,
    // and opening a serial device raises its modem lines, which resets many
    // boards.
    int flags = access == Access::Read ? O_RDONLY | O_NOCTTY | O_NONBLOCK : O_RDWR | O_APPEND | O_CREAT;
    // Zeroed, so that for a path that does not exist the S_ISFIFO test after a failed open is
    // simply false.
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
        // O_CLOEXEC keeps the descriptor out of programs started later; 0666 matters only when
        // O_CREAT makes the file, and the umask narrows it.
        fd = ::open(name.constData(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        result.error = errno == ENXIO && S_ISFIFO(before.st_mode) ? QStringLiteral("no program is reading the pipe")
                                                                   : QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    struct stat info {};
    // The path may have come to name something else between stat and open, so the type and size
    // reported are those of the descriptor actually held.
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
    // O_NONBLOCK was there only to keep the open from hanging. A pipe opened for writing keeps it,
    // and RecordFile::flush depends on that to get EAGAIN instead of blocking.
    if (access == Access::Read)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    result.regular = S_ISREG(info.st_mode);
    result.size = qint64(info.st_size);
    // Qt seeks to the end for Append, which a pipe refuses; O_APPEND does
    // the appending anyway.
    QIODevice::OpenMode mode = access == Access::Read ? QIODevice::ReadOnly
            : result.regular                          ? QIODevice::ReadWrite | QIODevice::Append
                                                      : QIODevice::WriteOnly;
    // AutoCloseHandle passes the descriptor to `file` only on success; until then each error path
    // has to close it here.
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
    // Without a readable current directory the relative path comes back as it was. Otherwise it is
    // only prefixed: "./a" in /tmp becomes "/tmp/./a".
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
        return path;
    return NativeName::decode(QByteArray(cwd)) + QLatin1Char('/') + path;
}
QString identity(const QString &path)
{
    struct stat info {};
    // stat follows symbolic links, so a link and its target give the same identity, for example
    // "2049:131" for inode 131 on device 2049.
    if (::stat(NativeName::encode(path).constData(), &info) != 0)
        return QString();
    return QStringLiteral("%1:%2").arg(qulonglong(info.st_dev)).arg(qulonglong(info.st_ino));
}

bool replace(const QString &path, const QByteArray &content, int mode, QString *error)
{
    // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
    // fills in the X's in place, so `temporary` then holds the real name for rename and unlink.
    QByteArray temporary = NativeName::encode(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    qint64 done = 0;
    while (done < content.size()) {
        // A write may take less than offered: if 60 of 100 bytes go, `done` is 60 and the next
        // round offers the remaining 40.
        const ssize_t n = ::write(fd, content.constData() + done, size_t(content.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    // Saved now, since fchmod and close may overwrite errno before the message is made.
    const int writeErrno = done == content.size() ? 0 : errno;
    // fchmod ignores the umask: 0644 stays 0644 even under umask 077.
    const bool moded = mode < 0 || ::fchmod(fd, mode_t(mode)) == 0;
    ::close(fd);
    // rename comes last and only after a complete write, so any failure leaves the old file at
    // `path` untouched and just the temporary one to remove.
    if (writeErrno != 0 || !moded || ::rename(temporary.constData(), NativeName::encode(path).constData()) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(writeErrno != 0 ? writeErrno : errno));
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

bool remove(const QString &path)
{
    // unlink removes the name itself: a symbolic link goes, and its target stays.
    return ::unlink(NativeName::encode(path).constData()) == 0;
}

bool readSmall(const QString &path, qint64 limit, QByteArray *content, QString *error)
{
    QFile file;
    // Going through open() means a pipe or device is refused rather than waited on. A file longer
    // than `limit` is no error: with a limit of 10, a 50-byte file yields its first 10 bytes and
    // true.
    const Opened opened = open(file, path, Access::Read);
    if (!opened.ok) {
        if (error)
            *error = opened.error;
        return false;
    }
    *content = file.read(limit);
    return true;
}
#endif

} // namespace NativeFile
