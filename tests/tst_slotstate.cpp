// A station's slot as a state machine, on a fake clock: every arrival is
// asked (Flash, or Check within the restart window after an update), and
// only silence at a Check is the updated device restarting.

#include "slotstate.h"
#include "updateend.h"

#include <QtTest>

namespace {

// One look at the slot at a moment, or the end of the update under way.
struct Step
{
    // Milliseconds on the test's own clock. The slot is handed this number as the current time, so
    // a row can span 30 s without waiting; the steps of a row are listed in rising time.
    qint64 atMs;
    // Decides which fields transitions() reads: a Look uses present, the identity strings and
    // since, while a Finished step uses only outcome and atMs.
    enum Kind { Look, Finished } kind;
    bool present = false;
    QString node;
    QString serial;
    QString usbId;
    SlotState::Outcome outcome = SlotState::Outcome::Updated; // Finished only
    QString nodeId;    // which node sits at the path, if known
    qint64 since = -1; // when it appeared there, if known
};

// Leaves the node id empty and since at -1, so the slot has only the path, the serial number and
// the USB id to tell devices apart.
Step look(qint64 at, const QString &node, const QString &serial = {}, const QString &usb = {})
{
    // Aggregate initialization follows the member order of Step. A member added or moved there
    // must be matched here, in gone() and in finished(); swapped strings would still compile.
    return {at, Step::Look, true, node, serial, usb, SlotState::Outcome::Updated, {}, -1};
}
// A look that knows which node it sees and since when (the node's change time).
Step lookNode(qint64 at, const QString &node, const QString &nodeId, qint64 since)
{
    // Starts from look() so that serial number and USB id stay empty, which leaves the node id and
    // its change time as the evidence under test.
    Step step = look(at, node);
    step.nodeId = nodeId;
    step.since = since;
    return step;
}
Step gone(qint64 at) { return {at, Step::Look, false, {}, {}, {}, SlotState::Outcome::Updated, {}, -1}; }
Step finished(qint64 at, SlotState::Outcome outcome = SlotState::Outcome::Updated)
{
    // The false and the empty strings are fillers, since the replay loop hands a Finished step to
    // flashFinished() and never builds an observation from it.
    return {at, Step::Finished, false, {}, {}, {}, outcome, {}, -1};
}
Step silent(qint64 at) { return finished(at, SlotState::Outcome::Silent); }

using Steps = QList<Step>;
using Actions = QList<SlotState::Action>;
using Restarts = QList<bool>;

} // namespace

// QtTest stores column values in its table by meta type, so a type used in addColumn() or QFETCH()
// needs this declaration. The macro specializes a Qt template and therefore has to stand outside
// the anonymous namespace.
Q_DECLARE_METATYPE(Steps)
Q_DECLARE_METATYPE(Actions)
Q_DECLARE_METATYPE(Restarts)
Q_DECLARE_METATYPE(SlotState::State)
Q_DECLARE_METATYPE(SlotState::Action)
Q_DECLARE_METATYPE(SlotState::Outcome)
Q_DECLARE_METATYPE(FlashResult)
Q_DECLARE_METATYPE(AttemptCause)
Q_DECLARE_METATYPE(UpdateStep)
Q_DECLARE_METATYPE(OpenFailure)
Q_DECLARE_METATYPE(UpdateEnd::Kind)

class SlotStateTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // How an update in a slot ended, as the station reads it: every rule of
    // the decision is a row.
    void updateEnds_data()
    {
        using A = SlotState::Action;
        using K = UpdateEnd::Kind;
        using O = SlotState::Outcome;
        // The values streamed into a row must follow the order and the exact types of these
        // columns; QtTest checks the types only at run time.
        QTest::addColumn<FlashResult>("result");
        QTest::addColumn<AttemptCause>("cause");
        QTest::addColumn<UpdateStep>("step");
        QTest::addColumn<OpenFailure>("openFailure");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<A>("action");
        QTest::addColumn<bool>("byOperator");
        QTest::addColumn<bool>("stopping");
        QTest::addColumn<K>("kind");
        // Compared only when the kind is Ended or RefusedOpen. In the rows for StoppedByOperator,
        // Untried and WaitForResources the Failed given here is a filler that proves nothing.
        QTest::addColumn<O>("slotOutcome");
        QTest::addColumn<bool>("backInBootLoader");
        const auto none = OpenFailure::None;
        // The boot loader answered, yet answeredAfterSlotUpdate is expected false, because the
        // action was Flash and not a question asked after an earlier update.
        QTest::newRow("updated") << FlashResult::Updated << AttemptCause::None << UpdateStep::Reboot << none << true
                                 << A::Flash << false << false << K::Ended << O::Updated << false;
        // Neither a stop nor an open failure is involved, so the refusal is a plain end: the
        // attempt counts as Failed although the device did answer.
        QTest::newRow("refused after the boot loader answered")
                << FlashResult::Failed << AttemptCause::Refused << UpdateStep::FileInfo << none << true << A::Flash << false
                << false << K::Ended << O::Failed << false;
        QTest::newRow("stopped by the operator in the image")
                << FlashResult::Interrupted << AttemptCause::Interrupted << UpdateStep::Data << none << true << A::Flash
                << true << false << K::StoppedByOperator << O::Failed << false;
        // Differs from the row before in the step and in the missing answer. The operator's stop
        // gives the same kind however far the attempt got.
        QTest::newRow("stopped by the operator before the first frame")
                << FlashResult::Interrupted << AttemptCause::Interrupted << UpdateStep::Open << none << false << A::Flash
                << true << false << K::StoppedByOperator << O::Failed << false;
        // The same interrupted open as in the previous row, but with stopping set in place of
        // byOperator. That one change turns StoppedByOperator into Untried.
        QTest::newRow("a stop before the first frame")
                << FlashResult::Interrupted << AttemptCause::Interrupted << UpdateStep::Open << none << false << A::Flash
                << false << true << K::Untried << O::Failed << false;
        // A shortage of descriptors says nothing about the board, so the attempt is expected to
        // wait and not to end.
        QTest::newRow("out of descriptors") << FlashResult::NoDevice << AttemptCause::OpenFailed << UpdateStep::Open
                                            << OpenFailure::OutOfResources << false << A::Flash << false << false
                                            << K::WaitForResources << O::Failed << false;
        // Same shortage with stopping set: there is no later moment to wait for, so the attempt
        // ends as Failed.
        QTest::newRow("out of descriptors as the station stops")
                << FlashResult::NoDevice << AttemptCause::OpenFailed << UpdateStep::Open << OpenFailure::OutOfResources
                << false << A::Flash << false << true << K::Ended << O::Failed << false;
        // RefusedOpen is a kind of its own, apart from Ended, and its slotOutcome is compared too.
        QTest::newRow("permission denied") << FlashResult::NoDevice << AttemptCause::OpenFailed << UpdateStep::Open
                                           << OpenFailure::PermissionDenied << false << A::Flash << false << false
                                           << K::RefusedOpen << O::Failed << false;
        // Stopping wins over the refused open here as well: the kind is Ended, not RefusedOpen,
        // and the Check does not make the outcome Silent.
        QTest::newRow("busy as the station stops") << FlashResult::NoDevice << AttemptCause::OpenFailed << UpdateStep::Open
                                                   << OpenFailure::Busy << false << A::Check << false << true << K::Ended
                                                   << O::Failed << false;
        // Silence is reported as Silent even for a Flash. Whether that means a restart is left to
        // the slot, which knows if a window was open; see the row "silence outside any window is
        // no restart" in transitions_data().
        QTest::newRow("silent, a new board") << FlashResult::NoDevice << AttemptCause::NoAnswer << UpdateStep::Handshake
                                             << none << false << A::Flash << false << false << K::Ended << O::Silent << false;
        // With stopping set, silence at a Check is expected as Failed, so a handshake cut short by
        // the stop is not taken for a restarted device.
        QTest::newRow("silent as the station stops") << FlashResult::NoDevice << AttemptCause::NoAnswer << UpdateStep::Handshake
                                                     << none << false << A::Check << false << true << K::Ended << O::Failed
                                                     << false;
        // A port that vanished before a Check counts as Silent, the same as an unanswered
        // handshake, since a restarting device may drop its node just then.
        QTest::newRow("gone when asked after the update")
                << FlashResult::NoDevice << AttemptCause::OpenFailed << UpdateStep::Open << OpenFailure::NoSuchPort << false
                << A::Check << false << false << K::Ended << O::Silent << false;
        // The same missing port under Flash is Failed: no update came before it, so there is no
        // restart to explain the loss.
        QTest::newRow("gone, a new board") << FlashResult::NoDevice << AttemptCause::OpenFailed << UpdateStep::Open
                                           << OpenFailure::NoSuchPort << false << A::Flash << false << false << K::Ended
                                           << O::Failed << false;
        // The only row that expects backInBootLoader. It takes CheckOnly, an answer and no stop
        // together; the next two rows change one of these each and lose the flag.
        QTest::newRow("the board just updated, back in its boot loader")
                << FlashResult::Interrupted << AttemptCause::Interrupted << UpdateStep::FileInfo << none << true
                << A::CheckOnly << false << false << K::Ended << O::Failed << true;
        // Only the action differs from the row above: under Check the slot is not sure that this
        // is the same board, so an answer does not prove it is back.
        QTest::newRow("interrupted after answering, asked as maybe the restart")
                << FlashResult::Interrupted << AttemptCause::Interrupted << UpdateStep::FileInfo << none << true
                << A::Check << false << false << K::Ended << O::Failed << false;
        // Only stopping differs from the CheckOnly row above, and the flag is expected to stay
        // false.
        QTest::newRow("the same, as the station stops")
                << FlashResult::Interrupted << AttemptCause::Interrupted << UpdateStep::FileInfo << none << true
                << A::CheckOnly << false << true << K::Ended << O::Failed << false;
    }
    void updateEnds()
    {
        QFETCH(FlashResult, result);
        QFETCH(AttemptCause, cause);
        QFETCH(UpdateStep, step);
        QFETCH(OpenFailure, openFailure);
        QFETCH(bool, answered);
        QFETCH(SlotState::Action, action);
        QFETCH(bool, byOperator);
        QFETCH(bool, stopping);
        // Fields not set below keep their defaults, so a rule that starts to read another field of
        // the outcome needs a new column here.
        FlashOutcome outcome;
        outcome.result = result;
        outcome.run.decisive.cause = cause;
        outcome.run.decisive.step = step;
        outcome.run.decisive.openFailure = openFailure;
        outcome.run.decisive.bootLoaderAnswered = answered;
        const UpdateEnd end = UpdateEnd::classify(outcome, action, byOperator, stopping);
        QTEST(end.kind, "kind");
        // For the other kinds the outcome is not compared, because the attempt did not end in a
        // way that the row gives a verdict on.
        if (end.kind == UpdateEnd::Kind::Ended || end.kind == UpdateEnd::Kind::RefusedOpen)
            QTEST(end.slotOutcome, "slotOutcome");
        QTEST(end.backInBootLoader, "backInBootLoader");
        // Worked out from the inputs and not from a column. An answer under CheckOnly gives true,
        // an answer under Flash gives false, and silence under Check gives false.
        QCOMPARE(end.answeredAfterSlotUpdate, answered && action != SlotState::Action::Flash);
    }

    // A row is a script for one slot. It needs one action per look and one bool per finished() or
    // silent(), because the replay compares whole lists and a missing entry fails the row.
    void transitions_data()
    {
        using A = SlotState::Action;
        using S = SlotState::State;
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<Actions>("actions"); // of the looks, in order
        QTest::addColumn<Restarts>("restarts"); // of the ends of updates, in order
        QTest::addColumn<SlotState::State>("end");

        const QString a = QStringLiteral("/dev/ttyACM0"), b = QStringLiteral("/dev/ttyACM1");
        // A look at a slot that was empty from the start gives None; Left is kept for a device
        // that was there before.
        QTest::newRow("a device appears")
                << Steps {gone(0), look(100, a)} << Actions {A::None, A::Flash} << Restarts {} << S::Flashing;
        // Neither an absent device nor another path ends an update under way. Only flashFinished()
        // does, and as this row has no such step it ends in Flashing.
        QTest::newRow("looks while flashing change nothing")
                << Steps {look(0, a), gone(50), look(60, b)} << Actions {A::Flash, A::None, A::None} << Restarts {} << S::Flashing;
        // The look at 9000 comes 8 s after the update's end, past the 5 s window. A board that
        // never left is still not flashed again when the window runs out.
        QTest::newRow("the updated device stays: remove it")
                << Steps {look(0, a), finished(1000), look(1100, a), look(9000, a)} << Actions {A::Flash, A::None, A::None}
                << Restarts {false} << S::Done;
        // The updated board restarting: asked, silent, not recorded.
        QTest::newRow("restart inside the window")
                << Steps {look(0, a), finished(1000), gone(1200), look(1900, a), silent(2900)}
                << Actions {A::Flash, A::Left, A::Check} << Restarts {false, true} << S::Done;
        // The path changes from a to b within 200 ms of leaving. Without serial numbers a new path
        // alone does not make the arrival a stranger.
        QTest::newRow("restart onto a new node")
                << Steps {look(0, a), finished(1000), gone(1100), look(1300, b), silent(2300)}
                << Actions {A::Flash, A::Left, A::Check} << Restarts {false, true} << S::Done;
        // No look saw the slot empty, so there is no Left. The changed path alone shows that
        // something happened, and the slot goes straight to Check.
        QTest::newRow("restart faster than a look: the slot leads to a new node")
                << Steps {look(0, a), finished(1000), look(1400, b), silent(2400)} << Actions {A::Flash, A::Check}
                << Restarts {false, true} << S::Done;
        // A brisk operator: the next board comes within the window, and its
        // boot loader answers: it is flashed like any other.
        QTest::newRow("the next board inside the window is flashed")
                << Steps {look(0, a), finished(1000), gone(3000), look(4000, a), finished(5000), gone(7000), look(8000, a)}
                << Actions {A::Flash, A::Left, A::Check, A::Left, A::Check} << Restarts {false, false} << S::Flashing;
        // The silence at 2300 does not use up the benefit of the doubt: the arrival at 3500 is
        // asked with Check, not flashed outright.
        QTest::newRow("the restarted board taken out, the next one in: flashed")
                << Steps {look(0, a), finished(1000), gone(1100), look(1300, a), silent(2300), gone(3000), look(3500, a)}
                << Actions {A::Flash, A::Left, A::Check, A::Left, A::Check} << Restarts {false, true} << S::Flashing;
        // The same silent end as in the restart rows, but the first arrival was a Flash with no
        // update before it, so flashFinished() returns false.
        QTest::newRow("silence outside any window is no restart")
                << Steps {look(0, a), silent(1000)} << Actions {A::Flash} << Restarts {false} << S::Done;
        // Away from 1200 to 6300 is 5100 ms, just over the 5000 ms window, so the arrival gets
        // Flash and not Check.
        QTest::newRow("back later than the window after leaving: a new device")
                << Steps {look(0, a), finished(1000), gone(1200), look(6300, a)}
                << Actions {A::Flash, A::Left, A::Flash} << Restarts {false} << S::Flashing;
        // The second empty look, 5100 ms after the first, returns None but still matters: it is
        // what moves the slot to Empty.
        QTest::newRow("the window closes with the slot empty")
                << Steps {look(0, a), finished(1000), gone(1200), gone(6300)}
                << Actions {A::Flash, A::Left, A::None} << Restarts {false} << S::Empty;
        // The board left at 6100, 5100 ms after its update ended at 1000. That is too late for a
        // restart, so an absence of only 1 s does not lead to a Check.
        QTest::newRow("taken out after the window: the next board 1 s later is flashed")
                << Steps {look(0, a), finished(1000), gone(6100), look(7100, a)}
                << Actions {A::Flash, A::Left, A::Flash} << Restarts {false} << S::Flashing;
        // The return after 500 ms lies well inside the window, but differing serial numbers
        // overrule the timing.
        QTest::newRow("another serial number right after a removal is flashed")
                << Steps {look(0, a, QStringLiteral("A1")), finished(1000), gone(1500), look(2000, a, QStringLiteral("B2"))}
                << Actions {A::Flash, A::Left, A::Flash} << Restarts {false} << S::Flashing;
        // The board just updated, back: its boot loader is asked but not flashed again.
        QTest::newRow("the same serial number on a new node: only asked")
                << Steps {look(0, a, QStringLiteral("A1")), finished(1000), gone(1100), look(1300, b, QStringLiteral("A1")), silent(2300)}
                << Actions {A::Flash, A::Left, A::CheckOnly} << Restarts {false, true} << S::Done;
        // Same path and no empty look in between: the serial number alone reveals the swap, and
        // Flash follows without a Left.
        QTest::newRow("a swap faster than a look, another serial number")
                << Steps {look(0, a, QStringLiteral("A1")), finished(1000), look(1300, a, QStringLiteral("B2"))}
                << Actions {A::Flash, A::Flash} << Restarts {false} << S::Flashing;
        QTest::newRow("without serial numbers another USB id is another device")
                << Steps {look(0, a, {}, QStringLiteral("0483:5740")), finished(1000), gone(1100),
                          look(1300, a, {}, QStringLiteral("1a86:7523"))}
                << Actions {A::Flash, A::Left, A::Flash} << Restarts {false} << S::Flashing;
        // A paused station (SIGSTOP, a stalled machine) looks late: which
        // node is there, and since when, still tells what happened.
        QTest::newRow("a swap while nobody looked: same path, another node")
                << Steps {lookNode(0, a, QStringLiteral("1"), 0), finished(1000), lookNode(1100, a, QStringLiteral("1"), 0),
                          lookNode(20000, a, QStringLiteral("2"), 15000)}
                << Actions {A::Flash, A::None, A::Flash} << Restarts {false} << S::Flashing;
        // The look at 9000 is 8 s after the update, but the node dates from 2500, only 1.5 s after
        // it. The window is judged by when the node appeared, not by when it was seen.
        QTest::newRow("a restart seen 7 s late is still a restart")
                << Steps {lookNode(0, a, QStringLiteral("1"), 0), finished(1000), lookNode(9000, a, QStringLiteral("2"), 2500),
                          silent(9500)}
                << Actions {A::Flash, A::Check} << Restarts {false, true} << S::Done;
        // An unchanged node id means the board never left, so even a failed update is not repeated
        // by itself 29 s later.
        QTest::newRow("the same node, looked at again: nothing new")
                << Steps {lookNode(0, a, QStringLiteral("1"), 0), finished(1000, SlotState::Outcome::Failed),
                          lookNode(30000, a, QStringLiteral("1"), 0)}
                << Actions {A::Flash, A::None} << Restarts {false} << S::Done;
        // Only 300 ms away, yet Flash and not Check: a failed update opens no restart window.
        QTest::newRow("a device whose update failed is flashed when it comes back")
                << Steps {look(0, a), finished(1000, SlotState::Outcome::Failed), gone(1200), look(1500, a)}
                << Actions {A::Flash, A::Left, A::Flash} << Restarts {false} << S::Flashing;
    }

    void transitions()
    {
        QFETCH(Steps, steps);
        QFETCH(Actions, actions);
        QFETCH(Restarts, restarts);
        QFETCH(SlotState::State, end);

        SlotState slot; // the default window of 5 s
        Actions seen;
        Restarts restarted;
        for (const Step &step : steps) {
            if (step.kind == Step::Finished) {
                // The return value says whether this end was the updated device restarting. It
                // goes into its own list, so the actions stay aligned with the looks.
                restarted.append(slot.flashFinished(step.outcome, step.atMs));
                continue;
            }
            SlotObservation observation;
            observation.present = step.present;
            // DeviceIdentity takes serial, USB id, node, node id, while look() takes the node
            // first. All are strings, so a mix-up would compile and only show as failing rows.
            observation.device = DeviceIdentity {step.serial, step.usbId, step.node, step.nodeId};
            observation.sinceMs = step.since;
            seen.append(slot.observe(observation, step.atMs));
        }
        QCOMPARE(seen, actions);
        QCOMPARE(restarted, restarts);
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
        // The qint64 cast is needed, since a plain 800 would be streamed as an int and not match
        // the column's type.
        QTest::newRow("same serial number, soon") << QStringLiteral("A1") << QStringLiteral("0483:5740") << qint64(800) << true;
        QTest::newRow("another serial number") << QStringLiteral("B2") << QStringLiteral("0483:5740") << qint64(800) << false;
        QTest::newRow("same USB id without serial numbers") << QString() << QStringLiteral("0483:5740") << qint64(800) << true;
        QTest::newRow("nothing known") << QString() << QString() << qint64(800) << false;
        // Serial number and USB id both match; 30000 ms against a window of 5000 is the sole
        // reason for false.
        QTest::newRow("too late") << QStringLiteral("A1") << QStringLiteral("0483:5740") << qint64(30000) << false;
    }
    void restartOnAPortOfItsOwn()
    {
        QFETCH(QString, serial);
        QFETCH(QString, usbId);
        QFETCH(qint64, afterMs);
        QFETCH(bool, restart);
        // The updated device has serial number A1 unless the row's serial is empty, in which case
        // neither side has one. The USB id is the same on both sides in all rows, so the B2 row
        // shows that a differing serial number outweighs a matching USB id.
        const DeviceIdentity updated {serial.isEmpty() ? QString() : QStringLiteral("A1"), usbId, QStringLiteral("/dev/ttyACM0"), QString()};
        const DeviceIdentity arrival {serial, usbId, QStringLiteral("/dev/ttyACM1"), QString()};
        // The update ends at 1000 and the arrival comes afterMs later: 800 gives 1800, inside the
        // 5000 ms window, and 30000 gives 31000, far outside it.
        QCOMPARE(SlotState::isRestartElsewhere(arrival, updated, 1000, 1000 + afterMs, 5000), restart);
    }

    // An arrival never really tried (an open refused at first, a stop
    // before the first frame) leaves the slot as it was: within a restart
    // window it is asked as a restart again, not flashed as a stranger. A
    // refused open is tried again five times within its first second.
    void untriedArrival()
    {
        using A = SlotState::Action;
        SlotState slot(5000);
        SlotObservation there;
        there.present = true;
        there.device.node = QStringLiteral("/dev/ttyACM0");
        SlotObservation away;
        QCOMPARE(slot.observe(there, 0), A::Flash);
        QVERIFY(!slot.flashFinished(SlotState::Outcome::Updated, 1000));
        QCOMPARE(slot.observe(away, 1100), A::Left);
        QCOMPARE(slot.observe(there, 1200), A::Check);
        int tries = 0;
        // The calls run at 1300, 1301 and so on, for an arrival at 1200. The sixth, at 1305, is
        // refused while the first second is still running, so it is the count that stops the loop.
        while (slot.tryOpenAgain(1300 + tries))
            ++tries;
        QCOMPARE(tries, 5);
        QCOMPARE(slot.observe(there, 1400), A::None); // still under way until it is untried
        slot.untried();
        QCOMPARE(slot.state(), SlotState::State::AwayAfterUpdate);
        // The board never left between the two looks. Asking again works because untried() put the
        // slot back to AwayAfterUpdate, where a present device counts as an arrival.
        QCOMPARE(slot.observe(there, 1500), A::Check);
        // Measured from the arrival at 1500, this is 1100 ms.
        QVERIFY(!slot.tryOpenAgain(2600)); // past the arrival's first second
        // From here until flashFinished() the slot reports that it awaits a restart; the checks
        // below pin both edges of that span.
        slot.rebootSent();
        QVERIFY(slot.awaitingRestart());
        QVERIFY(slot.flashFinished(SlotState::Outcome::Silent, 2700));
        QVERIFY(!slot.awaitingRestart());
    }

    // A board pulled while its refused open waited for its retry takes its
    // count with it: the next board in the slot, a minute later, gets its
    // own retries and is not recorded as refused at its first try.
    void refusedOpenThenPulled()
    {
        using A = SlotState::Action;
        SlotState slot(5000);
        SlotObservation there;
        there.present = true;
        there.device.node = QStringLiteral("/dev/ttyACM0");
        const SlotObservation away;
        QCOMPARE(slot.observe(there, 0), A::Flash);
        QVERIFY(slot.tryOpenAgain(100));
        // No update had passed in this slot, so untried() leads back to a slot without a restart
        // window: the empty look that follows gives None, not Left.
        slot.untried();
        QCOMPARE(slot.observe(away, 300), A::None);
        QCOMPARE(slot.state(), SlotState::State::Empty);
        QCOMPARE(slot.observe(there, 60000), A::Flash);
        // Just 100 ms after the new arrival. Were the first board's arrival at 0 still in use,
        // 60100 would be far past its first second and the retry refused.
        QVERIFY(slot.tryOpenAgain(60100));
    }

    // While a restart may still come, the station is told when to look again.
    void deadlineOfTheWindow()
    {
        SlotState slot(5000);
        SlotObservation there;
        there.present = true;
        there.device.node = QStringLiteral("/dev/ttyACM0");
        QCOMPARE(slot.observe(there, 0), SlotState::Action::Flash);
        slot.flashFinished(SlotState::Outcome::Updated, 1000);
        // With the board still in the slot there is nothing to wait for, and -1 stands for no
        // deadline.
        QCOMPARE(slot.deadlineMs(), qint64(-1));
        QCOMPARE(slot.observe(SlotObservation {}, 2000), SlotState::Action::Left);
        // Left at 2000 plus the 5000 ms window plus 1: the deadline is the first millisecond at
        // which the window is over, so a look made then finds it closed.
        QCOMPARE(slot.deadlineMs(), qint64(7001));
        // The look at the deadline itself closes the window. If the deadline came a millisecond
        // early, the station would wake, find the window open and have to look again.
        QCOMPARE(slot.observe(SlotObservation {}, 7001), SlotState::Action::None);
        QCOMPARE(slot.state(), SlotState::State::Empty);
        QCOMPARE(slot.deadlineMs(), qint64(-1));
    }
};

// Runs the tests on a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(SlotStateTest)
#include "tst_slotstate.moc"
