#include "brokerlink.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#ifdef UPDATER_HAVE_MOSQUITTO
#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#endif

namespace {

QString hhmm(const QDateTime &at)
{
    return at.toLocalTime().toString(QStringLiteral("HH:mm"));
}

} // namespace

// Makes a free-text name usable as one topic level: separators, wildcards and control characters
// each become an underscore, so "Bench 1/A" gives "Bench 1_A" and cannot add a level of its own.
// An empty name becomes "station", because an empty last level would leave the default prefix
// ending in "/", which parse() refuses.
QString BrokerSettings::topicLevel(const QString &name)
{
    QString level = name;
    for (QChar &c : level)
        if (c == QLatin1Char('/') || c == QLatin1Char('+') || c == QLatin1Char('#') || c.unicode() < 0x20)
            c = QLatin1Char('_');
    return level.isEmpty() ? QStringLiteral("station") : level;
}

// Checks the options in order and stops at the first fault, with the message in *error. *settings
// is reset at the start but filled before the last checks, so after a false return it may be half
// set and must not be used.
bool BrokerSettings::parse(const QString &url, const QString &prefix, const QString &credentials, const QString &ca,
                           bool commands, const QString &station, BrokerSettings *settings, QString *error)
{
    *settings = BrokerSettings();
    // No URL means no broker: that is a success with default settings, unless another broker
    // option was given, which would otherwise be ignored without a word.
    if (url.isEmpty()) {
        for (const auto &given : {qMakePair(QStringLiteral("--broker-topic"), prefix),
                                  qMakePair(QStringLiteral("--broker-credentials"), credentials),
                                  qMakePair(QStringLiteral("--broker-ca"), ca)})
            if (!given.second.isEmpty()) {
                *error = QStringLiteral("%1 is for --broker").arg(given.first);
                return false;
            }
        if (commands) {
            *error = QStringLiteral("--broker-commands is for --broker");
            return false;
        }
        return true;
    }
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme();
    if (!parsed.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts")) || parsed.host().isEmpty()) {
        *error = QStringLiteral("--broker needs mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '%1'").arg(url);
        return false;
    }
    if (!parsed.userInfo().isEmpty()) {
        *error = QStringLiteral("--broker: a user and password are read from --broker-credentials FILE, never from the URL");
        return false;
    }
    // A lone "/" after the host is tolerated, since it names nothing; a longer path is refused
    // rather than dropped.
    if (!parsed.path().isEmpty() && parsed.path() != QLatin1String("/")) {
        *error = QStringLiteral("--broker: the station's topics are --broker-topic PREFIX, not the URL's path");
        return false;
    }
    settings->url = url;
    settings->tls = scheme == QLatin1String("mqtts");
    settings->host = parsed.host();
    // The port in the URL wins; without one it is MQTT's registered port for the scheme, 8883 over
    // TLS and 1883 in the clear.
    settings->port = parsed.port(settings->tls ? 8883 : 1883);
    // A given prefix is taken as written and may have several levels, such as "plant/line2". Only
    // the default passes the station's name through topicLevel(): "Bench 1/A" publishes under
    // "naviro2/Bench 1_A".
    settings->prefix = prefix.isEmpty() ? QStringLiteral("naviro2/") + topicLevel(station) : prefix;
    // The length limit is on the UTF-8 form, the one that goes on the wire, so a letter such as
    // "ü" counts as two. Wildcards are refused because MQTT does not allow publishing to a topic
    // that contains them.
    const QByteArray topic = settings->prefix.toUtf8();
    if (settings->prefix.contains(QLatin1Char('+')) || settings->prefix.contains(QLatin1Char('#'))
        || settings->prefix.startsWith(QLatin1Char('/')) || settings->prefix.endsWith(QLatin1Char('/'))
        || topic.contains('\0') || topic.size() > 1000) {
        *error = QStringLiteral("--broker-topic '%1' is not a topic prefix (no + or #, no / at its ends)").arg(settings->prefix);
        return false;
    }
    settings->credentials = credentials;
    settings->ca = ca;
    settings->commands = commands;
    if (!ca.isEmpty() && !settings->tls) {
        *error = QStringLiteral("--broker-ca is for an mqtts:// broker");
        return false;
    }
    return true;
}

