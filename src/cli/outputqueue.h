#pragma once

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <mutex>

// Everything naviro2flash writes to stdout and stderr while devices are
// being updated goes through here: a writer thread does the writes, so a
// terminal paused with Ctrl-S or a pipe nobody reads never stops the thread
// that serves the devices. Lines are kept and written in order; a redraw of
// the live lines that has not gone out yet is replaced by the next one, so a
// blocked terminal costs memory only for what must arrive.
class OutputQueue
{
public:
    static OutputQueue &instance();

    // Bytes that must arrive (a message, a record), after erasing `eraseLines`
    // lines above the cursor (0: none). A record that cannot be written is
    // remembered (recordsLost()).
    void text(int fd, const QByteArray &bytes, int eraseLines = 0, bool record = false);
    // Lines drawn in place: dropped for the next redraw while still waiting.
    void redraw(int fd, int eraseLines, const QByteArray &drawn);
    // Waits until everything queued is written or the time is up; false if
    // something is still waiting (the output is blocked).
    bool drain(int timeoutMs);
    bool recordsLost() const;

    // Writes all of `bytes` (UTF-8 on Windows) to `fd` now, retrying short
    // writes; false if the stream refused. On Windows a console is given the
    // text as UTF-16: bytes it would read in its own code page, and a German
    // user would see "J\xb3rgen" for "Jürgen".
    static bool writeAll(int fd, const QByteArray &bytes);

private:
    struct Entry
    {
        int fd = 1;
        int erase = 0;
        QByteArray bytes;
        bool replaceable = false;
        bool record = false;
    };

    OutputQueue() = default;
    void push(Entry entry);
    void run();

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<Entry> entries;
    bool writing = false;
    bool started = false;
    bool lostRecord = false;
};
