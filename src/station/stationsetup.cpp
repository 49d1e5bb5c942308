/*
 * Reads a station file of "key = value" lines, checks it and turns it into command-line options.
 * splice() drives this: for each --config it calls read(), which loads the bytes and hands them to
 * parse(), and then puts the options from arguments() ahead of the caller's own. toText() and
 * save() go the other way, from settings to a file. The small functions at the top check single
 * values and return a message, empty when all is well. A new setting has to be added to the key
 * list, parse(), toText() and arguments() alike, or it is refused, misplaced or lost on one of
 * these ways.
 */
#include "stationsetup.h"

#include "nativefile.h"
#include "portfacts.h"

#include <QFile>
#include <QSet>
#include <cmath>

namespace {
// What a set-up may say, by the option it stands for.
const QStringList settingKeys {QStringLiteral("station"), QStringLiteral("slot"), QStringLiteral("image"),
                               QStringLiteral("image-label"), QStringLiteral("expect-sha256"),
                               QStringLiteral("image-signature"), QStringLiteral("trusted-key"),
                               QStringLiteral("record"), QStringLiteral("restart-window"), QStringLiteral("operator"),
                               QStringLiteral("lot"), QStringLiteral("work-order"),
                               QStringLiteral("check-in"), QStringLiteral("check-out"), QStringLiteral("hook-timeout"),
                               QStringLiteral("scan"), QStringLiteral("require-scan"), QStringLiteral("broker"),
                               QStringLiteral("broker-topic"), QStringLiteral("broker-credentials"),
                               QStringLiteral("broker-ca"), QStringLiteral("broker-commands")};
// 1048576 bytes. read() shifts it back by 20 for its message, so it should stay a whole number of
// MiB.
constexpr qint64 maxSetupSize = 1 << 20;
} // namespace

// Looks at the form alone: 64 characters stand for 32 bytes. Letters may be in either case;
// parse() lowers them before it keeps the value.
bool isSha256(const QString &text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text)
        if (!c.isDigit() && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
            return false;
    return true;
}

// Sets `*ms` just on success: "2.5" gives 2500, while "0.05" gives a message and leaves it alone.
// The upper limit comes to 3600000 ms, well within an int.
QString parseHookTimeout(const QString &text, int *ms)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 0.1 || seconds > 3600)
        return QStringLiteral("--hook-timeout needs seconds from 0.1 to 3600, not '%1'").arg(text);
    *ms = int(seconds * 1000);
    return QString();
}

// Splits NAME=PATH at the first equals sign: "left=/dev/ttyACM0" becomes the name "left" and the
// path "/dev/ttyACM0". Anything else is a bare port, which serves as its own name.
SlotSetting slotSettingOf(const QString &port)
{
    const int equals = port.indexOf(QLatin1Char('='));
    // A slash before the equals sign means that the sign belongs to a path, as in
    // "/dev/serial/a=b", which stays whole. With nothing before the sign there is no name, and the
    // text is taken as a port too.
    if (equals > 0 && !port.left(equals).contains(QLatin1Char('/')))
        return {port.left(equals), port.mid(equals + 1)};
    // The node the name stands for, whether or not a device is there now.
    return {port, PortLookup::nodePath(port)};
}

// Keeps the first spelling of each port and the order they came in. Ports are compared by their
// normal name, but returned as they were given.
QStringList uniquePorts(const QStringList &ports)
{
    QStringList unique;
    QStringList names;
    for (const QString &port : ports) {
        const QString name = PortLookup::normalName(port);
        if (names.contains(name))
            continue;
        names.append(name);
        unique.append(port);
    }
    return unique;
}

// Works like parseHookTimeout(), but keeps fractions of a second and accepts 0. `*seconds` is left
// alone when the text is refused.
QString parseRestartWindow(const QString &text, double *seconds)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 0 || value > 3600)
        return QStringLiteral("--restart-window needs seconds from 0 to 3600, not '%1'").arg(text);
    *seconds = value;
    return QString();
}

// Stops at the first bad slot; `settings` then holds the ones before it, so a caller should use
// the list just when the message is empty.
QString parseSlots(const QStringList &ports, QList<SlotSetting> *settings)
{
    settings->clear();
    for (const QString &port : ports) {
        const SlotSetting slot = slotSettingOf(port);
        // "left=" ends up here: it has a name, but an empty path.
        if (slot.name.isEmpty() || slot.path.isEmpty())
            return QStringLiteral("--port %1: a slot is NAME=PATH, a path or a port name").arg(port);
        // Names are compared exactly, so "Left" and "left" are two slots. qAsConst() keeps the
        // loop from detaching, and so copying, a shared list.
        for (const SlotSetting &other : qAsConst(*settings))
            if (other.name == slot.name)
                return QStringLiteral("two slots are called %1").arg(slot.name);
        settings->append(slot);
    }
    return QString();
}

