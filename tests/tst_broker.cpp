// A station on the factory's broker: its records arrive, each by its id,
// through an outage and a broker restart; its state is retained and its
// will says when it dies; commands are taken from those the broker lets
// command, and answered; wrong credentials and a TLS failure are said in
// words. Every broker here is the test's own mosquitto on 127.0.0.1.

#include "brokerlink.h"
#include "flashprocess.h"
#include "mosquittobroker.h"
#include "mqttclient.h"
#include "stationrig.h"

#include <QJsonArray>
#include <QtTest>

#include <csignal>

namespace {

constexpr int networkMs = 30000;

BrokerSettings brokerAt(const QString &url, const QString &prefix, const QString &credentials = QString(),
                        const QString &ca = QString(), bool commands = false)
{
    BrokerSettings settings;
    QString error;
    if (!BrokerSettings::parse(url, prefix, credentials, ca, commands, QStringLiteral("line 3"), &settings, &error))
        qWarning("%s", qPrintable(error));
    return settings;
}

bool writeCredentials(const QString &path, const QString &user, const QString &password, QFile::Permissions mode)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QStringLiteral("user = %1\npassword = %2\n").arg(user, password).toUtf8()) > 0
            && file.setPermissions(mode);
}

// Boards flashed one after the other in slot A, their records written.
bool flash(StationRig &rig, int first, int count)
{
    for (int i = first; i < first + count; ++i)
        if (!rig.flashOneInSlotA(i))
            return false;
    return true;
}

QStringList idsOf(const QList<QByteArray> &payloads)
{
    QStringList ids;
    for (const QByteArray &payload : payloads)
        ids.append(QJsonDocument::fromJson(payload).object().value(QLatin1String("record_id")).toString());
    return ids;
}

QStringList idsOf(const QList<QJsonObject> &records)
{
    QStringList ids;
    for (const QJsonObject &record : records)
        ids.append(record.value(QLatin1String("record_id")).toString());
    return ids;
}

QJsonObject lastJson(const QList<QByteArray> &payloads)
{
    return payloads.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(payloads.last()).object();
}

} // namespace

class TestBroker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void settings_data();
    void settings();
    void recordsThroughAnOutage();
    void willAndCleanStop();
    void commandsAsTheAclAllows();
    void refusedInWords_data();
    void refusedInWords();
};

void TestBroker::initTestCase()
{
    if (MosquittoBroker::program().isEmpty())
        QSKIP("mosquitto is not installed (scripts/test installs it)");
}

void TestBroker::settings_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("said"); // empty: taken
    QTest::addColumn<QString>("topics");
    QTest::newRow("mqtt, the default prefix") << "mqtt://broker.plant:1884" << "" << "" << "naviro2/line 3";
    QTest::newRow("mqtts, its default port") << "mqtts://broker.plant" << "plant/4/fixture-b" << "" << "plant/4/fixture-b";
    QTest::newRow("another scheme") << "tcp://broker:1883" << "" << "needs mqtt://HOST[:PORT]" << "";
    QTest::newRow("a password in the URL") << "mqtt://anna:secret@broker" << "" << "never from the URL" << "";
    QTest::newRow("a topic in the URL") << "mqtt://broker/naviro2" << "" << "not the URL's path" << "";
    QTest::newRow("a wildcard in the prefix") << "mqtt://broker" << "plant/+" << "is not a topic prefix" << "";
}

// What --broker takes, and the topics it makes: a station's name is one
// topic level whatever it holds.
void TestBroker::settings()
{
    QFETCH(QString, url);
    QFETCH(QString, prefix);
    QFETCH(QString, said);
    QFETCH(QString, topics);
    BrokerSettings settings;
    QString error;
    const bool ok = BrokerSettings::parse(url, prefix, QString(), QString(), false, QStringLiteral("line 3"), &settings, &error);
    QCOMPARE(ok, said.isEmpty());
    if (!ok) {
        QVERIFY2(error.contains(said), qPrintable(error));
        return;
    }
    QCOMPARE(settings.prefix, topics);
    QCOMPARE(settings.port, url.startsWith(QLatin1String("mqtts")) ? 8883 : 1884);
    QCOMPARE(BrokerSettings::topicLevel(QStringLiteral("a/b+#c")), QStringLiteral("a_b__c"));
}

