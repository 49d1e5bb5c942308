#pragma once

#include "slotstate.h"

#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

class Console;
class Flasher;
struct FlashOutcome;

// A slot as given on the command line: "NAME=PATH", a path, or a port name.
struct SlotSetting
{
    QString name;  // what the operator reads
    QString path;  // what the station watches
};

// Plug-and-flash: watches slots (the given paths, or every port that the
// system starts reporting after the start) and updates each device the moment
// it appears, every slot on its own. Each slot is a SlotState; the station
// feeds it what it sees, woken by the system when a watched folder changes
// (inotify), with a slow look now and then in case a change went unnoticed.
class Station : public QObject
{
    Q_OBJECT

public:
#ifdef Q_OS_WIN
    // Windows has no folder of port nodes to watch: its port list is looked
    // at twice a second.
    static constexpr int fallbackLookMs = 500;
#else
    static constexpr int fallbackLookMs = 2000;
#endif

    Station(Flasher &flasher, Console &console, const QList<SlotSetting> &slotSettings, qint64 restartWindowMs,
            QObject *parent = nullptr);

    // False, with the reason, when a slot's folder does not exist.
    bool start(QString *error);
    // Stops watching and stops every update under way; stopped() follows
    // once the last one has ended.
    void stop();
    void setBell(bool on) { ringBell = on; }
    // A line about the whole station, with the time.
    void say(const QString &text) { event(QString(), text); }

    // The folder a slot is watched in: the one its path names.
    static QString watchedFolder(const QString &path);

Q_SIGNALS:
    void stopped();

private:
    struct Slot
    {
        QString name;
        QString path;
        SlotState state;
        QString display;      // the state as the operator reads it
        QElapsedTimer transferClock;
    };

    void look();
    void lookAtSystemPorts();
    void lookAt(int index);
    void startUpdate(int index);
    void onFinished(const QString &path, const FlashOutcome &outcome);
    void onProgress(const QString &port, qint64 acknowledged, qint64 total);
    void onRecordFailed(const QString &error);
    void event(const QString &slotName, const QString &text, bool failure = false);
    void setDisplay(Slot &slot, const QString &text);
    void drawTable();
    void scheduleDeadline();
    int slotAt(const QString &path) const;
    SlotObservation observe(const QString &path) const;

    Flasher &flasher;
    Console &console;
    const bool watchSystem;
    const qint64 restartWindowMs;
    QList<Slot> slotList;
    QSet<QString> portsAtStart;
    QFileSystemWatcher watcher;
    QTimer settleTimer;    // a burst of folder changes is looked at once
    QTimer fallbackTimer;
    QTimer deadlineTimer;  // a restart window closing
    QElapsedTimer clock;
    QElapsedTimer sinceTable;
    QString blockedBy;     // why no new device is taken (records cannot be written)
    bool stopping = false;
    bool ringBell = false;
    bool devicesChanged = false;
};
