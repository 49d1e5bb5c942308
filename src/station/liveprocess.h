#pragma once

#include <QString>
#include <QtGlobal>

// What tells process `pid` from a later process given the same number: when
// it started (Linux: clock ticks since boot; Windows: its creation time), or
// empty where the system does not say. A process's name would not do: a
// station may run under another program's name (a product line's, a link's).
QString processStart(qint64 pid);
// This process's start, as processStart() tells it.
QString ownProcessStart();
// Whether process `pid` on this machine still runs, and, when `start` is
// given (and the system tells), is the process that started then.
bool processRuns(qint64 pid, const QString &start);
