/*
 * Builds the binary frames sent to the device, turns them into Base64 text ended by "*", and
 * decodes and checks the answers. Each frame builder fills in its bytes from the command at offset
 * 2 onwards and calls sealFrame last, which puts the checksum into bytes 0 and 1. The sealed frame
 * then goes through wireOf, or as Base64 text through wireForm. On the way back takeAnswer decodes
 * a complete answer, and checkConnectAnswer or checkShortAnswer judges it. Nothing is remembered
 * between calls: the receive buffer belongs to the caller.
 */
#include "protocol.h"

#include <cstring>

namespace Protocol {

namespace {

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes as four characters.
inline char *encodeGroup(char *out, const uchar *in)
{
    // The first byte is the most significant: "Man" is 0x4D616E, whose six-bit parts 19, 22, 5 and
    // 46 give "TWFu". The top part needs no mask, as the group has only 24 bits.
    const quint32 group = (quint32(in[0]) << 16) | (quint32(in[1]) << 8) | in[2];
    out[0] = base64Alphabet[group >> 18];
    out[1] = base64Alphabet[(group >> 12) & 0x3F];
    out[2] = base64Alphabet[(group >> 6) & 0x3F];
    out[3] = base64Alphabet[group & 0x3F];
    return out + 4;
}

// The last one or two bytes, padded with '='.
inline char *encodeTail(char *out, const uchar *in, qsizetype count)
{
    // With one byte left, in[1] lies past the data and must not be read. "M" gives "TQ==", "Ma"
    // gives "TWE=".
    const quint32 group = (quint32(in[0]) << 16) | (count > 1 ? quint32(in[1]) << 8 : 0);
    out[0] = base64Alphabet[group >> 18];
    out[1] = base64Alphabet[(group >> 12) & 0x3F];
    out[2] = count > 1 ? base64Alphabet[(group >> 6) & 0x3F] : '=';
    out[3] = '=';
    return out + 4;
}

// One allocation for the folded text plus room for the terminator.
void appendFolded(QByteArray &out, const QByteArray &text)
{
    // Text that fits one line gets no break at all. Once folded, every full line gets one, even
    // the last: 152 characters become two lines with two breaks. wireOf and foldedSize follow the
    // same rule.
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

// The device folds both sums after every 20 bytes, in 16 bits. A fold keeps
// a sum's residue modulo 255 and never makes it zero, and within 20 bytes
// neither sum reaches 2^16, so nothing is ever lost: after the last two
// folds each sum is the residue of its plain sum, with 255 standing for 0.
// Here the sums are reduced only as often as 32 bits need (every 5552 bytes,
// the bound zlib's Adler-32 uses), which gives the same 16 bits.
quint16 frameChecksum(const uchar *data, qsizetype length)
{
    constexpr qsizetype reduceEvery = 5552;
    // Both sums begin at 0xFF, so empty data gives 0xFFFF.
    quint32 sum1 = 0xFF;
    quint32 sum2 = 0xFF;
    while (length > 0) {
        const qsizetype block = length < reduceEvery ? length : reduceEvery;
        length -= block;
        const uchar *end = data + block;
        while (end - data >= 4) {
            sum1 += data[0];
            sum2 += sum1;
            sum1 += data[1];
            sum2 += sum1;
            sum1 += data[2];
            sum2 += sum1;
            sum1 += data[3];
            sum2 += sum1;
            data += 4;
        }
        while (data < end) {
            sum1 += *data++;
            sum2 += sum1;
        }
        // A remainder of 0 is returned as 255 below. The single byte 0x01 makes the sums 256 and
        // 511, both 1 after reduction, so the result is 0x0101.
        sum1 %= 255;
        sum2 %= 255;
    }
    // Reduced, or with nothing summed still the 0xFF they began as.
    return quint16(((sum2 ? sum2 : 255) << 8) | (sum1 ? sum1 : 255));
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

// Gives the same bytes as wireForm on the frame's Base64 text, but encodes, folds and ends it in
// one pass over one buffer.
QByteArray wireOf(const QByteArray &frame)
{
    // 57 bytes make one line of 76 characters.
    constexpr qsizetype bytesPerLine = lineLength / 4 * 3;
    const qsizetype length = frame.size();
    const qsizetype textLength = (length + 2) / 3 * 4;
    const bool folded = textLength > lineLength;
    // The buffer starts uninitialized, so this size must be exact. A frame of 58 bytes makes 80
    // characters, one break and the two-byte ending: 83.
    QByteArray out(int(foldedSize(textLength) + 2), Qt::Uninitialized);
    char *to = out.data();
    const uchar *from = reinterpret_cast<const uchar *>(frame.constData());
    qsizetype left = length;
    while (folded && left >= bytesPerLine) {
        for (int group = 0; group < bytesPerLine / 3; ++group) {
            to = encodeGroup(to, from);
            from += 3;
        }
        *to++ = '\n';
        left -= bytesPerLine;
    }
    // Taken before the next loop counts left down. Even 55 or 56 remaining bytes pad out to a full
    // line: (56 + 2) / 3 * 4 = 76.
    const qsizetype lastLine = (left + 2) / 3 * 4;
    for (; left >= 3; left -= 3, from += 3)
        to = encodeGroup(to, from);
    if (left > 0)
        to = encodeTail(to, from, left);
    // A last line that is full ends like the others.
    if (folded && lastLine == lineLength)
        *to++ = '\n';
    *to++ = '*';
    *to++ = '\n';
    Q_ASSERT(to == out.constData() + out.size());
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
    // Two checksum bytes and the command are the least a frame can have. A byte changed after
    // sealing makes the checksum wrong.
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
    // Ten bytes besides the name: checksum 2, command 1, infoByte 1, size 4, name length 1,
    // terminating zero 1.
    QByteArray frame(n + 10, '\0');
    char *bytes = frame.data();
    bytes[2] = char(CmdFileInfo);
    bytes[3] = char(infoByte);
    qToLittleEndian<quint32>(firmwareSize, bytes + 4);
    // The count includes the terminating zero, so "a.bin" is sent as 6. One byte holds it for
    // names of up to 254 bytes.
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
    // An empty chunk may come with a null pointer, which memcpy must not be given.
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
    // The answer counts as complete only when '*' stands exactly at the trailer's place. Until
    // then both buffers stay untouched and the caller can go on appending.
    const int size = rxBuffer.size();
    if (size < answerTrailerSize || rxBuffer.at(size - answerTrailerSize) != '*')
        return false;
    // fromRawData only borrows rxBuffer's bytes, so decoding must come before the clear.
    // fromBase64 skips characters outside its alphabet, line breaks among them.
    response = QByteArray::fromBase64(QByteArray::fromRawData(rxBuffer.constData(), size - answerTrailerSize));
    rxBuffer.clear();
    return true;
}

AnswerVerdict checkConnectAnswer(const QByteArray &response, quint16 *grantedChunkSize)
{
    // The size comes first, because the reads below use fixed offsets.
    if (response.size() != connectAnswerSize)
        return AnswerVerdict::Rejected;
    const char *bytes = response.constData();
    if (uchar(bytes[2]) != CmdConnect)
        return AnswerVerdict::Rejected;
    if (frameChecksum(bytes + 2, connectAnswerSize - 2) != qFromLittleEndian<quint16>(bytes))
        return AnswerVerdict::Rejected;
    if (qFromLittleEndian<quint32>(bytes + 4) != deviceIdentityValue)
        return AnswerVerdict::Rejected;
    // Looked at only once checksum and identity match, so Refused means an intact answer with a
    // nonzero status, not a garbled one.
    if (bytes[3] != 0)
        return AnswerVerdict::Refused;
    // A grant of zero is turned down, and *grantedChunkSize is written only on Accepted.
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
    // The sum covers just the command and status bytes. When the rule allows a longer answer, its
    // extra bytes are not checked.
    if (frameChecksum(bytes + 2, 2) != qFromLittleEndian<quint16>(bytes))
        return AnswerVerdict::Rejected;
    if (bytes[3] != 0)
        return AnswerVerdict::Refused;
    return AnswerVerdict::Accepted;
}

} // namespace Protocol
