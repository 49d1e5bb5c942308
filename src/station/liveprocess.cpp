/*
 * Tells whether a process number still stands for a running naviro2flash, asking Windows for its
 * handle's state and Unix for a signal check.
 */
#include "liveprocess.h"

#include <QFile>
#include <QString>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#endif

bool naviro2flashRuns(qint64 pid)
{
    if (pid <= 0)
        return false;
#ifdef Q_OS_WIN
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
#else
    // Signal 0 delivers nothing and only checks; EPERM means the process exists under another
    // user.
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return false;
#ifdef Q_OS_LINUX
    // The number may have gone to another program since.
    QFile name(QStringLiteral("/proc/%1/comm").arg(pid));
    if (name.open(QIODevice::ReadOnly) && !name.readAll().startsWith("naviro2flash"))
        return false;
#endif
    return true;
#endif
}
