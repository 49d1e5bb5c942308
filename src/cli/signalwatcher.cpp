/*
 * Carries signals from the handler to the event loop through a pipe: the handler writes the number
 * as one byte, the notifier sees the pipe readable, and onReadable() emits it.
 */
#include "signalwatcher.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

bool SignalWatcher::hardStopArmed = false;

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int signalNumber)
{
    // _exit() runs no destructors or exit handlers; SIGINT (2) gives status 130.
    if (SignalWatcher::hardStopArmed && (signalNumber == SIGINT || signalNumber == SIGTERM))
        ::_exit(128 + signalNumber);
    const char byte = char(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

} // namespace

SignalWatcher::SignalWatcher(QObject *parent)
    : QObject(parent)
{
}

SignalWatcher::~SignalWatcher()
{
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGWINCH})
        std::signal(signalNumber, SIG_DFL);
}

bool SignalWatcher::install()
{
    // The pipe comes before the handlers, which write to it. Its write end does not block, so a
    // full pipe drops a byte instead of hanging the handler.
    if (::pipe(signalPipe) != 0)
        return false;
    for (int fd : signalPipe)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SignalWatcher::onReadable);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGWINCH})
        ::sigaction(signalNumber, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

void SignalWatcher::onReadable()
{
    char byte = 0;
    // One byte per call; any left keep the pipe readable and the notifier fires again.
    if (::read(signalPipe[0], &byte, 1) == 1)
        emit received(int(byte));
}
