#pragma once

#include <QtGlobal>

// Whether process `pid` on this machine still runs naviro2flash (a number
// given to another program since counts as gone where the system tells).
bool naviro2flashRuns(qint64 pid);
