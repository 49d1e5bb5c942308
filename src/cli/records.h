#pragma once

#include "flashjob.h"

#include <QFile>
#include <QString>

class QSerialPortInfo;

// What a record says about the image every device was sent.
struct ImageFacts
{
    QString label;   // "compiled-in" or the file's path
    qint64 size = 0;
    QString sha256;
};

// Who a port is, as far as the system can tell.
struct PortFacts
{
    QString location;     // the device path, symbolic links resolved
    QString serialNumber;
    QString usbId;        // "vvvv:pppp", or empty
};

PortFacts describePort(const QString &port);

// "vvvv:pppp" of a USB serial port, or empty.
QString usbIdOf(const QSerialPortInfo &info);

// One device attempted, as one line of JSON.
QByteArray recordLine(const FlashOutcome &outcome, const PortFacts &port, const ImageFacts &image);

// Appends records to a file: never truncates it, starts on a fresh line when a
// crash left the last one torn, and syncs each record before returning so
// that a power cut loses no record that was reported written.
class RecordFile
{
public:
    bool open(const QString &path, QString *error);
    bool append(const QByteArray &line, QString *error);
    bool isOpen() const { return file.isOpen(); }

private:
    QFile file;
};
