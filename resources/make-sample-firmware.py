#!/usr/bin/env python3
"""Writes the sample firmware image: a valid gzip stream of exactly 588,279
bytes, the size of the image the product ships with, identical on every run.

The payload is a fixed pseudo-random byte stream (SHA-256 in counter mode), so
it holds every byte value, zero bytes and line feeds included. Random data does
not compress, so the deflate stream is made of stored blocks; their count and
sizes are chosen here, which is what makes the total size exact.

Usage: make-sample-firmware.py [output]   (default: firmware.velk beside this script)
"""
import hashlib
import os
import struct
import sys
import zlib

TOTAL_SIZE = 588_279
HEADER = bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3])  # deflate, no name, mtime 0, Unix
TRAILER_SIZE = 8  # CRC-32 and the uncompressed size
BLOCK_HEADER_SIZE = 5  # BFINAL/BTYPE byte, LEN, NLEN
MAX_STORED_BLOCK = 65_535


def payload(size: int) -> bytes:
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"naviro2 sample firmware %d" % counter).digest()
        counter += 1
    return bytes(out[:size])


def main() -> None:
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "firmware.velk")
    blocks = 1
    while True:
        data_size = TOTAL_SIZE - len(HEADER) - TRAILER_SIZE - BLOCK_HEADER_SIZE * blocks
        if data_size <= blocks * MAX_STORED_BLOCK:
            break
        blocks += 1
    data = payload(data_size)
    stream = bytearray(HEADER)
    base, extra = divmod(data_size, blocks)
    offset = 0
    for i in range(blocks):
        length = base + (1 if i < extra else 0)
        stream.append(1 if i == blocks - 1 else 0)  # stored block, BFINAL on the last
        stream += struct.pack("<HH", length, length ^ 0xFFFF)
        stream += data[offset:offset + length]
        offset += length
    stream += struct.pack("<II", zlib.crc32(data) & 0xFFFFFFFF, data_size & 0xFFFFFFFF)
    assert len(stream) == TOTAL_SIZE, len(stream)
    with open(target, "wb") as f:
        f.write(stream)


if __name__ == "__main__":
    main()
