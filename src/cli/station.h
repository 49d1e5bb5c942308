#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTimer>

class Flasher;

// Plug-and-flash: watches slots (the given paths, or every port the system
// starts reporting after the start) and updates each device the moment it
// appears, one engine per slot. A slot then waits for its device to go away.
// A device that was updated and comes back into the same slot within
// rejoinWindowMs, with the same identity, is the same device restarting: it
// is neither flashed again nor recorded.
class Station : public QObject
{
    Q_OBJECT

public:
    static constexpr int rejoinWindowMs = 5000;
    static constexpr int pollIntervalMs = 200;

    Station(Flasher &flasher, const QStringList &slotPaths, QObject *parent = nullptr);

    void start();
    // Stops watching and stops every update under way; stopped() follows
    // once the last one has ended.
    void stop();

Q_SIGNALS:
    void stopped();

private:
    struct Slot
    {
        explicit Slot(const QString &path) : path(path) {}

        QString path;
        bool busy = false;      // an update runs
        bool occupied = false;  // its device was seen and handled
        QString identity;       // of the last device handled
        QString location;       // where the path led when it was handled
        bool lastUpdated = false;
        QElapsedTimer goneFor;
    };

    void poll();
    bool isPresent(const Slot &slot) const;
    void startUpdate(int index);

    Flasher &flasher;
    const bool watchSystem;
    QList<Slot> slotList;
    QSet<QString> presentAtStart;
    QSet<QString> systemPorts;
    QTimer pollTimer;
    bool stopping = false;
};
