#pragma once

#include <QString>

class QLocale;

// Puts the window's texts (its own and the engine's) into the first of
// `locale`'s UI languages that has a translation compiled in, in place of
// any installed before. False when none has: the texts are then English, the
// program's own words, unchanged.
bool installWindowTranslation(const QLocale &locale, const QString &name = QStringLiteral("naviro2update"));
