#pragma once

#include <QByteArray>

// An image of `size` bytes in which every byte value occurs and no short
// period repeats, so that a misplaced or repeated chunk shows.
inline QByteArray testImage(int size)
{
    QByteArray image(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        image[i] = char((i * 131 + i / 7) & 0xFF);
    return image;
}
