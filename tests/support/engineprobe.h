#pragma once

#include "communication.h"

// The engine with its inner state in reach of the tests. It adds no
// behaviour: every member is the engine's own.
class EngineProbe : public Communication
{
public:
    using Communication::chunkSize;
    using Communication::chunks;
    using Communication::commandQueue;
    using Communication::executeCommand;
    using Communication::finishedCorrectly;
    using Communication::lastCommand;
    using Communication::port;
    using Communication::portName;
    using Communication::processNextCommand;
    using Communication::response;
    using Communication::rxBuffer;
    using Communication::sentChunks;
    using Communication::splitImage;
    using Communication::totalChunks;
    using Communication::checkConnectAnswer;
    using Communication::checkDataAnswer;
    using Communication::checkFileInfoAnswer;
    using Communication::checkRebootAnswer;
    using Communication::sendFileInfo;
    using Communication::requestTimer;
    using Communication::setRequestTimeout;
    using Communication::requestTimeout;
    using Communication::defaultRequestTimeoutMs;

    // Points the engine at the given ports instead of the system's.
    void usePorts(const QStringList &names)
    {
        setPortListProvider([names] { return names; });
    }
};
