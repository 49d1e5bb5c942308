#include "protocol.h"

#include <cstring>

namespace Protocol {

namespace {

constexpr qsizetype checksumBlockLength = 20;

inline quint16 fold(quint16 sum)
{
    return quint16((sum & 0xFF) + (sum >> 8));
}

// One allocation for the folded text plus room for the terminator.
void appendFolded(QByteArray &out, const QByteArray &text)
{
    const qsizetype length = text.size();
    if (length <= lineLength) {
        out.append(text);
        return;
    }
    const char *src = text.constData();
    qsizetype offset = 0;
    while (length - offset >= lineLength) {
        out.append(src + offset, lineLength);
        out.append('\n');
        offset += lineLength;
    }
    out.append(src + offset, int(length - offset));
}

inline qsizetype foldedSize(qsizetype length)
{
    return length <= lineLength ? length : length + length / lineLength;
}

} // namespace

quint16 frameChecksum(const uchar *data, qsizetype length)
{
    quint16 sum1 = 0xFF;
    quint16 sum2 = 0xFF;
    while (length > 0) {
        const qsizetype block = length < checksumBlockLength ? length : checksumBlockLength;
        length -= block;
        for (qsizetype i = 0; i < block; ++i) {
            sum1 = quint16(sum1 + *data++);
            sum2 = quint16(sum2 + sum1);
        }
        sum1 = fold(sum1);
        sum2 = fold(sum2);
    }
    sum1 = fold(sum1);
    sum2 = fold(sum2);
    return quint16((sum2 << 8) | sum1);
}

QByteArray foldLines(const QByteArray &text)
{
    if (text.size() <= lineLength)
        return text;
    QByteArray out;
    out.reserve(int(foldedSize(text.size())));
    appendFolded(out, text);
    return out;
}

QByteArray wireForm(const QByteArray &frameText)
{
    QByteArray out;
    out.reserve(int(foldedSize(frameText.size()) + 2));
    appendFolded(out, frameText);
    out.append("*\n", 2);
    return out;
}

void sealFrame(QByteArray &frame)
{
    Q_ASSERT(frame.size() >= 3);
    char *bytes = frame.data();
    qToLittleEndian<quint16>(frameChecksum(bytes + 2, frame.size() - 2), bytes);
}

QByteArray connectFrame()
{
    QByteArray frame(connectFrameSize, '\0');
    frame[2] = char(CmdConnect);
    qToLittleEndian<quint32>(connectRequestValue, frame.data() + 3);
    sealFrame(frame);
    return frame;
}

QByteArray fileInfoFrame(quint8 infoByte, quint32 firmwareSize, const QByteArray &name)
{
    const int n = name.size();
    QByteArray frame(n + 10, '\0');
    char *bytes = frame.data();
    bytes[2] = char(CmdFileInfo);
    bytes[3] = char(infoByte);
    qToLittleEndian<quint32>(firmwareSize, bytes + 4);
    bytes[8] = char(quint8(n + 1));
    memcpy(bytes + 9, name.constData(), size_t(n) + 1); // with the terminating zero
    sealFrame(frame);
    return frame;
}

QByteArray dataFrame(const char *chunk, int length)
{
    Q_ASSERT(length >= 0 && length <= 0xFFFF);
    QByteArray frame(dataHeaderSize + length, Qt::Uninitialized);
    char *bytes = frame.data();
    bytes[2] = char(CmdData);
    qToLittleEndian<quint16>(quint16(length), bytes + 3);
    if (length > 0)
        memcpy(bytes + dataHeaderSize, chunk, size_t(length));
    sealFrame(frame);
    return frame;
}

QByteArray rebootFrame()
{
    QByteArray frame(3, '\0');
    frame[2] = char(CmdReboot);
    sealFrame(frame);
    return frame;
}

bool takeAnswer(QByteArray &rxBuffer, QByteArray &response)
{
    const int size = rxBuffer.size();
    if (size < answerTrailerSize || rxBuffer.at(size - answerTrailerSize) != '*')
        return false;
    response = QByteArray::fromBase64(QByteArray::fromRawData(rxBuffer.constData(), size - answerTrailerSize));
    rxBuffer.clear();
    return true;
}

AnswerVerdict checkConnectAnswer(const QByteArray &response, quint16 *grantedChunkSize)
{
    if (response.size() != connectAnswerSize)
        return AnswerVerdict::Rejected;
    const char *bytes = response.constData();
    if (uchar(bytes[2]) != CmdConnect)
        return AnswerVerdict::Rejected;
    if (frameChecksum(bytes + 2, connectAnswerSize - 2) != qFromLittleEndian<quint16>(bytes))
        return AnswerVerdict::Rejected;
    if (qFromLittleEndian<quint32>(bytes + 4) != deviceIdentityValue)
        return AnswerVerdict::Rejected;
    if (bytes[3] != 0)
        return AnswerVerdict::Refused;
    const quint16 granted = qFromLittleEndian<quint16>(bytes + 8);
    if (granted == 0)
        return AnswerVerdict::RejectedQuietly;
    *grantedChunkSize = granted;
    return AnswerVerdict::Accepted;
}

AnswerVerdict checkShortAnswer(const QByteArray &response, CommandCode code, LengthRule rule)
{
    if (rule == LengthRule::Exact ? response.size() != shortAnswerSize : response.size() < shortAnswerSize)
        return AnswerVerdict::Rejected;
    const char *bytes = response.constData();
    if (uchar(bytes[2]) != code)
        return AnswerVerdict::Rejected;
    if (frameChecksum(bytes + 2, 2) != qFromLittleEndian<quint16>(bytes))
        return AnswerVerdict::Rejected;
    if (bytes[3] != 0)
        return AnswerVerdict::Refused;
    return AnswerVerdict::Accepted;
}

} // namespace Protocol
