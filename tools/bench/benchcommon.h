#pragma once

// Shared by the benchmark's two senders: the image they send, the line
// bytes a whole update puts on the wire, and the statistics they print.

#include "protocol.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <algorithm>
#include <cstdio>

namespace Bench {

inline QByteArray loadImage(const QString &path, qint64 size)
{
    if (!path.isEmpty()) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QByteArray image(int(size), Qt::Uninitialized);
    quint32 x = 0x2545F491;
    for (char &c : image) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return image;
}

// Every byte of one whole update on the line, both ways: the frames as the
// engine writes them and the answers as the simulator sends them ("*" and
// two bytes after the Base64 text), the reboot answered.
inline qint64 lineBytes(qint64 imageSize, int chunk)
{
    auto wire = [](const QByteArray &frame) { return qint64(Protocol::wireOf(frame).size()); };
    auto answer = [](int frameSize) { return qint64((frameSize + 2) / 3 * 4 + 3); };
    qint64 total = wire(Protocol::connectFrame()) + answer(Protocol::connectAnswerSize);
    total += wire(Protocol::fileInfoFrame(0, quint32(imageSize), Protocol::announcedFileName)) + answer(Protocol::shortAnswerSize);
    const qint64 full = imageSize / chunk;
    const QByteArray fullChunk(chunk, '\0');
    const QByteArray lastChunk(int(imageSize % chunk), '\0');
    total += full * (wire(Protocol::dataFrame(fullChunk.constData(), chunk)) + answer(Protocol::shortAnswerSize));
    total += wire(Protocol::dataFrame(lastChunk.constData(), lastChunk.size())) + answer(Protocol::shortAnswerSize);
    total += wire(Protocol::rebootFrame()) + answer(Protocol::shortAnswerSize);
    return total;
}

inline double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace Bench
