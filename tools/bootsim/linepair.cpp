/*
 * Passes bytes between the two ends of an in-process line, each end writing straight into the
 * other's inbox. Arrivals and hang-ups are announced through queued calls, so a reader's slots run
 * from the event loop and not inside the far end's write. Once an end is dead, its reads and
 * writes fail and incoming bytes are dropped.
 */
#include "linepair.h"

#include <cstring>

LineEnd::LineEnd(QObject *parent)
    : QIODevice(parent)
{
}

qint64 LineEnd::readData(char *data, qint64 maxSize)
{
    const qint64 n = qMin<qint64>(maxSize, inbox.size());
    if (n <= 0)
        return dead ? -1 : 0;
    std::memcpy(data, inbox.constData(), size_t(n));
    inbox.remove(0, int(n));
    return n;
}

qint64 LineEnd::writeData(const char *data, qint64 size)
{
    if (dead || !peer)
        return -1;
    peer->receive(data, size);
    return size;
}

void LineEnd::receive(const char *data, qint64 size)
{
    if (dead)
        return;
    inbox.append(data, int(size));
    if (announcePosted)
        return;
    // Set until announce() runs, so three writes in one turn of the loop post one call.
    announcePosted = true;
    QMetaObject::invokeMethod(this, &LineEnd::announce, Qt::QueuedConnection);
}

void LineEnd::announce()
{
    announcePosted = false;
    if (!inbox.isEmpty() && isOpen())
        emit readyRead();
}

void LineEnd::hangUp()
{
    if (dead)
        return;
    dead = true;
    inbox.clear();
    // Told from the event loop: a hang-up planted as an answer runs inside
    // the far end's own write.
    QMetaObject::invokeMethod(this, [this] {
        if (isOpen())
            emit readChannelFinished();
    }, Qt::QueuedConnection);
}

LinePair::LinePair()
{
    host.connectTo(&device);
    device.connectTo(&host);
    host.open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    device.open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

void LinePair::hangUp()
{
    host.hangUp();
    device.hangUp();
}