// `unreadable` tells a file that could not be read from one that was read and refused: both return
// false, but just the first sets it. It may be null; `error` may not.
bool StationSetup::read(const QString &path, StationSetup *setup, QString *error, bool *unreadable)
{
    // Cleared first, so that a value from an earlier call cannot pass for this one's.
    if (unreadable)
        *unreadable = false;
    QByteArray text;
    // One byte more than the limit tells a file over it from one at it.
    if (!NativeFile::readSmall(path, maxSetupSize + 1, &text, error)) {
        *error = QStringLiteral("cannot read the station file %1: %2").arg(path, *error);
        if (unreadable)
            *unreadable = true;
        return false;
    }
    if (text.size() > maxSetupSize) {
        *error = QStringLiteral("the station file %1 is larger than %2 MiB: no station file is; not read")
                         .arg(path)
                         .arg(maxSetupSize >> 20);
        return false;
    }
    if (!parse(text, setup, error)) {
        *error = QStringLiteral("the station file %1: %2").arg(path, *error);
        return false;
    }
    return true;
}

// Checks the whole text for damage before it takes any setting, then goes line by line and stops
// at the first error. `*setup` is reset at the start and filled on the way, so after a failure it
// holds neither the old settings nor a complete set of new ones.
bool StationSetup::parse(const QByteArray &text, StationSetup *setup, QString *error)
{
    *setup = StationSetup();
    // Slots are gathered here and checked together after the loop, since their names must differ
    // from one another.
    QStringList ports;
    QStringList approved;
    // Read byte for byte: a NUL would end the text where it is read as a C
    // string (dropping every setting after it), bytes that are not UTF-8
    // would name another file, and a last line without its end of line is
    // what a power cut during a save leaves.
    const QList<QByteArray> rawLines = text.split('\n');
    QStringList lines;
    for (int i = 0; i < rawLines.size(); ++i) {
        const QByteArray &raw = rawLines.at(i);
        if (raw.contains('\0')) {
            *error = QStringLiteral("line %1: a NUL byte; the file is damaged").arg(i + 1);
            return false;
        }
        const QString line = QString::fromUtf8(raw);
        // fromUtf8() puts a replacement character where bytes are invalid, and that encodes to
        // other bytes than were read, so the way back shows the damage.
        if (line.toUtf8() != raw) {
            *error = QStringLiteral("line %1: bytes that are not UTF-8 text").arg(i + 1);
            return false;
        }
        lines.append(line);
    }
    // Text that ends properly leaves an empty last piece after the split. In "a = 1\nb = 2" the
    // last piece is the cut line itself, so the count, 2, is its number. An empty file passes
    // here; splice() refuses it for having no slots.
    if (!text.isEmpty() && !text.endsWith('\n')) {
        *error = QStringLiteral("line %1: the file ends inside this line (cut off while it was written?); "
                                "a station file ends with an end of line")
                         .arg(rawLines.size());
        return false;
    }
    QSet<QString> given;
    for (int i = 0; i < lines.size(); ++i) {
        // Trimming also takes off the carriage return of a Windows line end.
        const QString line = lines.at(i).trimmed();
        // A # starts a comment just at the beginning of a line; further on it is part of the
        // value.
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // The first equals sign divides the line, so "slot = left=/dev/ttyACM0" gives the key
        // "slot" and the value "left=/dev/ttyACM0".
        const int equals = line.indexOf(QLatin1Char('='));
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        // Without an equals sign, left(-1) returns the whole line, so a bare "scan" would look
        // like a known key; the test for a negative position refuses it.
        if (equals < 0 || !settingKeys.contains(key)) {
            *error = QStringLiteral("line %1: \"%2\" is not a setting (%3 = value)")
                             .arg(i + 1)
                             .arg(line, settingKeys.join(QStringLiteral(", ")));
            return false;
        }
        // An empty value is refused rather than taken as unset; toText() leaves unset settings out
        // for the same reason.
        if (value.isEmpty()) {
            *error = QStringLiteral("line %1: %2 has no value").arg(i + 1).arg(key);
            return false;
        }
        // Slots and approved images may be several, each once; every other
        // setting once.
        const bool several = key == QLatin1String("slot") || key == QLatin1String("expect-sha256")
                || key == QLatin1String("trusted-key");
        // For a single setting the key alone is remembered, so a second "lot" is refused whatever
        // its value. For the others the value counts too: two different slots pass, and a digest
        // repeated in capitals is still found.
        const QString once = several ? key + QLatin1Char('=') + value.toLower() : key;
        if (given.contains(once)) {
            *error = several ? QStringLiteral("line %1: %2 %3 is given twice").arg(i + 1).arg(key, value)
                             : QStringLiteral("line %1: %2 is given twice").arg(i + 1).arg(key);
            return false;
        }
        given.insert(once);
        if (key == QLatin1String("slot")) {
            ports.append(value);
        } else if (key == QLatin1String("require-scan")) {
            // Exactly these two words, in lower case: "Yes" or "true" is refused, not read as no.
            if (value != QLatin1String("yes") && value != QLatin1String("no")) {
                *error = QStringLiteral("line %1: require-scan is yes or no").arg(i + 1);
                return false;
            }
            setup->requireScan = value == QLatin1String("yes");
        } else if (key == QLatin1String("broker-commands")) {
            if (value != QLatin1String("yes") && value != QLatin1String("no")) {
                *error = QStringLiteral("line %1: broker-commands is yes or no").arg(i + 1);
                return false;
            }
            setup->brokerCommands = value == QLatin1String("yes");
        } else if (key == QLatin1String("expect-sha256")) {
            if (!isSha256(value)) {
                *error = QStringLiteral("line %1: expect-sha256 needs 64 hexadecimal digits").arg(i + 1);
                return false;
            }
            // One case for all, whichever the file used.
            setup->approvedSha256.append(value.toLower());
        } else if (key == QLatin1String("trusted-key")) {
            setup->trustedKeys.append(value);
        } else {
            // restart-window has no test of its own but is what remains at the end. A key added to
            // the list without a branch in this function would therefore land in restartWindow.
            QString *field = key == QLatin1String("station")         ? &setup->station
                             : key == QLatin1String("image")         ? &setup->image
                             : key == QLatin1String("image-label")   ? &setup->imageLabel
                             : key == QLatin1String("image-signature") ? &setup->imageSignature
                             : key == QLatin1String("record")        ? &setup->record
                             : key == QLatin1String("operator")      ? &setup->operatorName
                             : key == QLatin1String("lot")           ? &setup->lot
                             : key == QLatin1String("work-order")    ? &setup->workOrder
                             : key == QLatin1String("check-in")      ? &setup->checkIn
                             : key == QLatin1String("check-out")     ? &setup->checkOut
                             : key == QLatin1String("hook-timeout")  ? &setup->hookTimeout
                             : key == QLatin1String("scan")          ? &setup->scan
                             : key == QLatin1String("broker")        ? &setup->broker
                             : key == QLatin1String("broker-topic")  ? &setup->brokerTopic
                             : key == QLatin1String("broker-credentials") ? &setup->brokerCredentials
                             : key == QLatin1String("broker-ca")     ? &setup->brokerCa
                                                                     : &setup->restartWindow;
            // A repeated key was refused further up, so this catches two different keys that lead
            // to the same field.
            if (!field->isEmpty()) {
                *error = QStringLiteral("line %1: %2 is given twice").arg(i + 1).arg(key);
                return false;
            }
            *field = value;
        }
    }
    // A port repeated in another spelling is dropped before the slots are checked, so it does not
    // become a second slot.
    QString why = parseSlots(uniquePorts(ports), &setup->slotSettings);
    // Without the setting, restartWindowSeconds keeps the value a new StationSetup has.
    if (why.isEmpty() && !setup->restartWindow.isEmpty())
        why = parseRestartWindow(setup->restartWindow, &setup->restartWindowSeconds);
    // The helpers word their messages for the command line; here the options are renamed to the
    // keys that stand in the file.
    if (!why.isEmpty()) {
        *error = why.replace(QLatin1String("--port"), QLatin1String("slot")).replace(QLatin1String("--restart-window"), QLatin1String("restart-window"));
        return false;
    }
    return true;
}

