#include "scaninput.h"

#include "nativename.h"

#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {
#ifdef Q_OS_WIN
int readSome(int fd, char *buffer, int size) { return ::_read(fd, buffer, unsigned(size)); }
#else
int readSome(int fd, char *buffer, int size) { return int(::read(fd, buffer, size_t(size))); }
#endif
} // namespace

ScanInput::ScanInput(QObject *parent) : QObject(parent) {}

ScanInput::~ScanInput()
{
    if (ownsFd && fd >= 0) {
#ifdef Q_OS_WIN
        ::_close(fd);
#else
        ::close(fd);
#endif
    }
}

bool ScanInput::open(const QString &given, QString *error)
{
    path = given;
    if (given == QLatin1String("-")) {
        fd = 0;
    } else {
#ifdef Q_OS_WIN
        fd = ::_wopen(reinterpret_cast<const wchar_t *>(given.utf16()), _O_RDONLY | _O_BINARY);
#else
        // Read and write: a FIFO then never reads as ended when its writer
        // goes (the scanner's program restarting), and the open does not
        // wait for a writer.
        struct stat status {};
        const QByteArray name = NativeName::encode(given);
        const bool fifo = ::stat(name.constData(), &status) == 0 && S_ISFIFO(status.st_mode);
        fd = ::open(name.constData(), (fifo ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
#endif
        ownsFd = true;
    }
    if (fd < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(given, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        *error = QStringLiteral("cannot read %1: %2").arg(given, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    regular = (status.st_mode & S_IFMT) == S_IFREG;
    if (regular) {
        // Read from its end; a change of the file wakes the reader.
        if (::lseek(fd, 0, SEEK_END) < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(given, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        watcher = new QFileSystemWatcher(this);
        watcher->addPath(given);
        connect(watcher, &QFileSystemWatcher::fileChanged, this, &ScanInput::readMore);
        // A write on another machine (a network share) or one that Windows
        // reports late is read within a second all the same.
        auto *slowLook = new QTimer(this);
        connect(slowLook, &QTimer::timeout, this, &ScanInput::readMore);
        slowLook->start(1000);
        return true;
    }
#ifdef Q_OS_WIN
    *error = QStringLiteral("%1 is not a file: on Windows the labels are read from a file that grows").arg(given);
    return false;
#else
    if (fd == 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &ScanInput::readMore);
    return true;
#endif
}

void ScanInput::readMore()
{
    if (regular) {
        // A file emptied to begin again is read from its start. The seek
        // also clears the end-of-file mark that Windows' C library keeps
        // on a descriptor, after which it would read nothing more.
        struct stat status {};
        const auto at = ::lseek(fd, 0, SEEK_CUR);
        if (::fstat(fd, &status) == 0 && at > status.st_size) {
            ::lseek(fd, 0, SEEK_SET);
            partial.clear();
        }
    }
    drain();
    if (regular)
        followReplacement();
}

#ifdef Q_OS_UNIX
// The scanner's program may write a new file and rename it over the old
// one (or remove it and start another): the old file's last lines are read,
// then the new file from its start, as a renamed record file is followed.
void ScanInput::followReplacement()
{
    struct stat now {};
    struct stat held {};
    const QByteArray name = NativeName::encode(path);
    if (::stat(name.constData(), &now) != 0 || ::fstat(fd, &held) != 0 || !S_ISREG(now.st_mode))
        return;
    if (now.st_dev == held.st_dev && now.st_ino == held.st_ino)
        return;
    const int next = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (next < 0)
        return;
    if (ownsFd)
        ::close(fd);
    fd = next;
    ownsFd = true;
    partial.clear();
    // A watch on a path that was replaced follows the old file, if any.
    watcher->removePath(path);
    watcher->addPath(path);
    emit followed(QStringLiteral("%1 was replaced by a new file; reading labels from the new one").arg(path));
    drain();
}
#else
// Windows holds a file open for reading against its replacement.
void ScanInput::followReplacement() {}
#endif

void ScanInput::drain()
{
    char buffer[4096];
    for (;;) {
        const int got = readSome(fd, buffer, int(sizeof buffer));
        if (got > 0) {
            take(QByteArray(buffer, got));
            continue;
        }
        if (got == 0) {
            // A file that grows has nothing more yet; standard input or a
            // pipe is over.
            if (!regular)
                end(QStringLiteral("the labels' input %1 ended").arg(path));
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            end(QStringLiteral("cannot read the labels from %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
}

// Why a line's bytes are no label, or empty. A NUL would cut the label
// where the text is read as a C string, a control character could move an
// operator's screen, and bytes that are not UTF-8 would be recorded as
// replacement characters: a label that names no board.
QString ScanInput::notALabel(const QByteArray &line)
{
    if (line.contains('\0'))
        return QStringLiteral("a line with a NUL byte");
    for (const char c : line)
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return QStringLiteral("a line with a control character");
    const QString text = QString::fromUtf8(line);
    if (text.toUtf8() != line)
        return QStringLiteral("a line that is not UTF-8 text");
    if (text.size() > longestLabel)
        return QStringLiteral("a line of %1 characters").arg(text.size());
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return QStringLiteral("a line with a control character");
    return QString();
}

void ScanInput::take(const QByteArray &bytes)
{
    partial += bytes;
    // CR, LF and CR LF each end a label: a scanner on a serial line ends
    // its codes with CR alone, one in keyboard mode with LF or CR LF.
    for (;;) {
        const int cr = partial.indexOf('\r');
        const int lf = partial.indexOf('\n');
        const int end = cr < 0 ? lf : lf < 0 ? cr : qMin(cr, lf);
        if (end < 0)
            break;
        const QByteArray line = partial.left(end).trimmed();
        partial.remove(0, end + 1);
        if (line.isEmpty())
            continue;
        const QString why = notALabel(line);
        if (!why.isEmpty()) {
            emit refused(QStringLiteral("%1 from %2 is no label; not taken").arg(why, path));
            continue;
        }
        emit scanned(QString::fromUtf8(line));
    }
    if (partial.size() > longestLabel * 16) {
        emit refused(QStringLiteral("%1 bytes without an end of line from %2 are no label; not taken").arg(partial.size()).arg(path));
        partial.clear();
    }
}

void ScanInput::end(const QString &why)
{
    if (notifier)
        notifier->setEnabled(false);
    emit ended(why);
}