// Records written while the broker is away wait in the journal and arrive
// once it is back (restarted, empty), each of them, in order; the table
// says how long it has been away and how many wait.
void TestBroker::recordsThroughAnOutage()
{
    MosquittoBroker broker;
    QVERIFY(broker.make());
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    // The factory's consumer: a persistent session, so that what the station
    // publishes while the consumer reconnects after the restart waits for it.
    MqttClient factory(QStringLiteral("factory"), broker.port, QString(), QString(), true);
    factory.subscribe(QStringLiteral("plant/line3/record"));
    QVERIFY(QTest::qWaitFor([&] { return factory.connected(); }, networkMs));
    StationRig rig(StationRig::settingsOf({QStringLiteral("A")}), QString(), nullptr, StationRig::defaultImageBytes,
                   brokerAt(broker.url(), QStringLiteral("plant/line3")));
    QVERIFY(rig.start());
    QVERIFY(flash(rig, 1, 1));
    QVERIFY2(QTest::qWaitFor([&] { return factory.on(QStringLiteral("plant/line3/record")).size() == 1; }, networkMs),
             qPrintable(broker.log()));

    broker.stop();
    QVERIFY(QTest::qWaitFor([&] { return rig.table().contains(QLatin1String("roker unreachable since")); }, networkMs));
    QVERIFY(flash(rig, 2, 2));
    QVERIFY2(QTest::qWaitFor([&] { return rig.table().contains(QLatin1String("2 record(s) waiting")); }, networkMs),
             qPrintable(rig.table()));

    QVERIFY2(broker.start(), qPrintable(broker.log()));
    const QStringList written = idsOf(rig.recorded());
    QCOMPARE(written.size(), 3);
    QVERIFY2(QTest::qWaitFor([&] {
        const QStringList heard = idsOf(factory.on(QStringLiteral("plant/line3/record")));
        return QSet<QString>(heard.begin(), heard.end()).size() == 3;
    }, networkMs),
             qPrintable(idsOf(factory.on(QStringLiteral("plant/line3/record"))).join(QLatin1Char(' '))));
    QStringList heard = idsOf(factory.on(QStringLiteral("plant/line3/record")));
    heard.removeDuplicates(); // at least once: a record may come twice, never out of order
    QCOMPARE(heard, written);
    QVERIFY(QTest::qWaitFor([&] { return !rig.table().contains(QLatin1String("unreachable")); }, networkMs));
}

