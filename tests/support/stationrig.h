#pragma once

// A station in one process for the tests: its clock, what its slots show
// and the system's port list are played by the test (FakeSystem), and every
// port it opens is a simulated boot loader (or a silent application) at the
// far end of an in-process line. Records go to a real file. The station's
// lines go to `sink`, the console unless a test gives its own front end.

#include "bootloadersimulator.h"
#include "manualtimers.h"
#include "flasher.h"
#include "nativefile.h"
#include "portfacts.h"
#include "records.h"
#include "signalwatcher.h"
#include "slotlocks.h"
#include "station.h"
#include "stationassembly.h"
#include "testimage.h"
#include "textsink.h"

#include <QAbstractEventDispatcher>
#include <QCryptographicHash>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>


// A board as the operator handles it: its boot loader, and what it becomes
// after the reboot command.
struct Board
{
    enum class AfterReboot {
        Application,     // restarts into its application, which never answers
        BootLoader,      // comes back in its boot loader
    };

    QString serial;
    AfterReboot afterReboot = AfterReboot::Application;
    bool hangsUpAtReboot = true; // its USB device goes away with the restart
    QString restartNode;         // where it comes back; empty: where it was
    int bootLoaderReturns = 1000; // BootLoader: how many times; then its application

    bool running = false; // its application runs
    QList<BootloaderSimulator *> bootLoaderLines;
    QList<BootloaderSimulator *> applicationLines;

    static int handshakes(const QList<BootloaderSimulator *> &lines)
    {
        int count = 0;
        for (const BootloaderSimulator *line : lines)
            count += int(line->commandLog().count(0));
        return count;
    }
    int bootLoaderHandshakes() const { return handshakes(bootLoaderLines); }
    int applicationHandshakes() const { return handshakes(applicationLines); }
    int updates() const
    {
        int count = 0;
        for (const BootloaderSimulator *line : bootLoaderLines)
            count += line->completedSessions();
        return count;
    }
    bool received(const QByteArray &image) const
    {
        for (const BootloaderSimulator *line : bootLoaderLines)
            if (line->completedSessions() > 0 && line->image() == image && line->violations().isEmpty())
                return true;
        return false;
    }
};

// The world around the station: slot paths that are links to nodes, nodes
// with boards behind them, and a clock that moves only when told.
class FakeSystem : public StationSystem
{
public:
    struct Node
    {
        Board *board = nullptr;
        int refusals = 0;  // opens refused (permission denied) before one works
        int shortages = 0; // opens failed for want of descriptors before one works
        int identity = 0;  // a node made anew is another node, whatever its name
        qint64 madeAt = 0; // when it appeared, on the clock
    };

    qint64 now = 10000;
    ManualTimers clock {now};
    QMap<QString, QString> links; // a slot's path -> the node it leads to now
    QMap<QString, Node> nodes;
    int opens = 0;
    int nodesMade = 0;
    QObject owner; // the simulators' parent

    // COM ports are answered as Qt answers on Windows, on every system: the
    // list gives each one's path ("\\.\COM3"), and a port is found by any
    // spelling of its name.
    static bool isComPort(const QString &node) { return node.startsWith(QLatin1String("COM")); }
    static QString listed(const QString &node)
    {
        return isComPort(node) ? QStringLiteral("\\\\.\\") + node : node;
    }
    // Where a node's device is plugged in, as Windows tells it (its location
    // path): a slot may be named by it.
    QMap<QString, QString> places; // node -> place
    // A slot's path (a link, a place, any spelling of a COM port) -> its node.
    QString resolveSlot(const QString &path) const
    {
        if (PortLookup::isLocationPath(path))
            for (auto it = places.cbegin(); it != places.cend(); ++it)
                if (it.value() == path && nodes.contains(it.key()))
                    return it.key();
        return resolve(path);
    }
    // A name as a port is opened by: no place, since no port opens by it.
    QString resolve(const QString &path) const
    {
        const QString node = links.value(path, path);
        if (nodes.contains(node))
            return node;
        for (auto it = nodes.cbegin(); it != nodes.cend(); ++it)
            if (isComPort(it.key()) && PortLookup::windowsPortKey(it.key()) == PortLookup::windowsPortKey(node))
                return it.key();
        return node;
    }
    QString slotOf(const QString &node) const
    {
        for (auto it = links.cbegin(); it != links.cend(); ++it)
            if (it.value() == node)
                return it.key();
        return QString();
    }

