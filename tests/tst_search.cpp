// The search over ports: each port a simulated boot loader (or nothing) on
// its own pseudo-terminal, handed to the engine through its port list.

#include "bootloadersimulator.h"
#include "engineprobe.h"
#include "signalrecorder.h"

#include <QSerialPort>
#include <QtTest>

#include <memory>

using Sim = BootloaderSimulator;

namespace {

const QByteArray image = QByteArray(3000, '\x5A') + QByteArray(1000, '\0') + QByteArray(97, '\n');

QString connected(const QString &port) { return QStringLiteral("Connected to device: ") + port; }
QString timedOut(const QString &port) { return QStringLiteral("Operation timeout for port: ") + port + QLatin1Char('.'); }
QString updated(const QString &port) { return QStringLiteral("Device on port: ") + port + QStringLiteral(" successfully updated."); }
const QString notFound = QStringLiteral("Cannot find device to flash.");

std::unique_ptr<Sim> device(quint16 chunk = 1024)
{
    auto sim = std::make_unique<Sim>();
    if (!sim->open())
        return nullptr;
    sim->setGrantedChunkSize(chunk);
    return sim;
}

Sim::Fault fault(Sim::FaultKind kind, Sim::Phase phase, int chunk = 0)
{
    Sim::Fault f;
    f.kind = kind;
    f.phase = phase;
    f.chunk = chunk;
    return f;
}

// Info texts without the per-chunk progress line.
QStringList milestones(const SignalRecorder &recorder)
{
    QStringList out;
    for (const QString &e : recorder.all())
        if ((e.startsWith(QLatin1String("info: ")) && !e.contains(QLatin1String("Updating device")))
            || e.startsWith(QLatin1String("success: ")) || e.startsWith(QLatin1String("error: ")))
            out.append(e);
    return out;
}

QString info(const QString &text) { return QStringLiteral("info: ") + text; }

} // namespace

class FakeWindow : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void killThreads();
};

class SearchTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void noPortReported()
    {
        EngineProbe engine;
        SignalRecorder recorder(&engine);
        engine.setFirmware(image);
        engine.usePorts({});
        engine.startUpdate();
        QCOMPARE(recorder.all(), QStringList {QStringLiteral("error: ") + notFound});
    }

    void emptyImageTouchesNothing()
    {
        auto sim = device();
        QVERIFY(sim);
        EngineProbe engine;
        SignalRecorder recorder(&engine);
        int listed = 0;
        engine.setPortListProvider([&] { ++listed; return QStringList {sim->portPath()}; });
        engine.startUpdate();
        QCOMPARE(recorder.all(), QStringList());
        QCOMPARE(listed, 0);
        QVERIFY(!engine.port.isOpen());
        QCOMPARE(sim->bytesReceived(), 0);
    }

    void portsThatCannotBeOpened()
    {
        PtyPair held;
        QVERIFY(held.open());
        QSerialPort holder(held.slavePath());
        QVERIFY(holder.open(QIODevice::ReadWrite));
        const QString missing = QStringLiteral("/dev/no-such-serial-port");

        EngineProbe engine;
        SignalRecorder recorder(&engine);
        engine.setFirmware(image);
        engine.usePorts({missing, held.slavePath()});
        engine.startUpdate();
        QCOMPARE(milestones(recorder),
                 (QStringList {info(QStringLiteral("Could not open port: ") + missing),
                               info(QStringLiteral("Could not open port: ") + held.slavePath()),
                               QStringLiteral("error: ") + notFound}));
        QVERIFY(!engine.port.isOpen());
    }

    void silentPortThenDevice()
    {
        PtyPair silent;
        QVERIFY(silent.open());
        auto sim = device();
        auto untouched = device();
        QVERIFY(sim && untouched);

        EngineProbe engine;
        SignalRecorder recorder(&engine);
        engine.setFirmware(image);
        engine.usePorts({silent.slavePath(), sim->portPath(), untouched->portPath()});
        engine.startUpdate();

        const QString p1 = silent.slavePath(), p2 = sim->portPath();
        QCOMPARE(milestones(recorder),
                 (QStringList {info(connected(p1)), info(timedOut(p1)), info(connected(p2)), info(timedOut(p2)),
                               QStringLiteral("success: ") + updated(p2)}));
        QVERIFY(silent.readAvailable().startsWith(Protocol::connectFrame().toBase64()));
        QCOMPARE(sim->image(), image);
        QCOMPARE(sim->violations(), QStringList());
        QCOMPARE(untouched->bytesReceived(), 0);
        QVERIFY(!engine.port.isOpen());
        // Every open reports the port's NoError as an intermediate text.
        QVERIFY(recorder.of(QStringLiteral("intermediate"))
                        .contains(QStringLiteral("On port: ") + p2 + QStringLiteral(" communication error occured!")));
    }

    // A good answer to the reboot command ends the search at once: no
    // timeout is reported, and the timer is not left running.
    void goodRebootAnswerEndsTheSearchAtOnce()
    {
        auto sim = device(512);
        QVERIFY(sim);
        sim->setRebootAnswer(Sim::RebootAnswer::Ok);
        EngineProbe engine;
        SignalRecorder recorder(&engine);
        engine.setFirmware(image);
        engine.usePorts({sim->portPath()});
        engine.startUpdate();

        const QString p = sim->portPath();
        QCOMPARE(milestones(recorder), (QStringList {info(connected(p)), QStringLiteral("success: Update done."),
                                                     QStringLiteral("success: ") + updated(p)}));
        QCOMPARE(sim->image(), image);
        QVERIFY(!engine.requestTimer->isActive());
        QVERIFY(!engine.port.isOpen());
    }

    void refusedRebootIsNoSuccess_data()
    {
        QTest::addColumn<bool>("secondDevice");
        QTest::newRow("alone") << false;
        QTest::newRow("then a good device") << true;
    }
    void refusedRebootIsNoSuccess()
    {
        QFETCH(bool, secondDevice);
        auto refusing = device();
        auto good = device();
        QVERIFY(refusing && good);
        refusing->setRebootAnswer(Sim::RebootAnswer::Refusal);
        EngineProbe engine;
        SignalRecorder recorder(&engine);
        engine.setFirmware(image);
        QStringList ports {refusing->portPath()};
        if (secondDevice)
            ports.append(good->portPath());
        engine.usePorts(ports);
        engine.startUpdate();

        QVERIFY(!recorder.of(QStringLiteral("success")).contains(updated(refusing->portPath())));
        QVERIFY(recorder.of(QStringLiteral("intermediate")).contains(QStringLiteral("Update failed.")));
        QCOMPARE(recorder.all().last(), secondDevice ? QStringLiteral("success: ") + updated(good->portPath())
                                                     : QStringLiteral("error: ") + notFound);
    }

    // Half an answer from one port must not spoil the next port's answers.
    void staleHalfAnswerIsDropped()
    {
        auto noisy = device();
        auto good = device();
        QVERIFY(noisy && good);
        noisy->addFault(fault(Sim::FaultKind::HalfAnswerOnly, Sim::Phase::Connect));
        EngineProbe engine;
        SignalRecorder recorder(&engine);
        engine.setFirmware(image);
        engine.usePorts({noisy->portPath(), good->portPath()});
        engine.startUpdate();
        QCOMPARE(recorder.all().last(), QStringLiteral("success: ") + updated(good->portPath()));
        QCOMPARE(good->image(), image);
    }

    // Closing the window stops the search where it is: no further port hears
    // from the engine, and nothing is left open or running.
    void cancelStopsTheSearch_data()
    {
        QTest::addColumn<bool>("afterReboot");
        QTest::newRow("second of four ports waiting") << false;
        QTest::newRow("after the reboot command") << true;
    }
    void cancelStopsTheSearch()
    {
        QFETCH(bool, afterReboot);
        std::vector<std::unique_ptr<Sim>> sims;
        QStringList ports;
        for (int i = 0; i < 4; ++i) {
            sims.push_back(device());
            QVERIFY(sims.back());
            sims.back()->setSilent(i == 0 || (i == 1 && !afterReboot));
            ports.append(sims.back()->portPath());
        }
        EngineProbe engine;
        SignalRecorder recorder(&engine);
        FakeWindow window;
        engine.connectToWindow(&window);
        engine.setFirmware(image);
        engine.usePorts(ports);
        if (afterReboot)
            connect(sims[1].get(), &Sim::rebooted, &window, &FakeWindow::killThreads);
        else
            connect(sims[1].get(), &Sim::frameReceived, &window, &FakeWindow::killThreads);
        engine.startUpdate();

        QVERIFY(!recorder.all().contains(info(connected(ports[2]))));
        QCOMPARE(sims[2]->bytesReceived(), 0);
        QCOMPARE(sims[3]->bytesReceived(), 0);
        QVERIFY(!engine.port.isOpen());
        QVERIFY(!engine.requestTimer->isActive());
        QVERIFY(!recorder.all().contains(info(timedOut(ports[1]))));
        QCOMPARE(recorder.all().last(), afterReboot ? QStringLiteral("success: ") + updated(ports[1])
                                                    : QStringLiteral("error: ") + notFound);
    }

    // The line dies in the middle of the transfer: the attempt ends at the
    // timer and the next port is tried.
    void hangUpMidTransfer()
    {
        auto dying = device(256);
        auto good = device();
        QVERIFY(dying && good);
        dying->addFault(fault(Sim::FaultKind::HangUp, Sim::Phase::Data, 3));
        const QString p1 = dying->portPath();
        EngineProbe engine;
        SignalRecorder recorder(&engine);
        engine.setFirmware(image);
        engine.usePorts({p1, good->portPath()});
        engine.startUpdate();

        // The dead line shows as a resource error, which closes the port at once.
        const QStringList intermediate = recorder.of(QStringLiteral("intermediate"));
        QVERIFY(std::any_of(intermediate.begin(), intermediate.end(),
                            [](const QString &t) { return t.startsWith(QLatin1String("Open port failed.: ")); }));
        QVERIFY(recorder.all().contains(info(timedOut(p1))));
        QCOMPARE(recorder.all().last(), QStringLiteral("success: ") + updated(good->portPath()));
        QCOMPARE(good->image(), image);
    }

    void nestedStartIsRefused()
    {
        auto sim = device(256);
        QVERIFY(sim);
        sim->setRebootAnswer(Sim::RebootAnswer::Ok);
        EngineProbe engine;
        SignalRecorder recorder(&engine);
        engine.setFirmware(image);
        engine.usePorts({sim->portPath()});
        bool nestedCallMade = false;
        QStringList eventsOfNestedCall;
        connect(sim.get(), &Sim::frameReceived, this, [&](int code) {
            if (code != CmdData || nestedCallMade)
                return;
            nestedCallMade = true;
            const int before = recorder.all().size();
            engine.startUpdate();
            eventsOfNestedCall = recorder.all().mid(before);
        });
        engine.startUpdate();

        QVERIFY(nestedCallMade);
        QCOMPARE(eventsOfNestedCall, QStringList());
        QCOMPARE(sim->commandLog().count(CmdConnect), 1);
        QCOMPARE(sim->image(), image);
        QCOMPARE(recorder.all().last(), QStringLiteral("success: ") + updated(sim->portPath()));
    }
};

QTEST_GUILESS_MAIN(SearchTest)
#include "tst_search.moc"
