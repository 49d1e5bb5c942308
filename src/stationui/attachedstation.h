#pragma once

#include <QObject>
#include <QTimer>

class StationWindow;

// A station that runs in another process (the naviro2flash-station
// service) shown in the same tiles, read-only, from the table it publishes.
class AttachedStation : public QObject
{
    Q_OBJECT

public:
    AttachedStation(StationWindow &window, const QString &tablePath, QObject *parent = nullptr);
    // Reads the table now (the timer does it twice a second).
    void look();

private:
    StationWindow &window;
    QString path;
    QTimer timer;
};
