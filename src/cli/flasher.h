#pragma once

#include "console.h"
#include "flashjob.h"
#include "records.h"

#include <QHash>
#include <QMap>
#include <QObject>

#include <functional>

// Runs flash jobs side by side and turns what they say into lines for a
// person, JSON on stdout (--json) and lines in the record file (--record).
class Flasher : public QObject
{
    Q_OBJECT

public:
    using Done = std::function<void(const FlashOutcome &)>;

    Flasher(const QByteArray &image, const ImageFacts &imageFacts, Console &console, QObject *parent = nullptr);

    void setRecordFile(RecordFile *file) { records = file; }
    void setJsonOutput(bool on) { json = on; }

    // Starts one engine over `ports` (all the system's when empty); `done`
    // runs once its record is written.
    void flash(const QStringList &ports, Done done = {});
    void stopAll();
    int running() const { return int(jobs.size()); }

    int failures() const
    {
        return counts.value(FlashResult::Failed) + counts.value(FlashResult::NoDevice)
                + counts.value(FlashResult::Interrupted);
    }
    int count(FlashResult result) const { return counts.value(result); }
    bool recordsFailed() const { return recordError; }

Q_SIGNALS:
    void idle();

private:
    void onText(FlashJob *job, const QString &text);
    void onFinished(FlashJob *job, const FlashOutcome &outcome);

    QByteArray image;
    ImageFacts imageFacts;
    Console &console;
    RecordFile *records = nullptr;
    bool json = false;
    bool recordError = false;
    QList<FlashJob *> jobs;
    QHash<FlashJob *, QString> heldTimeout;
    QMap<FlashResult, int> counts;
};
