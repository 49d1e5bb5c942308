#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Where the lines for a person go: a terminal (naviro2flash's console), a
// window's per-slot logs, or nowhere. The station and the flasher say what
// happened through this and never know which front end listens.
class TextSink
{
public:
    virtual ~TextSink() = default;

    virtual void line(const QString &text) = 0;
    virtual void detail(const QString &text) = 0;  // the verbose lines
    virtual void failure(const QString &text) = 0; // errors, never silenced
    virtual void progress(const QString &port, qint64 acknowledged, qint64 total)
    {
        Q_UNUSED(port) Q_UNUSED(acknowledged) Q_UNUSED(total)
    }
    virtual void portDone(const QString &port) { Q_UNUSED(port) }
    // A station's table, where the front end draws one in text.
    virtual void setBlock(const QStringList &block) { Q_UNUSED(block) }
    virtual int blockRows() const { return 0; }
    virtual bool isLive() const { return false; }
    virtual void bell() {}
};
