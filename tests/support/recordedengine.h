#pragma once

#include "bootloadersimulator.h"
#include "communication.h"
#include "signalrecorder.h"

#include <memory>

// The request timeout the fixtures give the engine: long enough for any
// answer the simulator sends at once, even under the sanitizers, and short
// enough that the many cases which end at the timer sit out no real second.
constexpr int fixtureRequestTimeoutMs = 250;

// An engine with everything it says recorded.
struct RecordedEngine
{
    explicit RecordedEngine(int requestTimeoutMs = fixtureRequestTimeoutMs)
    {
        engine.setRequestTimeout(requestTimeoutMs);
    }

    Communication engine;
    SignalRecorder recorder {&engine};

    // One whole search over the given ports.
    void update(const QByteArray &image, const QStringList &ports)
    {
        engine.setFirmware(image);
        engine.setPorts(ports);
        engine.startUpdate();
    }
};

// A fault for BootloaderSimulator::addFault, planted at a phase (and, for
// data frames, a chunk index; -1 is the last).
inline BootloaderSimulator::Fault plannedFault(BootloaderSimulator::FaultKind kind, BootloaderSimulator::Phase phase,
                                               int chunk = 0)
{
    BootloaderSimulator::Fault fault;
    fault.kind = kind;
    fault.phase = phase;
    fault.chunk = chunk;
    return fault;
}

// A simulated boot loader on a fresh pseudo-terminal; null if none opened.
inline std::unique_ptr<BootloaderSimulator> openDevice(
        quint16 chunk = 1024, BootloaderSimulator::RebootAnswer reboot = BootloaderSimulator::RebootAnswer::None)
{
    auto device = std::make_unique<BootloaderSimulator>();
    if (!device->open())
        return nullptr;
    device->setGrantedChunkSize(chunk);
    device->setRebootAnswer(reboot);
    return device;
}
