/*
 * Tells whether a process noted earlier is still running, although the system may reuse its
 * number. The number is looked up first, then the start time is compared with the one noted. Start
 * times are platform-specific text, fit only for comparing for equality. Where one is missing, the
 * number alone decides.
 */
#include "liveprocess.h"

#include <QCoreApplication>
#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#endif

QString processStart(qint64 pid)
{
    if (pid <= 0)
        return QString();
#if defined(Q_OS_LINUX)
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return QString();
    // "PID (NAME) STATE PPID …": the name may hold spaces and parentheses,
    // so the fields are counted from its last ')'. The start is field 22.
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return QString();
    // Skipping the parenthesis and the space puts field 3, the state, at index 0, so field 22 is
    // at 22 - 3 = 19.
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    return fields.size() > 19 ? QString::fromLatin1(fields.at(19)) : QString();
#elif defined(Q_OS_WIN)
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return QString();
    FILETIME created {}, exited {}, kernel {}, user {};
    const bool known = GetProcessTimes(process, &created, &exited, &kernel, &user);
    CloseHandle(process);
    if (!known)
        return QString();
    return QString::number((quint64(created.dwHighDateTime) << 32) | created.dwLowDateTime);
#else
    return QString();
#endif
}

QString ownProcessStart()
{
    static const QString own = processStart(QCoreApplication::applicationPid());
    return own;
}

bool processRuns(qint64 pid, const QString &start)
{
    if (pid <= 0)
        return false;
#ifdef Q_OS_WIN
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    // Being denied access still proves that a process has this number.
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    if (!running)
        return false;
#else
    // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
    // may not be signalled.
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return false;
#endif
    // The number may have gone to another process since.
    if (start.isEmpty())
        return true;
    const QString now = processStart(pid);
    return now.isEmpty() || now == start;
}
