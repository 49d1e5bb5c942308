// What stops naviro2flash, delivered as the system delivers it: Unix signals
// raised in the process, or the console events that Windows hands to the
// control handler on a thread of its own. Each must raise the stop flag the
// sessions read before every frame (or leave it down), and reach the event
// loop as a number a shell understands.

#include "signalwatcher.h"

#include <QtTest>

#include <atomic>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

class TestSignals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        SignalWatcher::clearStop();
        SignalWatcher::setHangUpStops(true);
    }
    void whatStops_data();
    void whatStops();
#ifdef Q_OS_WIN
    void closingWaitsForTheRecords_data();
    void closingWaitsForTheRecords();
#else
    void secondStopEndsAtOnce();
#endif
};

void TestSignals::whatStops_data()
{
    QTest::addColumn<int>("delivered"); // a signal, or a console event
    QTest::addColumn<bool>("hangUpStops");
    QTest::addColumn<int>("received");
    QTest::addColumn<bool>("stops");
#ifdef Q_OS_WIN
    QTest::newRow("Ctrl-C") << int(CTRL_C_EVENT) << true << int(SignalWatcher::Interrupt) << true;
    QTest::newRow("Ctrl-Break") << int(CTRL_BREAK_EVENT) << true << int(SignalWatcher::Interrupt) << true;
#else
    QTest::newRow("SIGINT") << SIGINT << true << int(SignalWatcher::Interrupt) << true;
    QTest::newRow("SIGTERM") << SIGTERM << true << int(SignalWatcher::Terminate) << true;
    QTest::newRow("SIGHUP") << SIGHUP << true << int(SignalWatcher::HangUp) << true;
    // A station reopens its records on SIGHUP: it stops nothing.
    QTest::newRow("SIGHUP at a station") << SIGHUP << false << int(SignalWatcher::HangUp) << false;
    QTest::newRow("SIGWINCH") << SIGWINCH << true << int(SignalWatcher::Resize) << false;
    // A station's drain: it finishes the boards under way, so nothing stops.
    QTest::newRow("SIGUSR1") << SIGUSR1 << false << int(SignalWatcher::Drain) << false;
#endif
}

void TestSignals::whatStops()
{
    QFETCH(int, delivered);
    QFETCH(bool, hangUpStops);
    QFETCH(int, received);
    QFETCH(bool, stops);
    SignalWatcher::setHangUpStops(hangUpStops);
    SignalWatcher watcher;
    QVERIFY(watcher.install());
    QSignalSpy spy(&watcher, &SignalWatcher::received);
#ifdef Q_OS_WIN
    // Windows calls the handler on a thread it makes for the event.
    bool handled = false;
    std::thread windows([&] { handled = SignalWatcher::consoleEvent(DWORD(delivered)); });
    windows.join();
    QVERIFY(handled);
#else
    QCOMPARE(::raise(delivered), 0);
#endif
    // The flag is up before the event loop has heard anything.
    QCOMPARE(SignalWatcher::stopFlag()->load(), stops);
    QCOMPARE(SignalWatcher::stopSignal(), stops ? received : 0);
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.first().first().toInt(), received);
}

#ifdef Q_OS_WIN
// Closing the console window, logging off and shutting down end the process
// once the handler returns: it returns only when the program says its
// records are written.
void TestSignals::closingWaitsForTheRecords_data()
{
    QTest::addColumn<int>("event");
    QTest::newRow("console closed") << int(CTRL_CLOSE_EVENT);
    QTest::newRow("log-off") << int(CTRL_LOGOFF_EVENT);
    QTest::newRow("shutdown") << int(CTRL_SHUTDOWN_EVENT);
}

void TestSignals::closingWaitsForTheRecords()
{
    QFETCH(int, event);
    SignalWatcher watcher;
    QVERIFY(watcher.install());
    QSignalSpy spy(&watcher, &SignalWatcher::received);
    std::atomic<bool> returned {false};
    std::atomic<bool> recordsWritten {false};
    std::atomic<bool> returnedBeforeRecords {false};
    std::thread windows([&] {
        SignalWatcher::consoleEvent(DWORD(event));
        returnedBeforeRecords = !recordsWritten;
        returned = true;
    });
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.first().first().toInt(), int(SignalWatcher::Terminate));
    QVERIFY(SignalWatcher::stopFlag()->load());
    QCOMPARE(SignalWatcher::stopSignal(), int(SignalWatcher::Terminate));
    recordsWritten = true;
    SignalWatcher::releaseClose();
    windows.join();
    QVERIFY(returned);
    QVERIFY(!returnedBeforeRecords);
}
#endif

#ifndef Q_OS_WIN
// A second SIGTERM ends the program at once, with the status a shell
// expects, even when the event loop never heard the first (its thread held
// by a disk that hangs): in a child process, which never runs its loop.
void TestSignals::secondStopEndsAtOnce()
{
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        SignalWatcher watcher;
        if (!watcher.install())
            ::_exit(1);
        ::raise(SIGTERM);
        if (!SignalWatcher::stopFlag()->load())
            ::_exit(2);
        ::raise(SIGTERM);
        ::_exit(0); // still running: the second was not heard either
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 128 + SIGTERM);
}
#endif

QTEST_GUILESS_MAIN(TestSignals)
#include "tst_signals.moc"
