#pragma once

#include <QDateTime>
#include <QMap>
#include <QTimer>
#include <QWidget>

class BrokerLink;
class QVBoxLayout;
class StationWindow;

// naviro2station --attach mqtt://HOST:PORT/PREFIX: the stations of a line as
// their broker has them, one block of tiles each, read-only. A station that
// went offline (it stopped, or its will says it died) or has said nothing
// for a while is greyed, with the time it was last heard.
class SupervisorWindow : public QWidget
{
    Q_OBJECT

public:
    // `commands`: the tiles' Stop and Retry and each block's Drain are sent
    // to the station's PREFIX/command (the broker's ACL decides whether it
    // gets them), and its answer is shown.
    SupervisorWindow(BrokerLink &link, const QString &pattern, bool commands = false, QWidget *parent = nullptr);

    // What a station's state topic said (for a test, as the broker would).
    void heard(const QString &topic, const QByteArray &payload);
    StationWindow *block(const QString &prefix) const { return blocks.value(prefix); }
    int blockCount() const { return int(blocks.size()); }
    // Greys every station not heard from for PublishedTable::silentAfterMs,
    // and says of a command unanswered for as long that it was not.
    void lookForSilence(const QDateTime &now = QDateTime::currentDateTimeUtc());

Q_SIGNALS:
    // A command on its way (its topic and payload), as published.
    void commandSent(const QString &topic, const QByteArray &payload);

private:
    void send(const QString &prefix, const QString &command, const QString &slot);

    struct Sent
    {
        QString prefix;
        QString what; // "stop C"
        QDateTime at;
    };
    struct Seen
    {
        QDateTime at;      // last heard online
        bool online = false;
    };

    BrokerLink &link;
    QVBoxLayout *column;
    QMap<QString, StationWindow *> blocks; // by the station's prefix
    QMap<QString, Seen> seen;
    QMap<QString, QStringList> slotNames; // by prefix, in tile order
    QMap<QString, Sent> sent;             // by the command's id, until answered
    bool commands;
    QTimer silence;
};