    qint64 nowMs() const override { return now; }
    mutable QStringList asked; // every slot path observed or followed, in order
    SlotObservation observe(const QString &path) const override
    {
        asked.append(path);
        SlotObservation seen;
        const QString node = resolveSlot(path);
        seen.present = nodes.contains(node);
        if (seen.present) {
            seen.device.node = listed(node);
            seen.device.serialNumber = nodes.value(node).board->serial;
            seen.device.nodeId = QString::number(nodes.value(node).identity);
            seen.sinceMs = nodes.value(node).madeAt;
        }
        return seen;
    }
    QString nodeOf(const QString &path) const override
    {
        asked.append(path);
        const QString node = resolveSlot(path);
        return nodes.contains(node) ? listed(node) : QString();
    }
    QString placeOf(const QString &port) const override { return places.value(resolve(port)); }
    QSet<QString> reportedPorts() const override
    {
        ++listReads;
        QSet<QString> ports;
        for (const QString &node : nodes.keys())
            ports.insert(listed(node));
        return ports;
    }
    bool watchesFolders() const override { return false; }
    // Whether the system says when its port list changes (Windows' registry
    // of serial ports), and what the station asked to be told.
    bool notifies = false;
    std::function<void()> portsChanged;
    mutable int listReads = 0;
    bool notifyPortChanges(std::function<void()> changed) override
    {
        if (notifies)
            portsChanged = std::move(changed);
        return notifies;
    }
    Timers &timers() override { return clock; }

    UpdateSession::OpenedLine open(const QString &port)
    {
        ++opens;
        UpdateSession::OpenedLine opened;
        const QString node = resolve(port);
        opened.facts.port = port;
        opened.facts.location = listed(node);
        if (!nodes.contains(node)) {
            opened.failure = OpenFailure::NoSuchPort;
            opened.reason = QStringLiteral("No such file or directory");
            return opened;
        }
        Node &at = nodes[node];
        opened.facts.serialNumber = at.board->serial;
        if (at.shortages > 0) {
            --at.shortages;
            opened.failure = OpenFailure::OutOfResources;
            opened.reason = QString::fromLocal8Bit(std::strerror(EMFILE));
            return opened;
        }
        if (at.refusals > 0) {
            --at.refusals;
            opened.failure = OpenFailure::PermissionDenied;
            opened.reason = QStringLiteral("Permission denied");
            return opened;
        }
        auto *line = new BootloaderSimulator(&owner);
        Board *board = at.board;
        if (board->running) {
            line->setSilent(true);
            board->applicationLines.append(line);
        } else {
            board->bootLoaderLines.append(line);
            QObject::connect(line, &BootloaderSimulator::rebooted, &owner, [this, board, line, node] {
                restart(board, line, node);
            }, Qt::QueuedConnection);
        }
        opened.line = line->openInProcess();
        return opened;
    }

    // Plugs `board` in at `node`; a slot's path, if given, becomes its link.
    void plug(Board *board, const QString &node, const QString &slotPath = QString())
    {
        make(node, board);
        if (!slotPath.isEmpty())
            links.insert(slotPath, node);
    }
    void make(const QString &node, Board *board)
    {
        Node made;
        made.board = board;
        made.identity = ++nodesMade;
        made.madeAt = now;
        nodes.insert(node, made);
    }
    void pull(const QString &slotPath)
    {
        nodes.remove(resolve(slotPath));
        links.remove(slotPath);
    }

private:
    // The reboot command arrived: the board goes away and comes back as
    // its application (or its boot loader), on the node it names.
    void restart(Board *board, BootloaderSimulator *line, const QString &node)
    {
        const QString slotPath = slotOf(node);
        if (board->hangsUpAtReboot) {
            line->hangUp();
            nodes.remove(node);
        }
        if (board->afterReboot == Board::AfterReboot::BootLoader && board->bootLoaderReturns-- == 0)
            board->afterReboot = Board::AfterReboot::Application;
        board->running = board->afterReboot == Board::AfterReboot::Application;
        const QString back = board->restartNode.isEmpty() ? node : board->restartNode;
        if (!nodes.contains(back))
            make(back, board);
        if (!slotPath.isEmpty())
            links.insert(slotPath, back);
    }
};

QList<QJsonObject> readRecords(const QString &path)
{
    QFile file(path);
    QList<QJsonObject> records;
    if (!file.open(QIODevice::ReadOnly))
        return records;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines)
        if (!line.isEmpty())
            records.append(QJsonDocument::fromJson(line).object());
    return records;
}

