#pragma once

#include "updateevents.h"

#include <QSerialPort>
#include <QString>

#include <functional>
#include <memory>

class QIODevice;

// What reaching a port gave: where its line is to be opened and what holds
// the port for the attempt, or why it cannot be reached.
struct ReachedPort
{
    OpenFailure failure = OpenFailure::None;
    // The failure as Qt Serial Port would have reported it, for the texts
    // that follow its words.
    QSerialPort::SerialPortError error = QSerialPort::NoError;
    QString reason;
    QString node;                // where the line is opened
    std::shared_ptr<void> hold;  // kept until the attempt lets the line go
    int claimed = -1;            // Unix: the descriptor in `hold` that has the node open

    bool reached() const { return failure == OpenFailure::None; }
};

// What opening the line gave: an open line that stays the opener's (or the
// session's own serial port), or why there is none. Facts the opener learnt
// at the open replace the described ones when they name a port.
struct OpenedLine
{
    QIODevice *line = nullptr;
    PortFacts facts;
    OpenFailure failure = OpenFailure::Other;
    QString reason;
};

// How a session gets from a port's name to a line, in three stages:
//
//   describe  the port's facts, on the session's thread; quick
//   reach     whatever may block in a driver (a Bluetooth link paging its
//             peer, a network port's server): it runs on a thread of its
//             own, and the session gives it up at its open deadline, without
//             waiting for it then or at exit
//   open      the line itself, on the session's thread, from what reach
//             gave; `serial` is the session's own port, for an opener that
//             opens a serial port, so that the session hears its errors
//
// Empty stages are skipped; an opener without `open` is the system's.
struct LineOpener
{
    std::function<PortFacts(const QString &port)> describe;
    std::function<ReachedPort(const QString &port)> reach;
    std::function<OpenedLine(const QString &port, const ReachedPort &reached, QSerialPort &serial)> open;

    bool isEmpty() const { return !open; }

    // The host's serial ports.
    static LineOpener system();
    // Lines made in this process (a simulated boot loader, another
    // transport): nothing to reach, `open` gives the line.
    static LineOpener direct(std::function<OpenedLine(const QString &port)> open);
};

namespace SerialLine {

// USB serial adapters hold short answers back until their latency timer
// runs out: asks the driver to pass them on at once. Returns the port's
// flags before (for restoreLatency), or -1 when nothing was changed.
int requestLowLatency(QSerialPort &serial);
void restoreLatency(QSerialPort &serial, int flagsBefore);

} // namespace SerialLine
