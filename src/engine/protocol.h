#pragma once

// The boot loader's wire protocol, free of ports and event loops so that the
// engine, the device simulator, the fuzzers and the tests all share one copy.
//
// A frame is [checksum lo][checksum hi][command code][payload...]. It travels
// as Base64 text folded into 76-character lines and closed by "*\n". Answers
// come back as Base64 text, "*", and two more bytes that carry nothing.

#include <QByteArray>
#include <QtEndian>
#include <QtGlobal>

enum CommandCode : quint8 {
    CmdConnect = 0,
    CmdFileInfo = 1,
    CmdData = 4,
    CmdReboot = 6,
};

// The handshake pair by which the engine and the boot loader recognise each
// other: the engine sends the first in every CmdConnect frame, the device
// must answer with the second.
constexpr quint32 connectRequestValue = 0x4E564B31; // "1KVN" on the wire
constexpr quint32 deviceIdentityValue = 0x424C4452; // "RDLB" on the wire

namespace Protocol {

// The name under which the image is announced in the CmdFileInfo frame.
constexpr char announcedFileName[] = "fw.update";

constexpr int lineLength = 76;
constexpr int connectFrameSize = 7;
constexpr int connectAnswerSize = 11;
constexpr int shortAnswerSize = 4;
constexpr int dataHeaderSize = 5;
constexpr int answerTrailerSize = 3; // '*' and the two bytes after it

// Fletcher-16 with both sums starting at 0xFF and folded after every block of
// at most 20 bytes. The folds are the device's arithmetic, not a modulo 255:
// a single 0x00 byte sums to 0xFFFF.
quint16 frameChecksum(const uchar *data, qsizetype length);
inline quint16 frameChecksum(const char *data, qsizetype length)
{
    return frameChecksum(reinterpret_cast<const uchar *>(data), length);
}

// Cuts text longer than 76 bytes into 76-byte lines; every full line,
// including a last one, is followed by '\n'. Shorter text comes back as is.
QByteArray foldLines(const QByteArray &text);

// One Base64 frame text as it goes on the line: folded, then "*\n".
QByteArray wireForm(const QByteArray &frameText);
// What writeFrame puts on the line for a frame: wireForm(frame.toBase64()),
// byte for byte, in one pass and one allocation.
QByteArray wireOf(const QByteArray &frame);

// Stores the checksum of bytes 2.. into bytes 0-1 (little-endian).
void sealFrame(QByteArray &frame);

QByteArray connectFrame();
QByteArray fileInfoFrame(quint8 infoByte, quint32 firmwareSize, const QByteArray &name);
QByteArray dataFrame(const char *chunk, int length);
QByteArray rebootFrame();

// Reassembly of one answer. Appends nothing itself: the caller has already
// appended what the port delivered to rxBuffer. If the byte third from the end
// is '*', everything before it is decoded into response, rxBuffer is emptied
// and true is returned; otherwise both are left alone.
bool takeAnswer(QByteArray &rxBuffer, QByteArray &response);

enum class AnswerVerdict {
    Accepted,
    Rejected,         // the caller reports "Update failed."
    RejectedQuietly,  // the device granted a chunk size of 0
    Refused,          // well formed, but the device's status says no; reported like Rejected
};

// How an answer's length is judged: the file info answer may carry bytes
// beyond its four, the others must be exactly four bytes long.
enum class LengthRule { AtLeast, Exact };

// Checks of a decoded answer, in the device's order of tests. On acceptance
// of a CmdConnect answer *grantedChunkSize receives the device's chunk size.
AnswerVerdict checkConnectAnswer(const QByteArray &response, quint16 *grantedChunkSize);
AnswerVerdict checkShortAnswer(const QByteArray &response, CommandCode code, LengthRule rule);

} // namespace Protocol