// A station over a FakeSystem, its records in a folder of its own.
// The station's lines where no front end listens: failures on stderr, as
// the console prints them with -q.
struct QuietSink : TextSink
{
    void line(const QString &) override {}
    void detail(const QString &) override {}
    void failure(const QString &text) override { std::fprintf(stderr, "%s\n", qPrintable(text)); }
};

// Every line the station said (its events and failures), for a test to read.
struct SaidLines : TextSink
{
    QStringList all;
    void line(const QString &text) override { all.append(text); }
    void detail(const QString &) override {}
    void failure(const QString &text) override { all.append(text); }
};

struct StationRig
{
    static constexpr qint64 windowMs = 5000;

    explicit StationRig(const QStringList &slotNames, const QString &recordPath = QString(), TextSink *sink = nullptr,
                        int imageBytes = defaultImageBytes)
        : StationRig(settingsOf(slotNames), recordPath, sink, imageBytes)
    {
    }
    static constexpr int defaultImageBytes = 4096 + 100;
    static QList<SlotSetting> settingsOf(const QStringList &slotNames)
    {
        QList<SlotSetting> settings;
        for (const QString &name : slotNames)
            settings.append(SlotSetting {name, slotPath(name)});
        return settings;
    }
    explicit StationRig(const QList<SlotSetting> &settings, const QString &recordPath = QString(), TextSink *sink = nullptr,
                        int imageBytes = defaultImageBytes, const BrokerSettings &broker = BrokerSettings())
        : image(testImage(imageBytes))
        , console(sink ? *sink : quiet)
        , flasher(image, ImageFacts {QStringLiteral("test"), QString(), image.size(), QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()), {}, {}}, RecordOrigin {QStringLiteral("test"), QStringLiteral("line 3"), {}, {}, {}}, console)
    {
        recordFile = recordPath.isEmpty() ? folder.filePath(QStringLiteral("records.jsonl")) : recordPath;
        QString error;
        if (!records.open(recordFile, &error))
            qWarning("record file: %s", qPrintable(error));
        flasher.setRecordFile(&records);
        flasher.setLinesEnabled(false);
        flasher.setLineOpener(LineOpener::direct([this](const QString &port) { return system.open(port); }));
        // A silent port is known to be silent at once: nothing waits in real time.
        flasher.setStepTimeout(100);
        flasher.setTimers(system.timers());
        // As the front ends start it, on the test's system.
        StationPlan plan;
        plan.slotSettings = settings;
        plan.restartWindowMs = windowMs;
        plan.broker = broker;
        plan.statePath = folder.filePath(QStringLiteral("station.txt"));
        // The image's file: one of the test's that never changes (the
        // compiled-in image's would be this test program).
        plan.image = folder.filePath(QStringLiteral("image.bin"));
        assembly = std::make_unique<StationAssembly>(flasher, console, records, locks, signalWatcher, plan, system);
        station = &assembly->station();
        // Nothing is kept across restarts unless a test asks (keepMemoryIn).
        station->setMemory(nullptr);
    }

    // The station keeps what it knows of its slots in `where`, under
    // `stationName`.
    void keepMemoryIn(const QString &where, const QString &stationName = QString())
    {
        memory = std::make_unique<StationMemory>(where, stationName);
        station->setMemory(memory.get());
    }

    bool start()
    {
        QString error;
        if (!assembly->start(&error))
            qWarning("the station does not start: %s", qPrintable(error));
        return error.isEmpty();
    }
    static QString slotPath(const QString &name) { return QStringLiteral("/dev/serial/by-path/slot-") + name; }
    // The clock moved on by `ms` (every alarm due on the way fired), and
    // the station looks.
    // A record on its way to the disk lands first: time moved by hand is
    // not a disk that took that long (a test of a disk that hangs moves
    // system.clock itself).
    void advance(qint64 ms)
    {
        QElapsedTimer real;
        real.start();
        while (diskBusy() && real.elapsed() < 10000)
            QTest::qWait(1);
        system.clock.advanceTo(system.now + ms);
        station->look();
    }
    bool diskBusy() const { return flasher.recordsMissing() > 0 && !flasher.recordsBlocked(); }
    // Runs the event loop until `done`. Whenever nothing is left to do now
    // and no record is on its way to the disk, the clock moves on to the
    // next alarm, as real time would: a retry, a look, a deadline. False
    // when `done` has not come within `limitMs` on the clock (or 10 s of
    // real time, for what the disk's threads do).
    bool until(const std::function<bool()> &done, qint64 limitMs = 60000, int realLimitMs = 10000)
    {
        const qint64 end = system.now + limitMs;
        QElapsedTimer real;
        real.start();
        QElapsedTimer outOfTime; // since the clock reached its limit
        while (!done()) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents))
                continue;
            const qint64 next = system.clock.nextDue();
            if (!diskBusy() && next >= 0 && next <= end) {
                system.clock.advanceTo(next);
                continue;
            }
            if (!diskBusy() && !outOfTime.isValid())
                outOfTime.start();
            if (real.elapsed() > realLimitMs || (outOfTime.isValid() && outOfTime.elapsed() > realLimitMs / 20))
                return false;
            QTest::qWait(1);
        }
        return true;
    }
    // A board (serial number SN-`serial`) put into slot A, flashed, its
    // record written, taken out again, and the restart window let pass.
    bool flashOneInSlotA(int serial)
    {
        Board board;
        board.serial = QStringLiteral("SN-%1").arg(serial);
        const int before = int(recorded().size());
        system.plug(&board, QStringLiteral("/dev/ttyUSB0"), slotPath(QStringLiteral("A")));
        station->look();
        const bool done = until([&] { return int(recorded().size()) == before + 1 && idle(); });
        system.pull(slotPath(QStringLiteral("A")));
        advance(3 * windowMs);
        return done;
    }
    QList<QJsonObject> recorded() const { return readRecords(recordFile); }
    // The published table, one row per line.
    QString table() const
    {
        station->tablePublished(5000);
        QFile file(folder.filePath(QStringLiteral("station.txt")));
        PublishedTable published;
        if (!file.open(QIODevice::ReadOnly) || !published.fromJson(file.readAll()))
            return QString();
        return (published.head + published.slotRows).join(QLatin1Char('\n'));
    }
    // A slot as the station publishes it for other front ends.
    QJsonObject published(const QString &slot) const
    {
        station->tablePublished(5000);
        QFile file(folder.filePath(QStringLiteral("station.txt")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QJsonArray entries = QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("slots")).toArray();
        for (const QJsonValue &entry : entries)
            if (entry.toObject().value(QLatin1String("slot")).toString() == slot)
                return entry.toObject();
        return {};
    }
    QString row(const QString &slot) const
    {
        const QStringList rows = table().split(QLatin1Char('\n'));
        for (const QString &line : rows)
            if (line.startsWith(slot + QLatin1Char(' ')))
                return line;
        return QString();
    }
    // No update runs and no record is on its way to the disk (unless the
    // disk is known to refuse or hang: then the records wait).
    bool idle() const { return flasher.running() == 0 && (flasher.recordsMissing() == 0 || flasher.recordsBlocked()); }

    QTemporaryDir folder;
    FakeSystem system;
    QByteArray image;
    QuietSink quiet;
    TextSink &console;
    // How each record is made durable: the system's, unless a test plays
    // the disk.
    RecordFile::Sync syncRecord;
    RecordFile records {[this](QFile &file, QString *error) {
        return syncRecord ? syncRecord(file, error) : NativeFile::sync(file, error);
    }};
    QString recordFile;
    Flasher flasher;
    std::unique_ptr<StationMemory> memory;
    SlotLocks locks; // none taken: no other station is asked
    SignalWatcher signalWatcher; // never installed: the test's process keeps its handlers
    std::unique_ptr<StationAssembly> assembly;
    struct StationOf
    {
        Station *held = nullptr;
        Station *operator->() const { return held; }
        Station *get() const { return held; }
        StationOf &operator=(Station *station)
        {
            held = station;
            return *this;
        }
    } station;
};

// QTRY_VERIFY and QTRY_COMPARE on a rig's clock: the event loop runs, and
// the clock moves on whenever nothing is left to do now.
#define RIG_VERIFY(rig, expr) QVERIFY2((rig).until([&] { return bool(expr); }), #expr)
#define RIG_VERIFY2(rig, expr, message) \
    do { \
        if (!(rig).until([&] { return bool(expr); })) \
            QVERIFY2(expr, message); \
    } while (false)
#define RIG_COMPARE(rig, actual, expected) \
    do { \
        (rig).until([&] { return (actual) == (expected); }); \
        QCOMPARE(actual, expected); \
    } while (false)
