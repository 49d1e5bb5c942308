#pragma once

#include <QObject>
#include <QStringList>

class Communication;

// Everything the engine says, in order, as "<signal>: <text>" lines:
// info, success, intermediate, error, progress and reboot-sent.
class SignalRecorder : public QObject
{
    Q_OBJECT

public:
    explicit SignalRecorder(Communication *engine);

    QStringList all() const { return events; }
    QStringList of(const QString &kind) const;
    QList<uint> progress() const { return percentages; }
    void clear();

private:
    QStringList events;
    QList<uint> percentages;
};
