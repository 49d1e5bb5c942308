#pragma once

#include "station.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// A station's set-up as engineering writes it, once, for the window and for
// the service alike: its name, its slots, the image and the record file.
// One "key = value" per line; the keys are naviro2flash's long options (a
// slot is "slot = NAME=PATH"), "#" begins a comment. Read as arguments,
// never through a shell: a value is one argument whatever it holds.
//
//   # line 3, fixture B
//   station = line 3
//   image = /srv/firmware/A00.01.41.velk
//   expect-sha256 = 3f5c…
//   record = /var/lib/naviro2flash/records.jsonl
//   slot = A=/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0
//   slot = B=/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0
struct StationSetup
{
    QString station;
    QList<SlotSetting> slotSettings;
    QString image;      // empty: the compiled-in one
    QString imageLabel;
    QStringList approvedSha256;
    QString record;
    QString restartWindow; // seconds, as written; empty: the default

    static bool read(const QString &path, StationSetup *setup, QString *error);
    static bool parse(const QByteArray &text, StationSetup *setup, QString *error);
    QByteArray toText() const;
    // Written whole or not at all (a file beside it, renamed over it).
    bool save(const QString &path, QString *error) const;
    // As naviro2flash's options.
    QStringList arguments() const;

    // `arguments` (the program's name first) with each "--config FILE" (or
    // "--config=FILE") replaced by the file's set-up, put before the
    // command line's own options so that those are read last. False, with
    // the reason, when a file cannot be read or holds something else.
    static bool splice(const QStringList &arguments, QStringList *spliced, QString *error);
};
