#pragma once

#include "bootloadersimulator.h"
#include "engineprobe.h"
#include "signalrecorder.h"

#include <memory>

// An engine with everything it says recorded.
struct RecordedEngine
{
    EngineProbe engine;
    SignalRecorder recorder {&engine};

    // One whole search over the given ports.
    void update(const QByteArray &image, const QStringList &ports)
    {
        engine.setFirmware(image);
        engine.usePorts(ports);
        engine.startUpdate();
    }
};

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
