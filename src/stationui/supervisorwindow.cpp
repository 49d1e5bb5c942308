#include "supervisorwindow.h"

#include "brokerlink.h"
#include "station.h"
#include "stationwindow.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

SupervisorWindow::SupervisorWindow(BrokerLink &link, const QString &pattern, QWidget *parent)
    : QWidget(parent), link(link)
{
    setWindowTitle(tr("%1 - NAVIRO2 stations").arg(pattern));
    auto *area = new QScrollArea(this);
    area->setWidgetResizable(true);
    auto *content = new QWidget(area);
    column = new QVBoxLayout(content);
    column->addStretch(1);
    area->setWidget(content);
    auto *layout = new QVBoxLayout(this);
    auto *where = new QLabel(tr("Stations on %1, read-only").arg(pattern), this);
    where->setObjectName(QStringLiteral("where"));
    layout->addWidget(where);
    layout->addWidget(area, 1);
    // One station's topics, or every station's under a wildcard.
    link.subscribe(pattern.endsWith(QLatin1Char('#')) ? pattern : pattern + QStringLiteral("/state"));
    connect(&link, &BrokerLink::message, this, &SupervisorWindow::heard);
    connect(&link, &BrokerLink::connectionChanged, this, [this, where, pattern] {
        const QString problem = this->link.problem();
        where->setText(problem.isEmpty() ? tr("Stations on %1, read-only").arg(pattern) : problem);
    });
    silence.setInterval(1000);
    connect(&silence, &QTimer::timeout, this, [this] { lookForSilence(); });
    silence.start();
}

void SupervisorWindow::heard(const QString &topic, const QByteArray &payload)
{
    if (!topic.endsWith(QLatin1String("/state")))
        return;
    const QString prefix = topic.chopped(6);
    const QJsonObject state = QJsonDocument::fromJson(payload).object();
    if (state.isEmpty())
        return;
    StationWindow *window = blocks.value(prefix);
    if (!window) {
        window = new StationWindow(false, this);
        window->setObjectName(prefix);
        window->setMinimumHeight(360);
        // In the order of their prefixes, before the stretch.
        const int at = int(std::distance(blocks.begin(), blocks.lowerBound(prefix)));
        column->insertWidget(at, window);
        blocks.insert(prefix, window);
    }
    PublishedTable table;
    if (state.contains(QLatin1String("head")) && table.fromJson(payload))
        window->present(table.summary);
    Seen &last = seen[prefix];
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
    for (auto it = seen.begin(); it != seen.end(); ++it)
        if (it->online && it->at.msecsTo(now) > PublishedTable::silentAfterMs)
            blocks.value(it.key())->setStale(tr("%1 has said nothing since %2").arg(it.key(), it->at.toLocalTime().toString(QStringLiteral("HH:mm:ss"))));
}
