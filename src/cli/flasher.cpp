#include "flasher.h"

#include <cstdio>

namespace {

const QString timeoutPrefix = QStringLiteral("Operation timeout for port: ");

} // namespace

Flasher::Flasher(const QByteArray &image, const ImageFacts &imageFacts, Console &console, QObject *parent)
    : QObject(parent)
    , image(image)
    , imageFacts(imageFacts)
    , console(console)
{
}

void Flasher::flash(const QStringList &ports, Done done)
{
    auto *job = new FlashJob(ports, image, this);
    jobs.append(job);
    connect(job, &FlashJob::text, this, [this, job](const QString &t) { onText(job, t); });
    connect(job, &FlashJob::progress, this, [this](const QString &port, uint percent) {
        console.progress(port, percent, image.size());
    });
    connect(job, &FlashJob::finished, this, [this, job, done](const FlashOutcome &outcome) {
        onFinished(job, outcome);
        if (done)
            done(outcome);
        if (jobs.isEmpty())
            emit idle();
    });
    job->start();
}

void Flasher::stopAll()
{
    for (FlashJob *job : qAsConst(jobs))
        job->stop();
}

void Flasher::onText(FlashJob *job, const QString &text)
{
    // A device that restarts without answering its reboot command ends the
    // attempt at the request timer; that timeout is part of a success and
    // would only alarm a reader, so it waits for what comes next.
    const QString held = heldTimeout.take(job);
    if (text.startsWith(timeoutPrefix)) {
        if (!held.isEmpty())
            console.milestone(held);
        heldTimeout.insert(job, text);
        return;
    }
    const bool success = text.startsWith(QLatin1String("Device on port: "));
    if (!held.isEmpty() && !success)
        console.milestone(held);
    if (success)
        return; // printed with its time and rate when the job has finished
    console.milestone(text);
}

void Flasher::onFinished(FlashJob *job, const FlashOutcome &outcome)
{
    jobs.removeOne(job);
    job->deleteLater();
    const QString held = heldTimeout.take(job);
    counts[outcome.result] += 1;
    console.portDone(outcome.port);

    // A timeout that ended a failed attempt was held back as a possible part
    // of a success; it was not.
    const bool failed = outcome.result == FlashResult::Failed || outcome.result == FlashResult::NoDevice;
    if (failed && !held.isEmpty())
        console.milestone(held);
    const QString where = outcome.port.isEmpty() ? QStringLiteral("search") : outcome.port;
    switch (outcome.result) {
    case FlashResult::Updated: {
        const double seconds = outcome.transferSeconds > 0 ? outcome.transferSeconds : outcome.seconds;
        const double rate = seconds > 0 ? double(image.size()) / seconds / 1000.0 : 0;
        console.milestone(QStringLiteral("%1 %2 bytes in %3 s, %4 kB/s")
                                  .arg(outcome.message)
                                  .arg(image.size())
                                  .arg(seconds, 0, 'f', 2)
                                  .arg(rate, 0, 'f', 1));
        break;
    }
    case FlashResult::Failed:
        console.milestone(QStringLiteral("%1: update failed: %2").arg(where, outcome.reason));
        break;
    case FlashResult::NoDevice:
        console.milestone(QStringLiteral("%1: no boot loader answered").arg(where));
        break;
    case FlashResult::Interrupted:
        console.milestone(QStringLiteral("%1: interrupted").arg(where));
        break;
    }

    const QByteArray line = recordLine(outcome, describePort(outcome.port), imageFacts);
    if (json) {
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fflush(stdout);
    }
    if (records) {
        QString error;
        if (!records->append(line, &error)) {
            recordError = true;
            Console::error(QStringLiteral("cannot write the record: %1").arg(error));
        }
    }
}