// Splits the address into a broker part, which parse() checks, and a topic pattern, which is
// checked here because parse() would refuse its wildcards.
bool BrokerSettings::parseWatch(const QString &url, const QString &credentials, const QString &ca, BrokerSettings *settings,
                                QString *pattern, QString *error)
{
    // Split by hand: to a URL parser "#" begins a fragment, here it is MQTT's
    // wildcard.
    const int authority = url.indexOf(QLatin1String("://"));
    const int slash = authority < 0 ? -1 : url.indexOf(QLatin1Char('/'), authority + 3);
    const QString station = slash < 0 ? url : url.left(slash);
    const QString path = slash < 0 ? QString() : url.mid(slash + 1);
    // "watch" is a placeholder that passes parse()'s prefix check; the real pattern replaces it
    // below. An address without a path gets the message about the form, while a fault found by
    // parse() keeps its own.
    if (path.isEmpty() || !parse(station, QStringLiteral("watch"), credentials, ca, false, QString(), settings, error)) {
        if (error->isEmpty() || path.isEmpty())
            *error = QStringLiteral("--attach needs mqtt://HOST[:PORT]/PREFIX (a station's topics, or all under PREFIX/+ or PREFIX/#), not '%1'").arg(url);
        return false;
    }
    const QStringList levels = path.split(QLatin1Char('/'));
    // MQTT's rules for filters: "a/+/b" and "a/#" pass, "a/b+" fails because a wildcard must fill
    // its level, "a/#/b" because "#" must come last, and "a//b" because empty levels are not
    // accepted here.
    for (int i = 0; i < levels.size(); ++i) {
        const QString &level = levels.at(i);
        const bool wild = level.contains(QLatin1Char('+')) || level.contains(QLatin1Char('#'));
        if (level.isEmpty() || (wild && level != QLatin1String("+") && level != QLatin1String("#"))
            || (level == QLatin1String("#") && i != levels.size() - 1)) {
            *error = QStringLiteral("--attach: '%1' is no topic prefix (+ and # stand alone, # last)").arg(path);
            return false;
        }
    }
    settings->prefix = path;
    settings->watcher = true;
    *pattern = path;
    return true;
}

#ifdef UPDATER_HAVE_MOSQUITTO

// What the network thread reaches: the client, and the link while it is
// there to be told.
struct BrokerLink::Shared
{
    mosquitto *client = nullptr;
    // Guards owner and lastError, which both threads touch. The client pointer is used without it.
    std::mutex lock;
    BrokerLink *owner = nullptr;
    QString lastError; // the library's last error, in its words

    // `f(link)` on the link's thread; dropped once the link stopped
    // listening or is gone.
    template <typename F>
    void post(F f)
    {
        // Held until the call is queued: the destructor needs the same lock to clear owner, so the
        // link cannot be destroyed between reading the pointer and posting to it.
        std::lock_guard<std::mutex> held(lock);
        if (BrokerLink *link = owner)
            QMetaObject::invokeMethod(link, [this, link, f] {
                // Asked again on delivery, as stop() may have cleared owner while the call sat in
                // the queue. The lock is released before f runs, because onDisconnect() takes it
                // itself and std::mutex would deadlock on a second lock by the same thread.
                bool listening = false;
                {
                    std::lock_guard<std::mutex> again(lock);
                    listening = owner == link;
                }
                if (listening)
                    f(link);
            }, Qt::QueuedConnection);
    }
};

