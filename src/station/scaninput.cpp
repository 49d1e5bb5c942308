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

void ScanInput::take(const QByteArray &bytes)
{
    partial += bytes;
    int newline;
    while ((newline = partial.indexOf('\n')) >= 0) {
        QByteArray line = partial.left(newline);
        partial.remove(0, newline + 1);
        QString label = QString::fromUtf8(line).trimmed();
        if (label.isEmpty())
            continue;
        bool printable = true;
        for (const QChar c : label)
            printable = printable && c.category() != QChar::Other_Control && c.category() != QChar::Other_Format;
        if (label.size() > longestLabel || !printable) {
            emit refused(QStringLiteral("a line of %1 characters from %2 is no label; not taken").arg(label.size()).arg(path));
            continue;
        }
        emit scanned(label);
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
