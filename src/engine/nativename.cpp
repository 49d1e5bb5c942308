/*
 * Converts names between bytes and QString so that bytes which are not UTF-8 survive the round
 * trip. decode() stores each such byte as a lone low surrogate, which valid UTF-8 cannot produce,
 * and encode() turns it back into the byte.
 */
#include "nativename.h"

namespace NativeName {

namespace {

// Bytes below 0x80 are valid by themselves, so escapes run from U+DC80 to U+DCFF.
constexpr ushort escapeBase = 0xDC00;

// The length of the valid UTF-8 sequence at data[i], or 0.
int validSequence(const uchar *data, int size, int i, uint *codePoint)
{
    const uchar lead = data[i];
    int length = 0;
    uint value = 0;
    // The smallest value that needs this length: C0 AF would give 0x2F, below 0x80, and is refused
    // as overlong.
    uint minimum = 0;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > size)
        return 0;
    for (int k = 1; k < length; ++k) {
        if ((data[i + k] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (data[i + k] & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values beyond Unicode are not
    // UTF-8; they stay bytes.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *codePoint = value;
    return length;
}

} // namespace

QString decode(const QByteArray &bytes)
{
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    const int size = bytes.size();
    QString name;
    name.reserve(size);
    for (int i = 0; i < size;) {
        uint codePoint = 0;
        const int length = validSequence(data, size, i, &codePoint);
        // Only one byte is consumed, and the next is tried afresh: E2 82 41 becomes two escapes
        // and "A".
        if (length == 0) {
            name.append(QChar(ushort(escapeBase + data[i])));
            ++i;
            continue;
        }
        if (QChar::requiresSurrogates(codePoint)) {
            name.append(QChar(QChar::highSurrogate(codePoint)));
            name.append(QChar(QChar::lowSurrogate(codePoint)));
        } else {
            name.append(QChar(ushort(codePoint)));
        }
        i += length;
    }
    return name;
}

QByteArray encode(const QString &name)
{
    QByteArray bytes;
    bytes.reserve(name.size());
    int start = 0;
    for (int i = 0; i < name.size(); ++i) {
        const ushort unit = name.at(i).unicode();
        // A low surrogate after a high one is half of a real character: U+1F480 is D83D DC80, and
        // its second unit must not become byte 80.
        const bool escapedByte = unit >= escapeBase + 0x80 && unit <= escapeBase + 0xFF
                && !(i > 0 && name.at(i - 1).isHighSurrogate());
        if (!escapedByte)
            continue;
        // Text between escapes is converted as one run, which keeps surrogate pairs whole.
        bytes += name.mid(start, i - start).toUtf8();
        bytes += char(unit - escapeBase);
        start = i + 1;
    }
    bytes += name.mid(start).toUtf8();
    return bytes;
}

} // namespace NativeName