// Writes what parse() reads, with every line closed by the line end it insists on. Settings come
// in a fixed order, and comments from a file read earlier are not kept, as a StationSetup does not
// hold them.
QByteArray StationSetup::toText() const
{
    QString text = QStringLiteral("# naviro2 station set-up: naviro2station and naviro2flash --watch --config read it\n");
    const auto add = [&text](const char *key, const QString &value) {
        if (!value.isEmpty())
            text += QLatin1String(key) + QStringLiteral(" = ") + value + QLatin1Char('\n');
    };
    add("station", station);
    add("image", image);
    add("image-label", imageLabel);
    for (const QString &sha : approvedSha256)
        add("expect-sha256", sha);
    add("image-signature", imageSignature);
    for (const QString &key : trustedKeys)
        add("trusted-key", key);
    add("record", record);
    add("restart-window", restartWindow);
    add("operator", operatorName);
    add("lot", lot);
    add("work-order", workOrder);
    add("check-in", checkIn);
    add("check-out", checkOut);
    add("hook-timeout", hookTimeout);
    add("scan", scan);
    // Written just when on: no line means no.
    if (requireScan)
        add("require-scan", QStringLiteral("yes"));
    add("broker", broker);
    add("broker-topic", brokerTopic);
    add("broker-credentials", brokerCredentials);
    add("broker-ca", brokerCa);
    if (brokerCommands)
        add("broker-commands", QStringLiteral("yes"));
    // A slot named after its own path needs the path alone. One named "ttyACM0" at "/dev/ttyACM0"
    // is written as "ttyACM0=/dev/ttyACM0", which reads back as the same pair.
    for (const SlotSetting &slot : slotSettings)
        add("slot", slot.name == slot.path ? slot.path : slot.name + QLatin1Char('=') + slot.path);
    return text.toUtf8();
}

