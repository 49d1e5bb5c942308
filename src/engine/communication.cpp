/*
 * Relays what a port search and its update session report as signals that carry a port's name, and
 * turns the same events into translated sentences for the window. All connections are made once,
 * in the constructor, and their order decides what a listener hears first. A caller hands over the
 * image and the ports, then calls start(); from there the events drive everything until
 * onRunFinished() says the closing sentence and passes the result on.
 */
#include "communication.h"

#include <QCoreApplication>
#include <QEventLoop>

Communication::Communication()
    : search(this)
{
    // Qt calls the slots of one signal in the order they were connected. With the texts connected
    // first, "Connected to device" goes out before the typed portOpened(); moving this call down
    // would swap the two.
    connectTexts();
    UpdateSession &session = search.session();
    connect(&search, &PortSearch::attemptStarted, this,
            [this](const AttemptRef &, const PortFacts &facts) { emit attemptStarted(facts); });
    connect(&session, &UpdateSession::portOpened, this, [this](const AttemptRef &a) { emit portOpened(a.port); });
    connect(&session, &UpdateSession::handshakeAccepted, this,
            [this](const AttemptRef &a, quint16 chunk) { emit handshakeAccepted(a.port, chunk); });
    connect(&session, &UpdateSession::fileAccepted, this, [this](const AttemptRef &a) { emit fileAccepted(a.port); });
    connect(&session, &UpdateSession::bytesAcknowledged, this,
            [this](const AttemptRef &a, qint64 acknowledged, qint64 total) {
                emit bytesAcknowledged(a.port, acknowledged, total);
            });
    connect(&session, &UpdateSession::awaitingRestart, this,
            [this](const AttemptRef &a, int milliseconds) { emit awaitingRestart(a.port, milliseconds); });
    connect(&search, &PortSearch::attemptFinished, this, &Communication::attemptFinished);
    connect(&search, &PortSearch::runFinished, this, &Communication::onRunFinished);
}

Communication::~Communication() = default;

// The window's texts, each at the moment and in the words the window has
// always shown them; whole sentences for the translator, the port a %1.
void Communication::connectTexts()
{
    UpdateSession &session = search.session();
    connect(&session, &UpdateSession::lineError, this,
            [this](const AttemptRef &a, QSerialPort::SerialPortError error, const QString &reason) {
                if (error == QSerialPort::ResourceError)
                    emit sendIntermediatetError(tr("Open port failed.") + QStringLiteral(": ") + reason);
                else
                    emit sendIntermediatetError(tr("On port: %1 communication error occured!").arg(a.port));
            });
    connect(&session, &UpdateSession::openFailed, this,
            [this](const AttemptRef &a) { emit sendStatusInfo(tr("Could not open port: %1").arg(a.port)); });
    connect(&session, &UpdateSession::portOpened, this,
            [this](const AttemptRef &a) { emit sendStatusInfo(tr("Connected to device: %1").arg(a.port)); });
    // A count of 0 would divide by zero, so it is shown as done. Otherwise 2 of 3 chunks give
    // 66.67, shown as 66.
    connect(&session, &UpdateSession::chunkSent, this, [this](const AttemptRef &a, int sent, int count) {
        // Division first, in double precision, then truncation.
        emit sendStatusProgressPercent(count == 0 ? 100u : uint(double(sent) / double(count) * 100.0));
        emit sendStatusInfo(tr("Updating device on port: %1").arg(a.port));
    });
    connect(&session, &UpdateSession::rebootSent, this, [this](const AttemptRef &a) {
        emit lastCommandRebootBoardSent();
        emit rebootSent(a.port);
    });
    connect(&session, &UpdateSession::rebootAnswered, this, [this] { emit sendSucess(tr("Update done.")); });
    connect(&session, &UpdateSession::answerRejected, this, [this](const AttemptRef &a, bool quiet) {
        // A quiet rejection drops only this first sentence; the one that names the port is said
        // either way.
        if (!quiet)
            emit sendIntermediatetError(tr("Update failed."));
        emit sendIntermediatetError(tr("Response from device on port: %1 is differend than expected!").arg(a.port));
    });
    connect(&session, &UpdateSession::timedOut, this, [this](const AttemptRef &a) {
        emit sendStatusInfo(tr("Operation timeout for port: %1.").arg(a.port));
    });
}

void Communication::onRunFinished(const RunResult &result)
{
    if (result.updated)
        emit sendSucess(tr("Device on port: %1 successfully updated.").arg(result.decisive.facts.port));
    else
        emit sendFlashProcessError(tr("Cannot find device to flash."));
    // Emitted after the closing sentence, so whoever acts on the typed result finds the window's
    // text already sent.
    emit runFinished(result);
}

void Communication::setFirmware(const QByteArray &image)
{
    search.setImage(image);
}

void Communication::setPortListProvider(PortListProvider provider)
{
    search.setPortListProvider(std::move(provider));
}

void Communication::setPorts(const QStringList &ports)
{
    search.setPorts(ports);
}

bool Communication::start()
{
    return search.start();
}

// The wait is a nested event loop: the search makes its progress inside processEvents(), and
// WaitForMoreEvents sleeps between events instead of spinning. Other slots run in there too, which
// is how stop() can end the wait early. This object has to outlive the loop, whose condition reads
// the search after each round.
void Communication::startUpdate()
{
    // A refused start has no search of its own to wait for. A second call from a slot while the
    // loop below turns also leaves here, and does not nest another loop.
    if (!start())
        return;
    while (search.isRunning())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void Communication::stop()
{
    search.stop();
}

void Communication::onKillThreads()
{
    stop();
}
