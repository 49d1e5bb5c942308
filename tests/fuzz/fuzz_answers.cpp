// Whatever the device sends, in whatever pieces: reassembly and the answer
// check for every possible last command must neither crash nor accept
// anything that is not a well-formed answer.
//
// Input: byte 0 picks the last command; then repeated [n][n bytes] reads.

#include "protocol.h"

#include <cstdint>
#include <cstdlib>

namespace {

const int lastCommands[] = {-1, CmdConnect, CmdFileInfo, CmdData, CmdReboot, 2, 255};

void require(bool condition)
{
    if (!condition)
        abort();
}

void check(int lastCommand, const QByteArray &response)
{
    switch (lastCommand) {
    case CmdConnect: {
        quint16 granted = 0;
        const Protocol::AnswerVerdict verdict = Protocol::checkConnectAnswer(response, &granted);
        if (verdict == Protocol::AnswerVerdict::Accepted) {
            require(response.size() == Protocol::connectAnswerSize && granted > 0);
            require(qFromLittleEndian<quint32>(response.constData() + 4) == deviceIdentityValue);
        }
        break;
    }
    case CmdFileInfo:
    case CmdData:
    case CmdReboot: {
        const auto code = CommandCode(lastCommand);
        const bool exact = code != CmdFileInfo;
        const auto verdict = Protocol::checkShortAnswer(
                response, code, exact ? Protocol::LengthRule::Exact : Protocol::LengthRule::AtLeast);
        if (verdict == Protocol::AnswerVerdict::Accepted || verdict == Protocol::AnswerVerdict::Refused) {
            require(response.size() >= Protocol::shortAnswerSize);
            require(!exact || response.size() == Protocol::shortAnswerSize);
            require(uchar(response[2]) == code);
            require((response[3] == 0) == (verdict == Protocol::AnswerVerdict::Accepted));
        }
        break;
    }
    default:
        break; // no check: every answer is rejected
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int lastCommand = lastCommands[data[0] % (sizeof lastCommands / sizeof *lastCommands)];
    QByteArray rxBuffer, response;
    size_t offset = 1;
    while (offset < size) {
        const size_t length = std::min<size_t>(data[offset] + 1, size - offset - 1);
        ++offset;
        rxBuffer.append(reinterpret_cast<const char *>(data + offset), int(length));
        offset += length;
        if (Protocol::takeAnswer(rxBuffer, response)) {
            require(rxBuffer.isEmpty());
            check(lastCommand, response);
        }
    }
    return 0;
}