// The station in its own process: its state retained with "online": true;
// killed, the broker says "online": false for it (its will); stopped by a
// signal, it says so itself.
void TestBroker::willAndCleanStop()
{
    MosquittoBroker broker;
    QVERIFY(broker.make());
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    QTemporaryDir folder;
    MqttClient supervisor(QStringLiteral("supervisor"), broker.port);
    supervisor.subscribe(QStringLiteral("plant/line3/state"));
    QVERIFY(QTest::qWaitFor([&] { return supervisor.connected(); }, networkMs));
    const QStringList arguments {QStringLiteral("--watch"), QStringLiteral("--port"), QStringLiteral("A=") + folder.filePath(QStringLiteral("slot")),
                                 QStringLiteral("--record"), folder.filePath(QStringLiteral("records.jsonl")),
                                 QStringLiteral("--state"), folder.filePath(QStringLiteral("table.json")),
                                 QStringLiteral("--broker"), broker.url(), QStringLiteral("--broker-topic"), QStringLiteral("plant/line3")};
    for (const int signalNumber : {SIGKILL, SIGTERM}) {
        FlashProcess station;
        station.start(arguments);
        QVERIFY(station.process.waitForStarted());
        const int heardBefore = int(supervisor.on(QStringLiteral("plant/line3/state")).size());
        QVERIFY2(QTest::qWaitFor([&] {
            const QList<QByteArray> states = supervisor.on(QStringLiteral("plant/line3/state"));
            return states.size() > heardBefore && lastJson(states).value(QLatin1String("online")).toBool();
        }, networkMs), qPrintable(broker.log()));
        QVERIFY(!lastJson(supervisor.on(QStringLiteral("plant/line3/state"))).value(QLatin1String("head")).toArray().isEmpty());
        ::kill(pid_t(station.process.processId()), signalNumber);
        QVERIFY(station.finish(networkMs));
        QVERIFY2(QTest::qWaitFor([&] {
            const QJsonObject state = lastJson(supervisor.on(QStringLiteral("plant/line3/state")));
            return state.contains(QLatin1String("online")) && !state.value(QLatin1String("online")).toBool();
        }, networkMs), qPrintable(broker.log()));
        QCOMPARE(lastJson(supervisor.on(QStringLiteral("plant/line3/state"))).value(QLatin1String("ended")).toString(),
                 signalNumber == SIGKILL ? QStringLiteral("unexpectedly") : QStringLiteral("stopped"));
    }
    // Retained: a supervisor that comes later reads it at once.
    MqttClient later(QStringLiteral("later"), broker.port);
    later.subscribe(QStringLiteral("plant/line3/state"));
    QVERIFY(QTest::qWaitFor([&] { return !later.on(QStringLiteral("plant/line3/state")).isEmpty(); }, networkMs));
    QCOMPARE(lastJson(later.on(QStringLiteral("plant/line3/state"))).value(QLatin1String("online")).toBool(), false);
}

// Only a supervisor commands: the broker's ACL drops what a viewer
// publishes on the command topic, and the station answers each command it
// gets on its reply topic, accepted or with why not.
void TestBroker::commandsAsTheAclAllows()
{
    MosquittoBroker broker;
    QVERIFY(broker.make({{QStringLiteral("station"), QStringLiteral("st-pw"),
                          {QStringLiteral("topic readwrite plant/line3/#")}},
                         {QStringLiteral("supervisor"), QStringLiteral("sv-pw"),
                          {QStringLiteral("topic read plant/#"), QStringLiteral("topic write plant/+/command")}},
                         {QStringLiteral("viewer"), QStringLiteral("vw-pw"), {QStringLiteral("topic read plant/#")}}}));
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    QTemporaryDir folder;
    const QString credentials = folder.filePath(QStringLiteral("station.credentials"));
    QVERIFY(writeCredentials(credentials, QStringLiteral("station"), QStringLiteral("st-pw"), QFile::ReadOwner | QFile::WriteOwner));
    MqttClient supervisor(QStringLiteral("supervisor"), broker.port, QStringLiteral("supervisor"), QStringLiteral("sv-pw"));
    MqttClient viewer(QStringLiteral("viewer"), broker.port, QStringLiteral("viewer"), QStringLiteral("vw-pw"));
    supervisor.subscribe(QStringLiteral("plant/line3/reply"));
    QVERIFY(QTest::qWaitFor([&] { return supervisor.connected() && viewer.connected(); }, networkMs));
    StationRig rig(StationRig::settingsOf({QStringLiteral("A")}), QString(), nullptr, StationRig::defaultImageBytes,
                   brokerAt(broker.url(), QStringLiteral("plant/line3"), credentials, QString(), true));
    QVERIFY(rig.start());
    QVERIFY2(QTest::qWaitFor([&] { return !rig.table().contains(QLatin1String("roker")); }, networkMs), qPrintable(rig.table()));

    viewer.publish(QStringLiteral("plant/line3/command"), R"({"command": "drain", "id": "v1"})");
    supervisor.publish(QStringLiteral("plant/line3/command"), R"({"command": "stop", "slot": "Z", "id": "s1"})");
    supervisor.publish(QStringLiteral("plant/line3/command"), R"({"command": "drain", "id": "s2"})");
    QVERIFY2(QTest::qWaitFor([&] { return supervisor.on(QStringLiteral("plant/line3/reply")).size() == 2; }, networkMs),
             qPrintable(broker.log()));
    const QList<QByteArray> replies = supervisor.on(QStringLiteral("plant/line3/reply"));
    const QJsonObject refused = QJsonDocument::fromJson(replies.at(0)).object();
    QCOMPARE(refused.value(QLatin1String("id")).toString(), QStringLiteral("s1"));
    QCOMPARE(refused.value(QLatin1String("accepted")).toBool(), false);
    QCOMPARE(refused.value(QLatin1String("reason")).toString(), QStringLiteral("no slot 'Z'"));
    const QJsonObject accepted = QJsonDocument::fromJson(replies.at(1)).object();
    QCOMPARE(accepted.value(QLatin1String("id")).toString(), QStringLiteral("s2"));
    QCOMPARE(accepted.value(QLatin1String("accepted")).toBool(), true);
    QVERIFY(rig.station->summary().draining);
    // The viewer's came first and was never answered: the broker dropped it.
    QCOMPARE(replies.size(), 2);
}

