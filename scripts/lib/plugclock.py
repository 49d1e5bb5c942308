#!/usr/bin/env python3
"""Plug to open, timed inside one process on one clock.

    plugclock.py [--timeout SECONDS] LINK=NODE...

Watches each NODE for its first open (inotify IN_OPEN), then makes each LINK
as a symbolic link to its NODE, one after the other as fast as one process
can (a slot's board plugged in), reading the monotonic clock just before
each symlink(). Prints, one line per LINK in the order given, the
milliseconds from its link's making to the first open of its node, or "-"
when nothing opened it within the timeout (2 s unless given). Nothing is
forked between the clock's two readings.
"""

import ctypes
import os
import select
import struct
import sys
import time

IN_OPEN = 0x20
EVENT = struct.Struct("iIII")


def main(argv):
    timeout = 2.0
    if len(argv) >= 2 and argv[0] == "--timeout":
        timeout = float(argv[1])
        argv = argv[2:]
    pairs = [arg.split("=", 1) for arg in argv]
    if not pairs or any(len(pair) != 2 or not pair[0] or not pair[1] for pair in pairs):
        print("usage: " + __doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    libc = ctypes.CDLL(None, use_errno=True)
    watcher = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
    if watcher < 0:
        print("plugclock: inotify_init1: %s" % os.strerror(ctypes.get_errno()), file=sys.stderr)
        return 1
    slot_of_watch = {}
    for index, (_, node) in enumerate(pairs):
        watch = libc.inotify_add_watch(watcher, os.fsencode(node), IN_OPEN)
        if watch < 0:
            print("plugclock: %s: %s" % (node, os.strerror(ctypes.get_errno())), file=sys.stderr)
            return 1
        slot_of_watch[watch] = index
    made = [0] * len(pairs)
    opened = [None] * len(pairs)
    for index, (link, node) in enumerate(pairs):
        made[index] = time.monotonic_ns()
        os.symlink(node, link)
    deadline = time.monotonic() + timeout
    while any(seen is None for seen in opened):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([watcher], [], [], left)[0]:
            break
        now = time.monotonic_ns()
        data = os.read(watcher, 65536)
        offset = 0
        while offset + EVENT.size <= len(data):
            watch, mask, _, length = EVENT.unpack_from(data, offset)
            index = slot_of_watch.get(watch)
            if index is not None and mask & IN_OPEN and opened[index] is None:
                opened[index] = now
            offset += EVENT.size + length
    for index in range(len(pairs)):
        print("-" if opened[index] is None else "%.2f" % ((opened[index] - made[index]) / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