namespace {

// Reads "key = value" lines into user and password. Blank lines and lines starting with "#" are
// skipped, anything else unknown is an error, and a repeated key keeps its last value. The user is
// required, the password is not.
bool readCredentials(const QString &path, QByteArray *user, QByteArray *password, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("--broker-credentials: cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
#ifdef Q_OS_UNIX
    // A password others may read is no secret.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
            | QFileDevice::WriteOther;
    // One matching bit is enough to refuse: mode 0640 fails on the group's read bit, 0600 passes.
    if (file.permissions() & others) {
        *error = QStringLiteral("--broker-credentials: %1 may be read by others; make it its owner's alone (chmod 600)").arg(path);
        return false;
    }
#endif
    const QList<QByteArray> lines = file.read(1 << 16).split('\n');
    for (QByteArray line : lines) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // Split at the first "=", so "password = a=b" gives "a=b"; spaces around the value are
        // lost. A line without "=" yields -1 and one starting with it yields 0, and the equals > 0
        // tests below turn both into the format error.
        const int equals = line.indexOf('=');
        const QByteArray key = line.left(equals).trimmed();
        const QByteArray value = line.mid(equals + 1).trimmed();
        if (equals > 0 && key == "user")
            *user = value;
        else if (equals > 0 && key == "password")
            *password = value;
        else {
            *error = QStringLiteral("--broker-credentials: %1 holds \"user = NAME\" and \"password = SECRET\", one per line").arg(path);
            return false;
        }
    }
    if (user->isEmpty()) {
        *error = QStringLiteral("--broker-credentials: %1 names no user").arg(path);
        return false;
    }
    return true;
}

// The library's global set-up must happen once per process, before the first client is made,
// however many links are started.
void initialiseOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

bool BrokerLink::available()
{
    return true;
}

BrokerLink::BrokerLink(const BrokerSettings &settings, QObject *parent)
    : QObject(parent), settings(settings), shared(std::make_shared<Shared>())
{
}

// Clears owner first, so that callbacks still arriving find nobody to tell. After stop() the
// client is already null and nothing is left to end; otherwise the network thread is forced to
// finish rather than waited for. Done callbacks still in flight are not called here.
BrokerLink::~BrokerLink()
{
    {
        std::lock_guard<std::mutex> held(shared->lock);
        shared->owner = nullptr;
    }
    if (shared->client) {
        mosquitto_disconnect(shared->client);
        mosquitto_loop_stop(shared->client, true);
        mosquitto_destroy(shared->client);
    }
}

// Returns false only for what retrying cannot mend: credentials, client, certificates, thread. A
// broker that cannot be reached is not a failure: the network thread keeps trying, and the outcome
// arrives through connectionChanged and say.
bool BrokerLink::start(QString *error)
{
    initialiseOnce();
    QByteArray user, password;
    if (!settings.credentials.isEmpty() && !readCredentials(settings.credentials, &user, &password, error))
        return false;
    // One client per station's topics: a second station started on the same
    // ones takes them over, and the first is told by its disconnection.
    const QByteArray id = settings.watcher
            ? "naviro2-watch-" + QUuid::createUuid().toByteArray(QUuid::Id128).left(16)
            : "naviro2-" + QCryptographicHash::hash(settings.prefix.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    // A watcher's id is random, so that several can follow the same station without displacing one
    // another. "true" asks for a clean session: the broker forgets the subscriptions at each
    // disconnection, which is why onConnect() makes them again.
    mosquitto *client = mosquitto_new(id.constData(), true, shared.get());
    if (!client) {
        *error = QStringLiteral("--broker: cannot make an MQTT client");
        return false;
    }
    shared->client = client;
    {
        std::lock_guard<std::mutex> held(shared->lock);
        shared->owner = this;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Without a user the client connects anonymously; an empty password is left out, not sent as
    // an empty one.
    if (!user.isEmpty())
        mosquitto_username_pw_set(client, user.constData(), password.isEmpty() ? nullptr : password.constData());
    if (settings.tls) {
        const QByteArray ca = QFile::encodeName(settings.ca);
        if (settings.ca.isEmpty())
            mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        const int rc = mosquitto_tls_set(client, settings.ca.isEmpty() ? nullptr : ca.constData(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("--broker-ca %1: %2").arg(settings.ca, QString::fromUtf8(mosquitto_strerror(rc)));
            return false;
        }
    }
    // The will travels in the connection request, so it has to be set before connecting. The
    // broker publishes it, retained, if the station vanishes without a proper disconnection; the
    // empty table makes it say "unexpectedly". A watcher has no state of its own to announce.
    if (!settings.watcher) {
        const QByteArray will = stateJson(QByteArray(), false);
        mosquitto_will_set(client, (settings.prefix + QStringLiteral("/state")).toUtf8().constData(), int(will.size()),
                           will.constData(), 1, true);
    }
    // Pauses between attempts to reconnect grow from 1 s to at most 30 s.
    mosquitto_reconnect_delay_set(client, 1, 30, true);
    // This and the callbacks below run on the network thread and must not touch the link directly.
    // They are all set before the loop starts, so that no early event is missed.
    mosquitto_log_callback_set(client, [](mosquitto *, void *data, int level, const char *text) {
        if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) {
            auto *s = static_cast<Shared *>(data);
            std::lock_guard<std::mutex> held(s->lock);
            s->lastError = QString::fromUtf8(text);
        }
    });
    mosquitto_connect_callback_set(client, [](mosquitto *, void *data, int rc) {
        static_cast<Shared *>(data)->post([rc](BrokerLink *link) { link->onConnect(rc); });
    });
    mosquitto_disconnect_callback_set(client, [](mosquitto *, void *data, int rc) {
        static_cast<Shared *>(data)->post([rc](BrokerLink *link) { link->onDisconnect(rc); });
    });
    mosquitto_publish_callback_set(client, [](mosquitto *, void *data, int mid) {
        static_cast<Shared *>(data)->post([mid](BrokerLink *link) { link->onPublish(mid); });
    });
    mosquitto_message_callback_set(client, [](mosquitto *, void *data, const mosquitto_message *message) {
        // Both are copied, as the library frees the message when the callback returns and the
        // posted call runs later.
        const QByteArray topic(message->topic);
        const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
        static_cast<Shared *>(data)->post([topic, payload](BrokerLink *link) { link->onMessage(topic, payload); });
    });
    since = QDateTime::currentDateTimeUtc();
    // Keep-alive 10 s: a station that hangs is offline for its supervisors
    // within 15 s.
    const int rc = mosquitto_connect_async(client, settings.host.toUtf8().constData(), settings.port, 10);
    // Reported but not returned as an error, since the loop started next goes on trying. Leaving
    // State::Starting here also keeps the five-second check below quiet.
    if (rc != MOSQ_ERR_SUCCESS) {
        state = State::Unreachable;
        reason = rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(errno)) : QString::fromUtf8(mosquitto_strerror(rc));
        emit say(QStringLiteral("broker %1 unreachable (%2); records wait for it").arg(settings.url, reason), true);
    }
    const int loop = mosquitto_loop_start(client);
    if (loop != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("--broker: %1").arg(QString::fromUtf8(mosquitto_strerror(loop)));
        return false;
    }
    // A broker that never answers the first time says nothing by itself.
    QTimer::singleShot(5000, this, [this] {
        if (state != State::Starting)
            return;
        state = State::Unreachable;
        {
            std::lock_guard<std::mutex> held(shared->lock);
            reason = shared->lastError.isEmpty() ? QStringLiteral("no answer") : shared->lastError;
        }
        emit say(QStringLiteral("broker %1 unreachable (%2); records wait for it").arg(settings.url, reason), true);
        emit connectionChanged();
    });
    return true;
}

// Says goodbye with a retained offline state, waits at most about ms for its acknowledgement, then
// ends the client and fails the records still waiting. Events are processed meanwhile, so other
// slots of this thread may run before it returns.
void BrokerLink::stop(int ms)
{
    if (!shared->client)
        return;
    if (state == State::Connected && !settings.watcher) {
        const QByteArray offline = stateJson(lastTable, false);
        int mid = 0;
        mosquitto_publish(shared->client, &mid, (settings.prefix + QStringLiteral("/state")).toUtf8().constData(),
                          int(offline.size()), offline.constData(), 1, true);
        // Its PUBACK, so that the broker has it before the disconnection.
        QElapsedTimer waited;
        waited.start();
        // The entry is only a marker: onPublish() removes it when the PUBACK comes, and
        // failInFlight() does if the connection is lost. Both arrive as queued calls, so without
        // processEvents() the loop would see neither.
        inFlight.insert(mid, [](bool, const QString &) {});
        while (inFlight.contains(mid) && state == State::Connected && waited.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        inFlight.remove(mid);
    }
    {
        // The lock must be free again before the thread is joined below: a callback waiting for it
        // in post() would otherwise keep the network thread from ending.
        std::lock_guard<std::mutex> held(shared->lock);
        shared->owner = nullptr;
    }
    // The disconnection comes first because the unforced loop stop waits for the thread, which
    // ends only once the client was told to disconnect.
    mosquitto_disconnect(shared->client);
    mosquitto_loop_stop(shared->client, false);
    mosquitto_destroy(shared->client);
    // state is not reset here, so this null is what makes later publish calls do nothing.
    shared->client = nullptr;
    failInFlight(QStringLiteral("the station stopped"));
}

// Sends one record with QoS 1 and returns a handle for cancel(). 0 means nothing was taken on: the
// reason is in *why and done is never called. Otherwise done runs on the PUBACK or when the
// connection is lost or stopped, unless the record is cancelled.
quint64 BrokerLink::publishRecord(const QByteArray &line, Courier::Done done, QString *why)
{
    if (state != State::Connected || !shared->client) {
        *why = problem();
        return 0;
    }
    // The newline that ends a record in a file is not part of the message.
    const QByteArray payload = line.endsWith('\n') ? line.chopped(1) : line;
    int mid = 0;
    const int rc = mosquitto_publish(shared->client, &mid, (settings.prefix + QStringLiteral("/record")).toUtf8().constData(),
                                     int(payload.size()), payload.constData(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        *why = QString::fromUtf8(mosquitto_strerror(rc));
        return 0;
    }
    // Entering the id after publishing is not a race: even an immediate PUBACK is queued to this
    // thread and cannot be handled before this method returns.
    inFlight.insert(mid, std::move(done));
    // Callers get a handle of their own because MQTT's message ids have 16 bits and are used
    // again; an old id could cancel a newer record.
    const quint64 handle = nextHandle++;
    handles.insert(handle, mid);
    return handle;
}

// Only forgets the callback; the message itself is not recalled and may still reach the broker. An
// unknown handle maps to id 0, which MQTT does not use, so nothing is removed.
void BrokerLink::cancel(quint64 handle)
{
    inFlight.remove(handles.take(handle));
}

void BrokerLink::subscribe(const QString &pattern)
{
    // Remembered even while offline: onConnect() subscribes to the whole list at every connection.
    patterns.append(pattern);
    if (state == State::Connected && shared->client)
        mosquitto_subscribe(shared->client, nullptr, pattern.toUtf8().constData(), 1);
}

void BrokerLink::publish(const QString &topic, const QByteArray &payload)
{
    if (state == State::Connected && shared->client)
        mosquitto_publish(shared->client, nullptr, topic.toUtf8().constData(), int(payload.size()), payload.constData(), 1, false);
}

void BrokerLink::publishState(const QByteArray &tableJson)
{
    // Kept before the checks, so that a table that changes while the broker is away is published
    // by onConnect().
    lastTable = tableJson;
    if (state != State::Connected || !shared->client || settings.watcher)
        return;
    const QByteArray payload = stateJson(tableJson, true);
    // Retained, so a supervisor that subscribes later gets the current state at once, and this
    // message replaces an offline one left on the topic.
    mosquitto_publish(shared->client, nullptr, (settings.prefix + QStringLiteral("/state")).toUtf8().constData(),
                      int(payload.size()), payload.constData(), 1, true);
}

void BrokerLink::publishEvent(const QString &slot, const QString &text, bool failure)
{
    if (state != State::Connected || !shared->client)
        return;
    QJsonObject event {{QStringLiteral("version"), BrokerSettings::payloadVersion},
                       {QStringLiteral("at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                       {QStringLiteral("text"), text},
                       {QStringLiteral("failure"), failure}};
    if (!slot.isEmpty())
        event.insert(QStringLiteral("slot"), slot);
    const QByteArray payload = QJsonDocument(event).toJson(QJsonDocument::Compact);
    // QoS 0 and not retained: an event is for whoever listens now, and may be lost.
    mosquitto_publish(shared->client, nullptr, (settings.prefix + QStringLiteral("/event")).toUtf8().constData(),
                      int(payload.size()), payload.constData(), 0, false);
}

void BrokerLink::reply(const QString &id, bool accepted, const QString &why)
{
    if (state != State::Connected || !shared->client)
        return;
    QJsonObject answer {{QStringLiteral("version"), BrokerSettings::payloadVersion},
                        {QStringLiteral("id"), id},
                        {QStringLiteral("accepted"), accepted}};
    if (!why.isEmpty())
        answer.insert(QStringLiteral("reason"), why);
    const QByteArray payload = QJsonDocument(answer).toJson(QJsonDocument::Compact);
    mosquitto_publish(shared->client, nullptr, (settings.prefix + QStringLiteral("/reply")).toUtf8().constData(),
                      int(payload.size()), payload.constData(), 1, false);
}

// Runs after every attempt the broker answers, refused or accepted, and so also after each
// reconnection.
void BrokerLink::onConnect(int rc)
{
    if (rc != 0) {
        const QString refused = QString::fromUtf8(mosquitto_connack_string(rc));
        // The library keeps retrying after a refusal; the same answer again is not announced and
        // leaves since at the first one.
        if (state != State::Refused || reason != refused) {
            state = State::Refused;
            since = QDateTime::currentDateTimeUtc();
            reason = refused;
            emit say(QStringLiteral("the broker %1 refused the station: %2").arg(settings.url, reason), true);
            emit connectionChanged();
        }
        return;
    }
    // Read before the state is overwritten: it tells a return after trouble from the first
    // connection, for the message below.
    const bool again = state == State::Unreachable || state == State::Refused;
    // Must be set before publishState(), which sends nothing in any other state.
    state = State::Connected;
    since = QDateTime::currentDateTimeUtc();
    reason.clear();
    if (settings.commands && !settings.watcher)
        mosquitto_subscribe(shared->client, nullptr, (settings.prefix + QStringLiteral("/command")).toUtf8().constData(), 1);
    for (const QString &pattern : qAsConst(patterns))
        mosquitto_subscribe(shared->client, nullptr, pattern.toUtf8().constData(), 1);
    publishState(lastTable);
    emit say(again ? QStringLiteral("the broker %1 is reached again").arg(settings.url)
                   : QStringLiteral("on the broker %1 as %2").arg(settings.url, settings.prefix),
             false);
    emit connectionChanged();
}

void BrokerLink::onDisconnect(int rc)
{
    if (rc == 0)
        return; // asked for
    // Comes before the early return for a refusal, so no record is left waiting for a PUBACK on a
    // lost connection.
    failInFlight(QStringLiteral("the connection to the broker was lost"));
    if (state == State::Refused)
        return; // what it said stays the reason
    // since moves only on entering the state, so problem() names the start of the outage and not
    // its latest failure.
    if (state != State::Unreachable) {
        state = State::Unreachable;
        since = QDateTime::currentDateTimeUtc();
    }
    {
        std::lock_guard<std::mutex> held(shared->lock);
        reason = shared->lastError.isEmpty() ? QString::fromUtf8(mosquitto_strerror(rc)) : shared->lastError;
    }
    emit say(QStringLiteral("the broker %1 is unreachable (%2); records wait for it").arg(settings.url, reason), true);
    emit connectionChanged();
}

void BrokerLink::onPublish(int mid)
{
    // Called for every message that went out, also for states and events, which have no entry:
    // take() then gives an empty callback, as it does for a cancelled record. The entry is gone
    // before done runs, so done may publish again.
    const auto done = inFlight.take(mid);
    for (auto it = handles.begin(); it != handles.end();)
        it = it.value() == mid ? handles.erase(it) : std::next(it);
    if (done)
        done(true, QString());
}

void BrokerLink::onMessage(const QByteArray &topic, const QByteArray &payload)
{
    // Only the station's exact command topic counts as a command, and only where commands were
    // enabled; everything else goes out as an ordinary message.
    if (settings.commands && !settings.watcher && topic == (settings.prefix + QStringLiteral("/command")).toUtf8())
        emit command(payload);
    else
        emit message(QString::fromUtf8(topic), payload);
}

void BrokerLink::failInFlight(const QString &why)
{
    // The table is emptied before the callbacks run: one that publishes again adds to the new
    // table, not to the one being walked.
    const QHash<int, Courier::Done> lost = std::exchange(inFlight, {});
    handles.clear();
    for (const Courier::Done &done : lost)
        if (done)
            done(false, why);
}

#else

struct BrokerLink::Shared
{
};

bool BrokerLink::available()
{
    return false;
}

BrokerLink::BrokerLink(const BrokerSettings &settings, QObject *parent) : QObject(parent), settings(settings) {}
BrokerLink::~BrokerLink() = default;

bool BrokerLink::start(QString *error)
{
    *error = QStringLiteral("--broker: this build has no broker support (it was built without libmosquitto)");
    return false;
}

void BrokerLink::stop(int) {}
void BrokerLink::subscribe(const QString &) {}
void BrokerLink::publish(const QString &, const QByteArray &) {}
quint64 BrokerLink::publishRecord(const QByteArray &, Courier::Done, QString *why)
{
    *why = QStringLiteral("no broker support");
    return 0;
}
void BrokerLink::cancel(quint64) {}
void BrokerLink::publishState(const QByteArray &) {}
void BrokerLink::publishEvent(const QString &, const QString &, bool) {}
void BrokerLink::reply(const QString &, bool, const QString &) {}
void BrokerLink::onConnect(int) {}
void BrokerLink::onDisconnect(int) {}
void BrokerLink::onPublish(int) {}
void BrokerLink::onMessage(const QByteArray &, const QByteArray &) {}
void BrokerLink::failInFlight(const QString &) {}

#endif

// Why nothing can be published now, in words for the operator; empty while connected. Shared by
// both builds, as is stateJson().
QString BrokerLink::problem() const
{
    switch (state) {
    case State::Connected:
        return QString();
    case State::Starting:
        return QStringLiteral("broker not reached yet");
    case State::Unreachable:
        return QStringLiteral("broker unreachable since %1 (%2)").arg(hhmm(since), reason);
    case State::Refused:
        return QStringLiteral("broker refused the station since %1: %2").arg(hhmm(since), reason);
    }
    return QString();
}

QByteArray BrokerLink::stateJson(const QByteArray &tableJson, bool online) const
{
    // An empty or invalid table parses to an empty object, so the will and the first state are
    // still valid JSON. The fields inserted below replace any of the same name in the table.
    QJsonObject object = QJsonDocument::fromJson(tableJson).object();
    object.insert(QStringLiteral("version"), BrokerSettings::payloadVersion);
    object.insert(QStringLiteral("online"), online);
    object.insert(QStringLiteral("prefix"), settings.prefix);
    // Only an offline state says how it ended: "unexpectedly" without a table, as in the will,
    // "stopped" with one.
    if (!online)
        object.insert(QStringLiteral("ended"), tableJson.isEmpty() ? QStringLiteral("unexpectedly") : QStringLiteral("stopped"));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