void TestBroker::refusedInWords_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("said");
    QTest::newRow("a wrong password") << "password" << "refused the station since";
    QTest::newRow("a CA that did not sign the broker's certificate") << "ca" << "unreachable since";
    QTest::newRow("credentials others may read") << "mode" << "may be read by others";
}

// What keeps a station off its broker is said, in the table and its lines:
// the broker's own reason for a refusal, the TLS failure; and a secret in a
// file others may read is not taken at all.
void TestBroker::refusedInWords()
{
    QFETCH(QString, how);
    QFETCH(QString, said);
    MosquittoBroker broker;
    QVERIFY(broker.make({{QStringLiteral("station"), QStringLiteral("st-pw"), {QStringLiteral("topic readwrite plant/#")}}}, true));
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    QTemporaryDir folder;
    const QString credentials = folder.filePath(QStringLiteral("station.credentials"));
    QVERIFY(writeCredentials(credentials, QStringLiteral("station"), how == QLatin1String("password") ? QStringLiteral("wrong") : QStringLiteral("st-pw"),
                             how == QLatin1String("mode") ? QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther
                                                          : QFile::ReadOwner | QFile::WriteOwner));
    // Another authority: the test's own, made here.
    QString ca = broker.path("ca.pem");
    if (how == QLatin1String("ca")) {
        ca = folder.filePath(QStringLiteral("other-ca.pem"));
        QVERIFY(QProcess::execute(QStringLiteral("openssl"), {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                                               "-nodes", "-days", "2", "-subj", "/CN=another CA", "-keyout",
                                                               folder.filePath(QStringLiteral("other-ca.key")), "-out", ca})
                == 0);
    }
    const BrokerSettings settings = brokerAt(broker.tlsUrl(), QStringLiteral("plant/line3"), credentials, ca);
    if (how == QLatin1String("mode")) {
        BrokerLink link(settings);
        QString error;
        QVERIFY(!link.start(&error));
        QVERIFY2(error.contains(said), qPrintable(error));
        return;
    }
    SaidLines lines;
    StationRig rig(StationRig::settingsOf({QStringLiteral("A")}), QString(), &lines, StationRig::defaultImageBytes, settings);
    QVERIFY(rig.start());
    QVERIFY2(QTest::qWaitFor([&] { return rig.table().contains(said); }, networkMs), qPrintable(rig.table()));
    const QString all = lines.all.join(QLatin1Char('\n'));
    if (how == QLatin1String("password"))
        QVERIFY2(all.contains(QLatin1String("not authorised")) || all.contains(QLatin1String("bad user name or password")), qPrintable(all));
    else
        QVERIFY2(all.contains(QLatin1String("certificate verify failed")) || all.contains(QLatin1String("TLS")), qPrintable(all));
}

QTEST_GUILESS_MAIN(TestBroker)
#include "tst_broker.moc"
