#pragma once

#include "delivery.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// Where a station meets the factory's broker (MQTT 3.1.1), and how.
struct BrokerSettings
{
    QString url;          // mqtt://host[:port] or mqtts://host[:port]; empty: no broker
    QString prefix;       // the station's topics: PREFIX/record, /state, /event, /command, /reply
    QString credentials;  // a file: "user = NAME" and "password = SECRET", readable by its owner only
    QString ca;           // mqtts: the certificate authorities to trust (else the system's)
    bool commands = false; // take drain, stop and retry from PREFIX/command
    // A supervisor's view rather than a station: no will, no state of its
    // own; what it subscribes to is its business (BrokerLink::subscribe).
    bool watcher = false;

    // From the options' or the station file's texts; the default prefix is
    // "naviro2/<station>". False, with the reason in the options' words.
    static bool parse(const QString &url, const QString &prefix, const QString &credentials, const QString &ca,
                      bool commands, const QString &station, BrokerSettings *settings, QString *error);
    bool isSet() const { return !url.isEmpty(); }
    // A supervisor's: mqtt://HOST[:PORT]/PREFIX, the prefix one station's
    // or, ending in "+" or "#", every station's under it (`pattern`).
    static bool parseWatch(const QString &url, const QString &credentials, const QString &ca, BrokerSettings *settings,
                           QString *pattern, QString *error);

    // What the URL names, once parsed.
    QString host;
    int port = 0;
    bool tls = false;

    // The station's name as a topic level: '+', '#' and '/' would change
    // what the topic names.
    static QString topicLevel(const QString &name);
    // The documented version of the topics' payloads.
    static constexpr int payloadVersion = 1;
};

// The station's connection to its broker, through libmosquitto (its own
// network thread; what it hears comes back on this object's thread). The
// station's will is its state, retained, with "online": false: the broker
// says so for a station that dies. It reconnects by itself, pausing up to
// 30 s, and says why it is not connected in words.
class BrokerLink : public QObject
{
    Q_OBJECT

public:
    explicit BrokerLink(const BrokerSettings &settings, QObject *parent = nullptr);
    ~BrokerLink() override;

    // Whether this build can reach a broker at all.
    static bool available();

    // Connects (in the background: a broker not there yet is tried again).
    // False only for what no retry mends (a credentials file that cannot
    // be read, a TLS set-up that fails).
    bool start(QString *error);
    // A clean stop: the state retained as offline, then disconnected,
    // within `ms`.
    void stop(int ms);
    // A supervisor's: topics to hear (wildcards allowed), kept across
    // reconnections, and what it publishes.
    void subscribe(const QString &pattern);
    void publish(const QString &topic, const QByteArray &payload);

    // A record, QoS 1: `done` once the broker has it (its PUBACK), or when
    // it cannot have it (not connected, the connection lost before).
    quint64 publishRecord(const QByteArray &line, Courier::Done done, QString *why);
    void cancel(quint64 handle);
    // The station's table, retained (the latest replaces the one before).
    void publishState(const QByteArray &tableJson);
    void publishEvent(const QString &slot, const QString &text, bool failure);
    void reply(const QString &id, bool accepted, const QString &reason);

    bool connected() const { return state == State::Connected; }
    // Empty while connected; else what the table's head says, without the
    // records that wait: "broker unreachable since 14:02 (connection refused)".
    QString problem() const;
    QString prefix() const { return settings.prefix; }

Q_SIGNALS:
    void connectionChanged();
    // A command from PREFIX/command (with commands taken), as it came.
    void command(const QByteArray &payload);
    // Anything else subscribed to.
    void message(const QString &topic, const QByteArray &payload);
    // A line for the station's log.
    void say(const QString &text, bool failure);

private:
    enum class State { Starting, Connected, Unreachable, Refused };
    struct Shared;

    void onConnect(int rc);
    void onDisconnect(int rc);
    void onPublish(int mid);
    void onMessage(const QByteArray &topic, const QByteArray &payload);
    void failInFlight(const QString &why);
    QByteArray stateJson(const QByteArray &tableJson, bool online) const;

    BrokerSettings settings;
    std::shared_ptr<Shared> shared; // what the network thread reaches
    State state = State::Starting;
    QDateTime since;  // of the state
    QString reason;   // why not connected
    QByteArray lastTable;
    QHash<int, Courier::Done> inFlight; // by message id
    quint64 nextHandle = 1;
    QHash<quint64, int> handles; // handle -> message id
    QStringList patterns;        // subscribed to
};

// The broker as the records' courier: each record published, QoS 1, on
// PREFIX/record.
class BrokerCourier : public Courier
{
public:
    explicit BrokerCourier(BrokerLink &link) : link(link) {}
    QString name() const override { return QStringLiteral("broker"); }
    quint64 send(const QByteArray &line, const QString &, int, const QString &, Output, Done done, QString *why) override
    {
        return link.publishRecord(line, std::move(done), why);
    }
    void cancel(quint64 handle) override { link.cancel(handle); }

private:
    BrokerLink &link;
};
