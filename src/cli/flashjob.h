#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QObject>
#include <QStringList>

#include <atomic>

class Communication;
class QThread;

// How one device's update ended, as the records name it.
enum class FlashResult { Updated, Failed, NoDevice, Interrupted };

struct FlashOutcome
{
    FlashResult result = FlashResult::NoDevice;
    QString port;     // the port that was updated, or the one that came furthest
    QString message;  // the engine's last text
    QString reason;   // what went wrong, for a person: the last text before the verdict
    QDateTime started;
    double seconds = 0;
    double transferSeconds = 0; // from the open of the updated port to its reboot command
};

// One run of the engine's search over a list of ports, on a thread of its own
// with its own event loop, so that a device waiting for its timer stalls no
// other device. Texts and progress arrive queued on the thread that made the
// job, in the order the engine sent them; finished() comes last.
class FlashJob : public QObject
{
    Q_OBJECT

public:
    FlashJob(const QStringList &ports, const QByteArray &image, QObject *parent = nullptr);
    ~FlashJob() override;

    void start();
    // Asks the engine to stop where it is: nothing more reaches the device.
    void stop();

Q_SIGNALS:
    void text(const QString &text);
    void progress(const QString &port, uint percent);
    void finished(const FlashOutcome &outcome);

private:
    void run();

    const QStringList portList;
    const QByteArray image;
    QThread *thread = nullptr;
    std::atomic<bool> stopRequested {false};
    QMutex engineLock;
    Communication *engine = nullptr;
};

Q_DECLARE_METATYPE(FlashOutcome)

QString flashResultName(FlashResult result);
