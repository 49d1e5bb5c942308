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
    SupervisorWindow(BrokerLink &link, const QString &pattern, QWidget *parent = nullptr);

    // What a station's state topic said (for a test, as the broker would).
    void heard(const QString &topic, const QByteArray &payload);
    StationWindow *block(const QString &prefix) const { return blocks.value(prefix); }
    int blockCount() const { return int(blocks.size()); }
    // Greys every station not heard from for PublishedTable::silentAfterMs.
    void lookForSilence(const QDateTime &now = QDateTime::currentDateTimeUtc());

private:
    struct Seen
    {
        QDateTime at;      // last heard online
        bool online = false;
    };

    BrokerLink &link;
    QVBoxLayout *column;
    QMap<QString, StationWindow *> blocks; // by the station's prefix
    QMap<QString, Seen> seen;
    QTimer silence;
};
