/*
 * Lets many file descriptors of a thread share one epoll set, which a single QSocketNotifier
 * watches for Qt's event loop. forThisThread creates the thread's set on first use, add ties a
 * callback to a descriptor, and ready runs the callbacks of those that have input. Off Linux there
 * is no set, and forThisThread returns null.
 */
#include "lineevents.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>
#endif

// epoll keeps the bare address of an entry, so each is allocated by itself and must not move while
// registered.
struct LineEvents::Watched
{
    int fd;
    std::function<void()> readable;
};

LineEvents *LineEvents::forThisThread()
{
#ifdef Q_OS_LINUX
    // The QPointer turns null when the set is destroyed, so a later call builds a new one instead
    // of returning a dangling pointer.
    static thread_local QPointer<LineEvents> set;
    if (set)
        return set;
    if (!QCoreApplication::instance())
        return nullptr;
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        return nullptr;
    set = new LineEvents(fd);
    // Gone with the application (the main thread's), or with its thread.
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        set->setParent(QCoreApplication::instance());
    else
        QObject::connect(QThread::currentThread(), &QThread::finished, set.data(), &QObject::deleteLater);
    return set;
#else
    return nullptr;
#endif
}

LineEvents::LineEvents(int epollFd) : epollFd(epollFd)
{
    auto *notifier = new QSocketNotifier(epollFd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &LineEvents::ready);
}

LineEvents::~LineEvents()
{
    // The entries belong to the set; the descriptors in them stay the callers' to close.
    qDeleteAll(watched);
#ifdef Q_OS_LINUX
    ::close(epollFd);
#endif
}

bool LineEvents::add(int fd, std::function<void()> readable)
{
#ifdef Q_OS_LINUX
    auto *entry = new Watched {fd, std::move(readable)};
    epoll_event want {};
    want.events = EPOLLIN;
    want.data.ptr = entry;
    // epoll refuses a descriptor it already has, so adding the same one twice returns false and
    // the first callback stays.
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &want) != 0) {
        delete entry;
        return false;
    }
    watched.append(entry);
    return true;
#else
    Q_UNUSED(fd)
    Q_UNUSED(readable)
    return false;
#endif
}

void LineEvents::remove(int fd)
{
#ifdef Q_OS_LINUX
    epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    for (int i = 0; i < watched.size(); ++i)
        if (watched.at(i)->fd == fd) {
            // An event for it may still be in the batch being handled: the
            // entry is forgotten now and freed once the batch is over.
            watched.at(i)->readable = nullptr;
            Watched *gone = watched.takeAt(i);
            QMetaObject::invokeMethod(this, [gone] { delete gone; }, Qt::QueuedConnection);
            return;
        }
#else
    Q_UNUSED(fd)
#endif
}

// Every line that is ready now, in one wake-up.
void LineEvents::ready()
{
#ifdef Q_OS_LINUX
    // With 70 lines ready, 64 are handled now; the other six keep the epoll descriptor readable,
    // so the notifier fires again.
    epoll_event events[64];
    int count = 0;
    do {
        // A timeout of 0 never blocks the event loop.
        count = epoll_wait(epollFd, events, 64, 0);
    } while (count < 0 && errno == EINTR);
    for (int i = 0; i < count; ++i) {
        auto *entry = static_cast<Watched *>(events[i].data.ptr);
        if (entry->readable)
            entry->readable();
    }
#endif
}
