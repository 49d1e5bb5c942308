#pragma once

#include <QByteArray>
#include <QString>

// File and port names as the system gives them. A Unix name is bytes, not
// necessarily UTF-8: a byte that is not part of valid UTF-8 is carried in
// the QString as a lone surrogate U+DC80..U+DCFF and turned back into that
// byte on the way out, so that no name is lost or changed on its way
// through the program. (Qt's own conversion would turn such bytes into
// U+FFFD, and the file could then not be found.)
namespace NativeName {

QString decode(const QByteArray &bytes);
QByteArray encode(const QString &name);

} // namespace NativeName
