#include "signalwatcher.h"

#include <QPointer>
#include <QSocketNotifier>

#include <atomic>

#ifdef Q_OS_WIN
#include <QSemaphore>
#include <cstdlib>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

std::atomic<bool> hardStopArmed {false};
std::atomic<bool> stopRaised {false};
std::atomic<int> firstStopSignal {0};
std::atomic<bool> hangUpStops {true};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

#ifdef Q_OS_WIN
QPointer<SignalWatcher> watcher;
QSemaphore closeReleased;
constexpr DWORD closeWaitMs = 4500; // Windows gives a closing console 5 s

BOOL WINAPI onConsoleEvent(DWORD event)
{
    const bool closing = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    const int number = closing ? SignalWatcher::Terminate : SignalWatcher::Interrupt;
    // A second stop ends the program at once, whether or not the first was
    // heard: a main thread held by a hung disk never hears it.
    if ((hardStopArmed || stopRaised) && !closing)
        std::_Exit(128 + number);
    int none = 0;
    // Only a 0 is replaced, so the first stop keeps its number: Ctrl-C (2) and then a closing
    // console (15) leave 2.
    firstStopSignal.compare_exchange_strong(none, number);
    stopRaised = true;
    // This runs on a thread of its own: the watcher is told through its
    // event loop.
    QMetaObject::invokeMethod(watcher, [number] {
        if (watcher)
            emit watcher->received(number);
    }, Qt::QueuedConnection);
    // The semaphore counts, so a releaseClose() made before the close lets this return at once.
    if (closing)
        closeReleased.tryAcquire(1, int(closeWaitMs));
    return TRUE;
}
#else
int signalPipe[2] = {-1, -1};

void onSignal(int signalNumber)
{
    // A second stop ends the program at once, whether or not the first was
    // heard: a main thread held by a hung disk never hears it.
    if ((hardStopArmed || stopRaised) && (signalNumber == SIGINT || signalNumber == SIGTERM))
        ::_exit(128 + signalNumber);
    // With hangUpStops off, SIGHUP raises no flag but still goes down the pipe, as SIGWINCH and
    // SIGUSR1 do.
    if (signalNumber == SIGINT || signalNumber == SIGTERM || (signalNumber == SIGHUP && hangUpStops)) {
        int none = 0;
        firstStopSignal.compare_exchange_strong(none, signalNumber);
        stopRaised = true;
    }
    // The write end does not block: if the pipe is full the byte is lost, but a stop still stands
    // in stopRaised.
    const char byte = char(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

constexpr int watchedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGUSR1};
#endif

} // namespace

SignalWatcher::SignalWatcher(QObject *parent)
    : QObject(parent)
{
}

SignalWatcher::~SignalWatcher()
{
    // One never installed (a station in a test's process) leaves the
    // process's handlers alone.
    if (!installed)
        return;
#ifdef Q_OS_WIN
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
#else
    for (int signalNumber : watchedSignals)
        std::signal(signalNumber, SIG_DFL);
#endif
}

void SignalWatcher::armHardStop()
{
    // Stays set for the life of the process; clearStop() leaves it alone.
    hardStopArmed = true;
}

const std::atomic<bool> *SignalWatcher::stopFlag()
{
    return &stopRaised;
}

int SignalWatcher::stopSignal()
{
    return firstStopSignal;
}

void SignalWatcher::clearStop()
{
    stopRaised = false;
    firstStopSignal = 0;
}

void SignalWatcher::setHangUpStops(bool stops)
{
    hangUpStops = stops;
}

void SignalWatcher::releaseClose()
{
#ifdef Q_OS_WIN
    closeReleased.release();
#endif
}

#ifdef Q_OS_WIN
bool SignalWatcher::consoleEvent(unsigned long event)
{
    return onConsoleEvent(DWORD(event)) != FALSE;
}

bool SignalWatcher::install()
{
    watcher = this;
    installed = true;
    return SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

void SignalWatcher::onReadable()
{
}
#else
bool SignalWatcher::install()
{
    static_assert(SIGINT == Interrupt && SIGTERM == Terminate && SIGHUP == HangUp, "the Unix numbers");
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
    for (int signalNumber : watchedSignals)
        ::sigaction(signalNumber, &action, nullptr);
    installed = true;
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

void SignalWatcher::onReadable()
{
    // One byte is one signal; the notifier fires again while more wait. SIGUSR1 leaves here as
    // 1000, SIGINT as its own 2.
    char byte = 0;
    if (::read(signalPipe[0], &byte, 1) == 1)
        emit received(byte == SIGWINCH ? int(Resize) : byte == SIGUSR1 ? int(Drain) : int(byte));
}
#endif
