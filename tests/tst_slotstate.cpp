// A station's slot as a state machine, on a fake clock: when an arrival is a
// new device to flash and when it is the updated device restarting.

#include "slotstate.h"

#include <QtTest>

namespace {

// One look at the slot at a moment, or the end of the update under way.
struct Step
{
    qint64 atMs;
    enum Kind { Look, Finished } kind;
    bool present = false;
    QString node;
    QString serial;
    QString usbId;
    bool updated = true; // Finished only
};

Step look(qint64 at, const QString &node, const QString &serial = {}, const QString &usb = {})
{
    return {at, Step::Look, true, node, serial, usb};
}
Step gone(qint64 at) { return {at, Step::Look, false, {}, {}, {}}; }
Step finished(qint64 at, bool updated = true) { return {at, Step::Finished, false, {}, {}, {}, updated}; }

using Steps = QList<Step>;
using Actions = QList<SlotState::Action>;

} // namespace

Q_DECLARE_METATYPE(Steps)
Q_DECLARE_METATYPE(Actions)
Q_DECLARE_METATYPE(SlotState::State)

class SlotStateTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void transitions_data()
    {
        using A = SlotState::Action;
        using S = SlotState::State;
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<Actions>("actions"); // of the looks, in order
        QTest::addColumn<SlotState::State>("end");

        const QString a = QStringLiteral("/dev/ttyACM0"), b = QStringLiteral("/dev/ttyACM1");
        QTest::newRow("a device appears")
                << Steps {gone(0), look(100, a)} << Actions {A::None, A::Flash} << S::Flashing;
        QTest::newRow("looks while flashing change nothing")
                << Steps {look(0, a), gone(50), look(60, b)} << Actions {A::Flash, A::None, A::None} << S::Flashing;
        QTest::newRow("the updated device stays: remove it")
                << Steps {look(0, a), finished(1000), look(1100, a), look(9000, a)} << Actions {A::Flash, A::None, A::None} << S::Done;
        QTest::newRow("restart inside the window")
                << Steps {look(0, a), finished(1000), gone(1200), look(1900, a)}
                << Actions {A::Flash, A::Left, A::RestartSeen} << S::Done;
        QTest::newRow("restart onto a new node")
                << Steps {look(0, a), finished(1000), gone(1100), look(1300, b)}
                << Actions {A::Flash, A::Left, A::RestartSeen} << S::Done;
        QTest::newRow("restart faster than a look: the slot leads to a new node")
                << Steps {look(0, a), finished(1000), look(1400, b)} << Actions {A::Flash, A::RestartSeen} << S::Done;
        QTest::newRow("back later than the window after leaving: a new device")
                << Steps {look(0, a), finished(1000), gone(1200), look(6300, a)}
                << Actions {A::Flash, A::Left, A::Flash} << S::Flashing;
        QTest::newRow("the window closes with the slot empty")
                << Steps {look(0, a), finished(1000), gone(1200), gone(6300)}
                << Actions {A::Flash, A::Left, A::None} << S::Empty;
        QTest::newRow("taken out after the window: the next board 1 s later is flashed")
                << Steps {look(0, a), finished(1000), gone(6100), look(7100, a)}
                << Actions {A::Flash, A::Left, A::Flash} << S::Flashing;
        QTest::newRow("another serial number right after a removal is flashed")
                << Steps {look(0, a, QStringLiteral("A1")), finished(1000), gone(1500), look(2000, a, QStringLiteral("B2"))}
                << Actions {A::Flash, A::Left, A::Flash} << S::Flashing;
        QTest::newRow("the same serial number on a new node is the restart")
                << Steps {look(0, a, QStringLiteral("A1")), finished(1000), gone(1100), look(1300, b, QStringLiteral("A1"))}
                << Actions {A::Flash, A::Left, A::RestartSeen} << S::Done;
        QTest::newRow("a swap faster than a look, another serial number")
                << Steps {look(0, a, QStringLiteral("A1")), finished(1000), look(1300, a, QStringLiteral("B2"))}
                << Actions {A::Flash, A::Flash} << S::Flashing;
        QTest::newRow("without serial numbers another USB id is another device")
                << Steps {look(0, a, {}, QStringLiteral("0483:5740")), finished(1000), gone(1100),
                          look(1300, a, {}, QStringLiteral("1a86:7523"))}
                << Actions {A::Flash, A::Left, A::Flash} << S::Flashing;
        QTest::newRow("a device whose update failed is flashed when it comes back")
                << Steps {look(0, a), finished(1000, false), gone(1200), look(1500, a)}
                << Actions {A::Flash, A::Left, A::Flash} << S::Flashing;
        QTest::newRow("a restarted device that is then taken out leaves the slot empty")
                << Steps {look(0, a), finished(1000), gone(1100), look(1300, a), gone(8000), look(9000, a)}
                << Actions {A::Flash, A::Left, A::RestartSeen, A::Left, A::Flash} << S::Flashing;
    }

    void transitions()
    {
        QFETCH(Steps, steps);
        QFETCH(Actions, actions);
        QFETCH(SlotState::State, end);

        SlotState slot; // the default window of 5 s
        Actions seen;
        for (const Step &step : steps) {
            if (step.kind == Step::Finished) {
                slot.flashFinished(step.updated, step.atMs);
                continue;
            }
            SlotObservation observation;
            observation.present = step.present;
            observation.device = DeviceIdentity {step.serial, step.usbId, step.node};
            seen.append(slot.observe(observation, step.atMs));
        }
        QCOMPARE(seen, actions);
        QCOMPARE(slot.state(), end);
    }

    // Without slots (no --port), a new port is the updated device restarting
    // only when the system knows who both are and they are the same.
    void restartOnAPortOfItsOwn_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("usbId");
        QTest::addColumn<qint64>("afterMs");
        QTest::addColumn<bool>("restart");
        QTest::newRow("same serial number, soon") << QStringLiteral("A1") << QStringLiteral("0483:5740") << qint64(800) << true;
        QTest::newRow("another serial number") << QStringLiteral("B2") << QStringLiteral("0483:5740") << qint64(800) << false;
        QTest::newRow("same USB id without serial numbers") << QString() << QStringLiteral("0483:5740") << qint64(800) << true;
        QTest::newRow("nothing known") << QString() << QString() << qint64(800) << false;
        QTest::newRow("too late") << QStringLiteral("A1") << QStringLiteral("0483:5740") << qint64(30000) << false;
    }
    void restartOnAPortOfItsOwn()
    {
        QFETCH(QString, serial);
        QFETCH(QString, usbId);
        QFETCH(qint64, afterMs);
        QFETCH(bool, restart);
        const DeviceIdentity updated {serial.isEmpty() ? QString() : QStringLiteral("A1"), usbId, QStringLiteral("/dev/ttyACM0")};
        const DeviceIdentity arrival {serial, usbId, QStringLiteral("/dev/ttyACM1")};
        QCOMPARE(SlotState::isRestartElsewhere(arrival, updated, 1000, 1000 + afterMs, 5000), restart);
    }

    // While a restart may still come, the station is told when to look again.
    void deadlineOfTheWindow()
    {
        SlotState slot(5000);
        SlotObservation there;
        there.present = true;
        there.device.node = QStringLiteral("/dev/ttyACM0");
        QCOMPARE(slot.observe(there, 0), SlotState::Action::Flash);
        slot.flashFinished(true, 1000);
        QCOMPARE(slot.deadlineMs(), qint64(-1));
        QCOMPARE(slot.observe(SlotObservation {}, 2000), SlotState::Action::Left);
        QCOMPARE(slot.deadlineMs(), qint64(7001));
        QCOMPARE(slot.observe(SlotObservation {}, 7001), SlotState::Action::None);
        QCOMPARE(slot.state(), SlotState::State::Empty);
        QCOMPARE(slot.deadlineMs(), qint64(-1));
    }
};

QTEST_GUILESS_MAIN(SlotStateTest)
#include "tst_slotstate.moc"
