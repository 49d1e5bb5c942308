#pragma once

#include <QByteArray>
#include <QString>

// One pseudo-terminal in raw mode. The master stays with its owner; the slave
// path is what a serial port object opens. The owner also keeps one slave
// descriptor open, so the master never sees a hang-up while the port under
// test is closed between attempts.
class PtyPair
{
public:
    PtyPair() = default;
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool open(QString *error = nullptr);
    void close();
    bool isOpen() const { return masterFd >= 0; }

    int master() const { return masterFd; }
    QString slavePath() const { return path; }

    // Blocking helpers for tests that play the device by hand.
    bool writeAll(const QByteArray &bytes);
    QByteArray readAvailable();

private:
    int masterFd = -1;
    int heldSlaveFd = -1;
    QString path;
};
