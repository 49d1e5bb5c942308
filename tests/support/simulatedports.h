#pragma once

#include "bootloadersimulator.h"
#include "updatesession.h"

#include <QSemaphore>
#include <QStringList>

#include <map>
#include <memory>

// Ports by name, each a simulated boot loader at the far end of a line in
// this process. An engine given opener() reaches them instead of the
// system's serial ports, so the tests that use them need no pseudo-terminal
// and run on Windows (under Wine) as on Linux.
class SimulatedPorts
{
public:
    BootloaderSimulator *add(const QString &name)
    {
        auto device = std::make_unique<BootloaderSimulator>();
        QIODevice *line = device->openInProcess();
        BootloaderSimulator *added = device.get();
        ports[name] = Port {std::move(device), line};
        names.append(name);
        return added;
    }
    // In the order they were added, as a system would list them.
    QStringList list() const { return names; }

    UpdateSession::LineOpener opener()
    {
        return LineOpener::direct([this](const QString &name) {
            UpdateSession::OpenedLine opened;
            opened.facts.port = name;
            const auto it = ports.find(name);
            if (it == ports.end()) {
                opened.failure = OpenFailure::NoSuchPort;
                opened.reason = QStringLiteral("No such file or directory");
                return opened;
            }
            // Each attempt closes the line when it ends; the next one finds
            // the same device on it, as on a serial port opened again.
            QIODevice *line = it->second.line;
            if (!line->isOpen())
                line->open(QIODevice::ReadWrite);
            opened.line = line;
            return opened;
        });
    }

private:
    struct Port
    {
        std::unique_ptr<BootloaderSimulator> device;
        QIODevice *line = nullptr;
    };
    std::map<QString, Port> ports;
    QStringList names;
};

// `opener`, with the open of `port` blocking in its driver, as a Bluetooth
// port's does while it pages its peer, until `gate` is released (60 s at
// most). When it returns at last, it says the port failed: a search that
// heard it then would end the attempt under way.
inline LineOpener blockingOn(LineOpener opener, const QString &port, std::shared_ptr<QSemaphore> gate)
{
    opener.reach = [port, gate](const QString &name) {
        ReachedPort reached;
        if (name == port) {
            gate->tryAcquire(1, 60000);
            reached.failure = OpenFailure::Other;
            reached.reason = QStringLiteral("reached too late");
        }
        return reached;
    };
    return opener;
}
