#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QPointer>

// A serial line inside one process: two ends, each a QIODevice, where what
// one end writes the other reads. Bytes arrive from the event loop, as they
// would from a driver: a write never runs the reader's code inside it, and
// readyRead comes once for everything that arrived in between. hangUp() ends
// the line for both: the far ends see readChannelFinished().
class LineEnd : public QIODevice
{
    Q_OBJECT

public:
    explicit LineEnd(QObject *parent = nullptr);

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return inbox.size() + QIODevice::bytesAvailable(); }
    void connectTo(LineEnd *far) { peer = far; }
    // The line is gone: nothing more arrives, writes fail.
    void hangUp();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    void receive(const char *data, qint64 size);
    void announce();

    QPointer<LineEnd> peer;
    QByteArray inbox;
    bool announcePosted = false;
    bool dead = false;
};

class LinePair
{
public:
    LinePair();

    // Both ends are open for reading and writing once constructed.
    LineEnd *hostEnd() { return &host; }
    LineEnd *deviceEnd() { return &device; }
    void hangUp();

private:
    LineEnd host;
    LineEnd device;
};
