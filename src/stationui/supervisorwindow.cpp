/*
 * Shows the stations heard through a broker, one StationWindow for each topic prefix, and sends
 * operators' commands back the same way. The constructor subscribes and routes messages to
 * heard(), which makes or updates a station's block from a state and matches a reply to its
 * command by id. send() records a command before it is published; the record goes when its reply
 * comes or when lookForSilence(), run every second, gives up on it. The maps of blocks, slot names
 * and last sightings share the prefix as their key.
 */
#include "supervisorwindow.h"

#include "brokerlink.h"
#include "station.h"
#include "stationwindow.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QScrollArea>
#include <QUuid>
#include <QVBoxLayout>

SupervisorWindow::SupervisorWindow(BrokerLink &link, const QString &pattern, bool commands, QWidget *parent)
    : QWidget(parent), link(link), commands(commands)
{
    setWindowTitle(tr("%1 - NAVIRO2 stations").arg(pattern));
    auto *area = new QScrollArea(this);
    area->setWidgetResizable(true);
    auto *content = new QWidget(area);
    column = new QVBoxLayout(content);
    // The stretch takes the spare height below the blocks; heard() inserts them ahead of it.
    column->addStretch(1);
    area->setWidget(content);
    auto *layout = new QVBoxLayout(this);
    const QString shown = commands ? tr("Stations on %1; commands go to them through the broker").arg(pattern)
                                   : tr("Stations on %1, read-only").arg(pattern);
    auto *where = new QLabel(shown, this);
    where->setObjectName(QStringLiteral("where"));
    layout->addWidget(where);
    layout->addWidget(area, 1);
    // One station's topics, or every station's under a wildcard.
    link.subscribe(pattern.endsWith(QLatin1Char('#')) ? pattern : pattern + QStringLiteral("/state"));
    // A pattern ending in # already brings the replies along with the states; a single station's
    // prefix needs its reply topic named, and only where commands are sent.
    if (commands && !pattern.endsWith(QLatin1Char('#')))
        link.subscribe(pattern + QStringLiteral("/reply"));
    connect(&link, &BrokerLink::message, this, &SupervisorWindow::heard);
    connect(&link, &BrokerLink::connectionChanged, this, [this, where, shown] {
        // Inside the constructor the bare name means the parameter, which the lambda does not
        // capture, so the member is named through `this`.
        const QString problem = this->link.problem();
        where->setText(problem.isEmpty() ? shown : problem);
    });
    silence.setInterval(1000);
    connect(&silence, &QTimer::timeout, this, [this] { lookForSilence(); });
    silence.start();
}

void SupervisorWindow::send(const QString &prefix, const QString &command, const QString &slot)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QJsonObject order {{QStringLiteral("command"), command}, {QStringLiteral("id"), id}};
    if (!slot.isEmpty())
        order.insert(QStringLiteral("slot"), slot);
    const QString topic = prefix + QStringLiteral("/command");
    const QByteArray payload = QJsonDocument(order).toJson(QJsonDocument::Compact);
    // Recorded before publishing, so even an immediate reply finds its id. The text kept is the
    // one shown to the operator, such as "stop C", or just "drain" for a command without a slot.
    sent.insert(id, Sent {prefix, slot.isEmpty() ? command : command + QLatin1Char(' ') + slot, QDateTime::currentDateTimeUtc()});
    link.publish(topic, payload);
    emit commandSent(topic, payload);
}

