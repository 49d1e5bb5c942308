// Any payload, built into any frame: the wire form must decode back to the
// very frame, with a valid checksum and lines of at most 76 characters; the
// fast checksum and one-pass encoder must agree with the device's sums and
// Qt's Base64 byte for byte.
//
// Input: byte 0 picks the frame kind; the rest is its payload.

#include "protocol.h"

#include <QList>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

void require(bool condition)
{
    if (!condition)
        abort();
}

// The device's own arithmetic: both sums in 16 bits, folded after every 20
// bytes and twice at the end.
quint16 deviceChecksum(const uchar *data, qsizetype length)
{
    const auto fold = [](quint16 sum) { return quint16((sum & 0xFF) + (sum >> 8)); };
    quint16 sum1 = 0xFF, sum2 = 0xFF;
    while (length > 0) {
        const qsizetype block = std::min<qsizetype>(length, 20);
        length -= block;
        for (qsizetype i = 0; i < block; ++i) {
            sum1 = quint16(sum1 + *data++);
            sum2 = quint16(sum2 + sum1);
        }
        sum1 = fold(sum1);
        sum2 = fold(sum2);
    }
    return quint16((fold(fold(sum2)) << 8) | fold(fold(sum1)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const char *payload = reinterpret_cast<const char *>(data + 1);
    const int length = int(std::min<size_t>(size - 1, 0xFFFF));
    QByteArray frame;
    switch (data[0] % 4) {
    case 0:
        frame = Protocol::dataFrame(payload, length);
        break;
    case 1: {
        // A name without zero bytes, as a QString's UTF-8 form would be.
        QByteArray name = QByteArray(payload, std::min(length, 254)).replace('\0', 'x');
        frame = Protocol::fileInfoFrame(length ? quint8(payload[0]) : 0, quint32(length) * 2654435761u, name);
        require(frame.size() == name.size() + 10);
        break;
    }
    case 2:
        frame = Protocol::connectFrame();
        break;
    default:
        frame = Protocol::rebootFrame();
        break;
    }

    // The checksum as the device sums it, and the one-pass wire form as
    // Qt's Base64 and the folding make it, on the raw input too.
    require(Protocol::frameChecksum(data, qsizetype(size)) == deviceChecksum(data, qsizetype(size)));
    const QByteArray wire = Protocol::wireForm(frame.toBase64());
    require(Protocol::wireOf(frame) == wire);
    require(wire.endsWith("*\n"));
    const QByteArray folded = wire.left(wire.size() - 2);
    require(!folded.contains('*'));
    for (const QByteArray &line : folded.split('\n'))
        require(line.size() <= Protocol::lineLength);

    const auto decoded = QByteArray::fromBase64Encoding(QByteArray(folded).replace('\n', QByteArray()),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    require(decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok);
    require(decoded.decoded == frame);
    require(Protocol::frameChecksum(frame.constData() + 2, frame.size() - 2) == qFromLittleEndian<quint16>(frame.constData()));
    return 0;
}
