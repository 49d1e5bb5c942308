#include "flashjob.h"

#include "communication.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

namespace {

const QString updatingPrefix = QStringLiteral("Updating device on port: ");
const QString connectedPrefix = QStringLiteral("Connected to device: ");
const QString updatedPrefix = QStringLiteral("Device on port: ");
const QString updatedSuffix = QStringLiteral(" successfully updated.");

} // namespace

QString flashResultName(FlashResult result)
{
    switch (result) {
    case FlashResult::Updated: return QStringLiteral("updated");
    case FlashResult::Failed: return QStringLiteral("failed");
    case FlashResult::NoDevice: return QStringLiteral("no-device");
    case FlashResult::Interrupted: return QStringLiteral("interrupted");
    }
    return QString();
}

FlashJob::FlashJob(const QStringList &ports, const QByteArray &image, QObject *parent)
    : QObject(parent)
    , portList(ports)
    , image(image)
{
    qRegisterMetaType<FlashOutcome>();
}

FlashJob::~FlashJob()
{
    if (thread) {
        stop();
        thread->wait();
        delete thread;
    }
}

void FlashJob::start()
{
    if (thread)
        return;
    thread = QThread::create([this] { run(); });
    thread->start();
}

void FlashJob::stop()
{
    stopRequested = true;
    QMutexLocker locker(&engineLock);
    if (engine)
        QMetaObject::invokeMethod(engine, "onKillThreads", Qt::QueuedConnection);
}

// Runs on the job's own thread: the engine, its port and its timer are made
// here, so that its nested event loop serves only them.
void FlashJob::run()
{
    FlashOutcome outcome;
    outcome.started = QDateTime::currentDateTimeUtc();
    QElapsedTimer clock;
    clock.start();

    Communication local;
    local.setFirmware(image);
    // No ports given: the window's search over every port the system reports.
    if (!portList.isEmpty())
        local.setPortListProvider([this] { return portList; });

    // The port that got furthest: a data frame sent means a boot loader
    // answered there, whatever happened after.
    QString lastText;
    QString reason;
    QString dataPort;
    QString attemptPort;
    QString successPort;
    uint lastPercent = 101;
    qint64 attemptStartNs = 0;
    QObject::connect(&local, &Communication::lastCommandRebootBoardSent, &local, [&] {
        outcome.transferSeconds = double(clock.nsecsElapsed() - attemptStartNs) / 1e9;
    });
    auto forward = [this, &lastText](const QString &t) {
        lastText = t;
        QMetaObject::invokeMethod(this, [this, t] { emit text(t); }, Qt::QueuedConnection);
    };
    QObject::connect(&local, &Communication::sendStatusInfo, &local, [&](const QString &t) {
        // One per chunk; progress carries the same news.
        if (t.startsWith(updatingPrefix))
            return;
        if (t.startsWith(QLatin1String("Operation timeout")) && reason.isEmpty())
            reason = t;
        if (t.startsWith(connectedPrefix)) {
            reason.clear();
            lastPercent = 101;
            attemptPort = t.mid(connectedPrefix.size());
            attemptStartNs = clock.nsecsElapsed();
        }
        forward(t);
    });
    QObject::connect(&local, &Communication::sendIntermediatetError, &local, [&](const QString &t) {
        // Every open reports its NoError (and a pty its refused modem-line
        // ioctls) this way; that is no reason.
        if (t.endsWith(QLatin1String(" communication error occured!")))
            return;
        lastText = t;
        reason = t;
    });
    QObject::connect(&local, &Communication::sendFlashProcessError, &local, forward);
    QObject::connect(&local, &Communication::sendSucess, &local, [&](const QString &t) {
        if (t.startsWith(updatedPrefix) && t.endsWith(updatedSuffix))
            successPort = t.mid(updatedPrefix.size(), t.size() - updatedPrefix.size() - updatedSuffix.size());
        forward(t);
    });
    QObject::connect(&local, &Communication::sendStatusProgressPercent, &local, [&](uint percent) {
        // The engine reports a chunk's percentage before its "Updating" text.
        dataPort = attemptPort;
        // Every hop to the main thread wakes it; a percentage it has seen
        // already is not worth one (an image has hundreds of chunks).
        if (percent == lastPercent)
            return;
        lastPercent = percent;
        const QString port = attemptPort;
        QMetaObject::invokeMethod(this, [this, port, percent] { emit progress(port, percent); }, Qt::QueuedConnection);
    });

    {
        QMutexLocker locker(&engineLock);
        engine = &local;
    }
    if (!stopRequested)
        local.startUpdate();
    {
        QMutexLocker locker(&engineLock);
        engine = nullptr;
    }

    outcome.message = lastText;
    outcome.reason = reason;
    outcome.seconds = double(clock.nsecsElapsed()) / 1e9;
    if (!successPort.isEmpty()) {
        outcome.result = FlashResult::Updated;
        outcome.port = successPort;
    } else if (stopRequested) {
        outcome.result = FlashResult::Interrupted;
        outcome.port = dataPort.isEmpty() && portList.size() == 1 ? portList.first() : dataPort;
    } else if (!dataPort.isEmpty()) {
        outcome.result = FlashResult::Failed;
        outcome.port = dataPort;
    } else {
        outcome.result = FlashResult::NoDevice;
        outcome.port = portList.size() == 1 ? portList.first() : QString();
    }
    QMetaObject::invokeMethod(this, [this, outcome] { emit finished(outcome); }, Qt::QueuedConnection);
}
