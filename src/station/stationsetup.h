#pragma once

#include "station.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// A SHA-256 as --expect-sha256 takes it: 64 hexadecimal digits, either case.
bool isSha256(const QString &text);
// "NAME=PATH", a path (its own name), or a port name as --list shows it
// (watched at its device node).
SlotSetting slotSettingOf(const QString &port);
// The ports as given, each once (COM3 and com3 are one on Windows), in the
// order first given.
QStringList uniquePorts(const QStringList &ports);
// The restart window's seconds from its text, or why not (a usage error).
QString parseRestartWindow(const QString &text, double *seconds);
// A hook's time limit in milliseconds from its seconds, or why not.
QString parseHookTimeout(const QString &text, int *ms);
// Each port as a slot, or why not (a usage error).
QString parseSlots(const QStringList &ports, QList<SlotSetting> *settings);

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
    QString imageSignature; // the image's detached signature
    QStringList trustedKeys; // the keys one of which must have signed it
    QString record;
    QString restartWindow; // seconds, as written; empty: the default
    // Who runs the line and what it makes, in every record; empty: unsaid.
    QString operatorName;
    QString lot;
    QString workOrder;
    // The factory's commands before each board and after each record, and
    // how long each may take (seconds, as written); empty: none, the default.
    QString checkIn;
    QString checkOut;
    QString hookTimeout;
    // Where labels are read from (a FIFO, a file that grows), and whether a
    // board without one waits.
    QString scan;
    bool requireScan = false;
    // The factory's broker, as --broker and its company.
    QString broker;
    QString brokerTopic;
    QString brokerCredentials;
    QString brokerCa;
    bool brokerCommands = false;
    double restartWindowSeconds = 5;

    // False with the reason; `unreadable` then says whether the file could
    // not be read at all (else it was read and is not a station file).
    static bool read(const QString &path, StationSetup *setup, QString *error, bool *unreadable = nullptr);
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
    // A file that sets up no slot is refused: it would take every new port.
    static bool splice(const QStringList &arguments, QStringList *spliced, QString *error, bool *unreadable = nullptr);
};