void SupervisorWindow::heard(const QString &topic, const QByteArray &payload)
{
    if (topic.endsWith(QLatin1String("/reply"))) {
        const QJsonObject reply = QJsonDocument::fromJson(payload).object();
        const auto it = sent.find(reply.value(QLatin1String("id")).toString());
        if (it == sent.end())
            return; // another supervisor's
        // An accepted command clears the block's notice, which uncovers the summary's own; a
        // refused one shows its reason there.
        if (StationWindow *window = blocks.value(it->prefix))
            window->setNotice(reply.value(QLatin1String("accepted")).toBool()
                                      ? QString()
                                      : tr("%1 refused: %2").arg(it->what, reply.value(QLatin1String("reason")).toString()));
        sent.erase(it);
        return;
    }
    if (!topic.endsWith(QLatin1String("/state")))
        return;
    // The six characters of "/state" come off: line1/A/state belongs to the block line1/A.
    const QString prefix = topic.chopped(6);
    const QJsonObject state = QJsonDocument::fromJson(payload).object();
    // An empty payload, or one that is not a JSON object, ends up here and changes nothing.
    if (state.isEmpty())
        return;
    StationWindow *window = blocks.value(prefix);
    if (!window) {
        window = new StationWindow(commands, this);
        if (commands) {
            window->setRemote();
            // The name is looked up at the click, not when connecting, because each table received
            // replaces the list of names.
            const auto slotOf = [this, prefix](int index) { return slotNames.value(prefix).value(index); };
            connect(window, &StationWindow::stopRequested, this, [this, prefix, slotOf](int i) { send(prefix, QStringLiteral("stop"), slotOf(i)); });
            connect(window, &StationWindow::retryRequested, this, [this, prefix, slotOf](int i) { send(prefix, QStringLiteral("retry"), slotOf(i)); });
            connect(window, &StationWindow::drainRequested, this, [this, prefix] { send(prefix, QStringLiteral("drain"), QString()); });
            connect(window, &StationWindow::resumeRequested, this, [this, prefix] { send(prefix, QStringLiteral("resume"), QString()); });
        }
        window->setObjectName(prefix);
        window->setMinimumHeight(360);
        // In the order of their prefixes, before the stretch.
        const int at = int(std::distance(blocks.begin(), blocks.lowerBound(prefix)));
        column->insertWidget(at, window);
        blocks.insert(prefix, window);
    }
    PublishedTable table;
    // A state without a table, or with one that cannot be read, leaves the tiles as they were last
    // seen.
    if (state.contains(QLatin1String("head")) && table.fromJson(payload)) {
        window->present(table.summary);
        QStringList names;
        for (const SlotView &view : qAsConst(table.summary.views))
            names.append(view.slot);
        slotNames.insert(prefix, names);
    }
    Seen &last = seen[prefix];
    // A state that lacks "online" counts as offline. The time moves on only for an online state,
    // so it remains the last time the station was heard alive.
    last.online = state.value(QLatin1String("online")).toBool();
    if (last.online) {
        last.at = QDateTime::currentDateTimeUtc();
        window->setStale(QString());
        return;
    }
    const QString when = last.at.isValid() ? last.at.toLocalTime().toString(QStringLiteral("HH:mm:ss")) : tr("before this window");
    window->setStale(state.value(QLatin1String("ended")).toString() == QLatin1String("stopped")
                             ? tr("%1 stopped; last heard at %2").arg(prefix, when)
                             : tr("%1 is offline (it ended without stopping); last heard at %2").arg(prefix, when));
}

void SupervisorWindow::lookForSilence(const QDateTime &now)
{
    for (auto it = sent.begin(); it != sent.end();) {
        // A command exactly as old as the limit still waits. erase() returns the next entry, so
        // the loop advances by itself only when it keeps one.
        if (it->at.msecsTo(now) <= PublishedTable::silentAfterMs) {
            ++it;
            continue;
        }
        if (StationWindow *window = blocks.value(it->prefix))
            window->setNotice(tr("%1: no answer from the station (the broker drops a command this user may not send)").arg(it->what));
        it = sent.erase(it);
    }
    // Stations known to be offline are passed over, as they already say why. A silent one stays
    // marked online and is greyed again at each run until a state arrives. Its block exists, since
    // heard() makes the block before the entry in `seen`.
    for (auto it = seen.begin(); it != seen.end(); ++it)
        if (it->online && it->at.msecsTo(now) > PublishedTable::silentAfterMs)
            blocks.value(it.key())->setStale(tr("%1 has said nothing since %2").arg(it.key(), it->at.toLocalTime().toString(QStringLiteral("HH:mm:ss"))));
}
