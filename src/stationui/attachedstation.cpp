/*
 * Shows a station of another process by reading its published table on a timer: whatever table is
 * found goes to the window's tiles, and a failed reading leaves only a notice.
 */
#include "attachedstation.h"

#include "station.h"
#include "stationwindow.h"

AttachedStation::AttachedStation(StationWindow &window, const QString &tablePath, QObject *parent)
    : QObject(parent)
    , window(window)
    , path(tablePath)
{
    timer.setInterval(500);
    connect(&timer, &QTimer::timeout, this, &AttachedStation::look);
    timer.start();
    // The first picture need not wait for the timer's first half second.
    look();
}

void AttachedStation::look()
{
    PublishedTable table;
    QString why;
    const PublishedTable::Found found = PublishedTable::read(path, &table, &why);
    if (found == PublishedTable::Found::Live || found == PublishedTable::Found::Silent
        || found == PublishedTable::Found::Gone) {
        window.present(table.summary);
        // A table that has stopped changing is shown as it was, grey, with
        // why and since when.
        window.setStale(found == PublishedTable::Found::Live ? QString() : why);
        return;
    }
    // No table to present: the tiles keep their last content.
    window.setStale(QString());
    window.setNotice(why);
}
