/*
 * Waits for a child process in a nested event loop and kills it if the timeout passes first.
 */
#include "flashprocess.h"

#include <QEventLoop>
#include <QTimer>

bool FlashProcess::finish(int timeoutMs)
{
    // A child that has already ended emits no further finished(), so the loop would sit out the
    // whole timeout.
    if (process.state() != QProcess::NotRunning) {
        QEventLoop loop;
        QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    out += process.readAllStandardOutput();
    err += process.readAllStandardError();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    return true;
}
