#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>

#include <mosquitto.h>

// A factory's client of the broker, as a test plays it: subscribes, keeps
// what it hears, publishes. Its own network thread (libmosquitto's).
class MqttClient
{
public:
    // A persistent client keeps its session at the broker while it is away
    // (what it subscribed to waits for it), as a factory's consumer does.
    MqttClient(const QString &id, int port, const QString &user = QString(), const QString &password = QString(),
               bool persistent = false)
    {
        mosquitto_lib_init();
        client = mosquitto_new(id.toUtf8().constData(), !persistent, this);
        if (!user.isEmpty())
            mosquitto_username_pw_set(client, user.toUtf8().constData(), password.toUtf8().constData());
        mosquitto_reconnect_delay_set(client, 1, 2, false);
        mosquitto_connect_callback_set(client, [](mosquitto *m, void *self, int rc) {
            auto *me = static_cast<MqttClient *>(self);
            QMutexLocker held(&me->lock);
            me->connects += rc == 0;
            for (const QString &topic : qAsConst(me->topics))
                mosquitto_subscribe(m, nullptr, topic.toUtf8().constData(), 1);
        });
        mosquitto_message_callback_set(client, [](mosquitto *, void *self, const mosquitto_message *message) {
            auto *me = static_cast<MqttClient *>(self);
            QMutexLocker held(&me->lock);
            me->heard.append({QString::fromUtf8(message->topic),
                              QByteArray(static_cast<const char *>(message->payload), message->payloadlen)});
        });
        mosquitto_connect_async(client, "127.0.0.1", port, 10);
        mosquitto_loop_start(client);
    }
    ~MqttClient()
    {
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, true);
        mosquitto_destroy(client);
    }

    // Kept across reconnections.
    void subscribe(const QString &topic)
    {
        QMutexLocker held(&lock);
        topics.append(topic);
        mosquitto_subscribe(client, nullptr, topic.toUtf8().constData(), 1);
    }
    void publish(const QString &topic, const QByteArray &payload)
    {
        mosquitto_publish(client, nullptr, topic.toUtf8().constData(), int(payload.size()), payload.constData(), 1, false);
    }
    bool connected()
    {
        QMutexLocker held(&lock);
        return connects > 0;
    }
    // What was heard on `topic`, in order.
    QList<QByteArray> on(const QString &topic)
    {
        QMutexLocker held(&lock);
        QList<QByteArray> payloads;
        for (const auto &message : qAsConst(heard))
            if (message.first == topic)
                payloads.append(message.second);
        return payloads;
    }

private:
    mosquitto *client;
    QMutex lock;
    int connects = 0;
    QStringList topics;
    QList<QPair<QString, QByteArray>> heard;
};