// Mode 0644 lets the owner write the file and everyone read it. The text is not run through
// parse() first, so success means that it was written, not that it would be accepted.
bool StationSetup::save(const QString &path, QString *error) const
{
    return NativeFile::replace(path, toText(), 0644, error);
}

// The same settings as toText(), as options. Option and value are separate items, so a value with
// spaces needs no quoting.
QStringList StationSetup::arguments() const
{
    QStringList list;
    const auto add = [&list](const char *option, const QString &value) {
        if (!value.isEmpty())
            list << QLatin1String(option) << value;
    };
    add("--station", station);
    add("--image", image);
    add("--image-label", imageLabel);
    for (const QString &sha : approvedSha256)
        add("--expect-sha256", sha);
    add("--image-signature", imageSignature);
    for (const QString &key : trustedKeys)
        add("--trusted-key", key);
    add("--record", record);
    add("--restart-window", restartWindow);
    add("--operator", operatorName);
    add("--lot", lot);
    add("--work-order", workOrder);
    add("--check-in", checkIn);
    add("--check-out", checkOut);
    add("--hook-timeout", hookTimeout);
    add("--scan", scan);
    // A switch without a value: a "yes" after it would be an argument of its own.
    if (requireScan)
        list << QStringLiteral("--require-scan");
    add("--broker", broker);
    add("--broker-topic", brokerTopic);
    add("--broker-credentials", brokerCredentials);
    add("--broker-ca", brokerCa);
    if (brokerCommands)
        list << QStringLiteral("--broker-commands");
    // The file's "slot" is "--port" on the command line; the value has the same form in both.
    for (const SlotSetting &slot : slotSettings)
        add("--port", slot.name == slot.path ? slot.path : slot.name + QLatin1Char('=') + slot.path);
    return list;
}

// Replaces each --config with the options its file stands for. With "lot = 5" and a slot in file
// f, "prog --lot 7 --config f" becomes "prog --lot 5 --port ... --lot 7": the file's options come
// first, wherever --config stood. `*spliced` is set just on success.
bool StationSetup::splice(const QStringList &arguments, QStringList *spliced, QString *error, bool *unreadable)
{
    if (unreadable)
        *unreadable = false;
    // Options from several files add up here in the order the files are named; `rest` takes the
    // program name and everything that is not --config.
    QStringList fromFiles;
    QStringList rest;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // The first item is the program's name and is copied unread. From a bare "--" on,
        // everything is copied as it stands, so a --config behind it is not looked at.
        if (i == 0 || argument == QLatin1String("--")) {
            rest += i == 0 ? QStringList {argument} : arguments.mid(i);
            if (i != 0)
                break;
            continue;
        }
        QString path;
        if (argument == QLatin1String("--config")) {
            if (i + 1 >= arguments.size()) {
                *error = QStringLiteral("--config needs a file");
                return false;
            }
            // Steps over the file name as well, so that the loop does not take it for an argument.
            path = arguments.at(++i);
        } else if (argument.startsWith(QLatin1String("--config="))) {
            path = argument.mid(int(qstrlen("--config=")));
        } else {
            rest.append(argument);
            continue;
        }
        StationSetup setup;
        // read() has already put the file's path into the message and set `unreadable`.
        if (!read(path, &setup, error, unreadable))
            return false;
        // Without slots a station takes every new port: a file that lost
        // its slots (emptied, cut off) must not mean that.
        if (setup.slotSettings.isEmpty()) {
            *error = QStringLiteral("the station file %1 sets up no slot (slot = NAME=PATH); not started").arg(path);
            return false;
        }
        fromFiles += setup.arguments();
    }
    *spliced = rest.mid(0, 1) + fromFiles + rest.mid(1);
    return true;
}
