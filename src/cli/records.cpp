/*
 * Turns one flash attempt into a line of JSON and appends it durably to a file. The port is
 * described from the system's list of serial ports, recordLine() joins those facts with the
 * outcome and the image, and RecordFile, once opened, writes the line and syncs it before
 * reporting success.
 */
#include "records.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSerialPortInfo>

#include <unistd.h>

namespace {

QByteArray jsonValue(const QJsonValue &value)
{
    // A one-element array is the shortest way to Qt's JSON escaping for a
    // single value; the brackets are cut off again.
    const QByteArray array = QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact);
    // For 1.5 the array is "[1.5]", 5 bytes; the 3 from index 1 are the value.
    return array.mid(1, array.size() - 2);
}

} // namespace

PortFacts describePort(const QString &port)
{
    PortFacts facts;
    if (port.isEmpty())
        return facts;
    const QFileInfo file(port);
    const QString canonical = file.canonicalFilePath();
    // The canonical path follows links, so a port given by a link still matches its device in the
    // list. It is empty when no such file exists, and Qt's location for the name is used.
    facts.location = !canonical.isEmpty() ? canonical : QSerialPortInfo(port).systemLocation();
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        // Either match is enough. A port not in the list keeps its location, with serial number
        // and USB id empty.
        if (info.systemLocation() != facts.location && info.portName() != port)
            continue;
        facts.serialNumber = info.serialNumber();
        facts.usbId = usbIdOf(info);
        break;
    }
    return facts;
}

QString usbIdOf(const QSerialPortInfo &info)
{
    if (!info.hasVendorIdentifier() || !info.hasProductIdentifier())
        return QString();
    // Padded to four hex digits each: 0x1a and 0xbc give "001a:00bc".
    return QStringLiteral("%1:%2")
            .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
            .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
}

QByteArray recordLine(const FlashOutcome &outcome, const PortFacts &port, const ImageFacts &image)
{
    // Written by hand rather than through QJsonObject, which would sort the
    // keys: a person reading the file sees them in a sensible order.
    const QList<QPair<const char *, QJsonValue>> fields {
        {"started", outcome.started.toUTC().toString(Qt::ISODateWithMs)},
        {"port", outcome.port},
        {"location", port.location},
        {"serial_number", port.serialNumber},
        {"usb_id", port.usbId},
        {"image", image.label},
        {"image_size", double(image.size)},
        {"image_sha256", image.sha256},
        {"result", flashResultName(outcome.result)},
        {"message", outcome.message},
        {"seconds", qRound(outcome.seconds * 1000.0) / 1000.0},
    };
    QByteArray line = "{";
    for (int i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += ',';
        line += '"';
        // Keys go out unescaped, so they must stay plain text without quotes or backslashes;
        // values are escaped by jsonValue().
        line += fields.at(i).first;
        line += "\":";
        line += jsonValue(fields.at(i).second);
    }
    line += "}\n";
    return line;
}

bool RecordFile::open(const QString &path, QString *error)
{
    file.setFileName(path);
    // Readable too, because append() looks at the last byte.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered)) {
        *error = file.errorString();
        return false;
    }
    return true;
}

bool RecordFile::append(const QByteArray &line, QString *error)
{
    QByteArray out;
    // A record torn by a crash must not swallow this one.
    const qint64 size = file.size();
    // The seek affects just the read: in append mode the write still lands at the end. An empty
    // file needs no newline.
    if (size > 0 && file.seek(size - 1)) {
        char last = '\n';
        if (file.getChar(&last) && last != '\n')
            out += '\n';
    }
    out += line;
    // The order matters: fsync() can make durable only what has already been handed to the system.
    if (file.write(out) != out.size() || !file.flush() || ::fsync(file.handle()) != 0) {
        *error = file.errorString();
        return false;
    }
    return true;
}
