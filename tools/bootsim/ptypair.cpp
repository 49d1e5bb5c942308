/*
 * Creates a raw pseudo-terminal and moves bytes through its master end. A successful open() has to
 * come first, since both transfer helpers work on masterFd. That descriptor is non-blocking, so
 * reading can stop once drained, while writing has to wait for room itself.
 */
#include "ptypair.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

PtyPair::~PtyPair()
{
    close();
}

bool PtyPair::open(QString *error)
{
    close();
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    // Without raw mode the terminal would echo bytes written to the master, and readAvailable()
    // would return them as if the slave had sent them.
    termios tio {};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    masterFd = master;
    heldSlaveFd = slave;
    path = QString::fromLocal8Bit(name);
    return true;
}

void PtyPair::close()
{
    if (heldSlaveFd >= 0)
        ::close(heldSlaveFd);
    if (masterFd >= 0)
        ::close(masterFd);
    // Resetting to -1 lets open() and the destructor call this again without closing a reused
    // descriptor number.
    heldSlaveFd = masterFd = -1;
}

bool PtyPair::writeAll(const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(masterFd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                pollfd pfd { masterFd, POLLOUT, 0 };
                ::poll(&pfd, 1, 1000);
                continue;
            }
            return false;
        }
        // A write may be partial: if 6 of 10 bytes go, the next pass sends the remaining 4.
        p += n;
        left -= n;
    }
    return true;
}

QByteArray PtyPair::readAvailable()
{
    QByteArray out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(masterFd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // No pending data, end of file and other errors all end here, so an empty result doesn't
        // distinguish them.
        break;
    }
    return out;
}
