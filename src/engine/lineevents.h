#pragma once

#include <QObject>

#include <functional>

// Many lines, one wake-up (Linux): the ports' descriptors in one epoll set,
// whose own descriptor is the only one the thread's event loop watches for
// them. Qt's loop hands every descriptor it watches to the kernel at each
// wake-up, so that each answer would cost work for every line; through the
// set, an answer costs work for its own line only.
class LineEvents : public QObject
{
    Q_OBJECT

public:
    // The calling thread's set, made on first use and gone with the
    // application; null where there is none (no epoll, no application).
    static LineEvents *forThisThread();

    // `readable` is called on this thread whenever `fd` has something to
    // read (or has hung up), until remove(fd). False when it cannot be
    // watched.
    bool add(int fd, std::function<void()> readable);
    void remove(int fd);

    ~LineEvents() override;

private:
    explicit LineEvents(int epollFd);
    void ready();

    int epollFd;
    struct Watched;
    QList<Watched *> watched;
};
