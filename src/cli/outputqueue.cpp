/*
 * Callers hand over bytes through text() or redraw(), which queue them under one mutex; a single
 * detached thread takes them out in order and writes them with the mutex released. Callers
 * therefore wait for the lock but not for the output. Before the program ends, drain() has to come
 * first, then recordsLost().
 */
#include "outputqueue.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

OutputQueue &OutputQueue::instance()
{
    // Never destroyed: the writer may still sit in a write to a paused
    // terminal when the program ends, and must not find its queue gone.
    static OutputQueue *queue = new OutputQueue;
    return *queue;
}

void OutputQueue::text(int fd, const QByteArray &bytes, int eraseLines, bool record)
{
    push(Entry {fd, eraseLines, bytes, false, record});
}

void OutputQueue::redraw(int fd, int eraseLines, const QByteArray &drawn)
{
    push(Entry {fd, eraseLines, drawn, true, false});
}

void OutputQueue::push(Entry entry)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Just the newest entry may be replaced, and only by a redraw for the same fd: a text queued
    // in between keeps both redraws, so order holds. If a redraw erasing 3 lines waits and one
    // erasing 5 arrives, the entry keeps 3 and takes the new bytes.
    if (entry.replaceable && !entries.empty() && entries.back().replaceable && entries.back().fd == entry.fd) {
        // The waiting redraw never reached the screen: what it would have
        // erased is still there, so the new one erases that instead.
        entries.back().bytes = entry.bytes;
    } else {
        entries.push_back(std::move(entry));
    }
    // Checked under the mutex, so two first callers cannot start two writers.
    if (!started) {
        started = true;
        std::thread(&OutputQueue::run, this).detach();
    }
    wake.notify_one();
}

bool OutputQueue::drain(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    // An empty queue is not enough: run() takes an entry out before writing it, and `writing`
    // covers that gap.
    return drained.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return entries.empty() && !writing; });
}

bool OutputQueue::recordsLost() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // A record still queued counts as lost, so asking before drain() can report one that is merely
    // waiting.
    return lostRecord || std::any_of(entries.begin(), entries.end(), [](const Entry &e) { return e.record; });
}

void OutputQueue::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return !entries.empty(); });
        Entry entry = std::move(entries.front());
        entries.pop_front();
        writing = true;
        lock.unlock();
        QByteArray bytes = entry.bytes;
        // For 3 lines: cursor up 3, back to column one, clear to the end of the screen.
        if (entry.erase > 0)
            bytes.prepend("\x1b[" + QByteArray::number(entry.erase) + "A\r\x1b[J");
        const bool written = writeAll(entry.fd, bytes);
        lock.lock();
        writing = false;
        if (!written && entry.record)
            lostRecord = true;
        if (entries.empty())
            drained.notify_all();
    }
}

bool OutputQueue::writeAll(int fd, const QByteArray &bytes)
{
#ifdef Q_OS_WIN
    const HANDLE handle = HANDLE(_get_osfhandle(fd));
    DWORD mode = 0;
    // GetConsoleMode() fails for a file or pipe, which then gets the bytes unchanged below.
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        const QString text = QString::fromUtf8(bytes);
        const wchar_t *wide = reinterpret_cast<const wchar_t *>(text.utf16());
        DWORD wideLeft = DWORD(text.size());
        while (wideLeft > 0) {
            DWORD written = 0;
            if (!WriteConsoleW(handle, wide, qMin<DWORD>(wideLeft, 8192), &written, nullptr) || written == 0)
                return false;
            wide += written;
            wideLeft -= written;
        }
        return true;
    }
#endif
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
#ifdef Q_OS_WIN
        const int n = ::_write(fd, data, unsigned(qMin<qint64>(left, 1 << 20)));
#else
        const ssize_t n = ::write(fd, data, size_t(left));
#endif
        // A signal before the first byte went out is no failure; the same bytes are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= n;
    }
    return true;
}
