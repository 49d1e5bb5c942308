// Every fault the simulated boot loader can inject, at every phase where it
// means something. The faulty device sits on the first port and a good one
// on the second; each row says how the search must end.

#include "recordedengine.h"

#include <QtTest>

using Sim = BootloaderSimulator;
Q_DECLARE_METATYPE(Sim::FaultKind)
Q_DECLARE_METATYPE(Sim::Phase)

namespace {

// Five pieces of 1024, 1024, 1024, 1024 and 1 byte.
const QByteArray image = [] {
    QByteArray bytes(4097, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7);
    return bytes;
}();

enum Outcome {
    FailsOver,       // the first port's attempt ends at its timer, the second port is updated
    SucceedsByTimer, // the first port counts as updated when the timer ends its attempt
    SucceedsAtOnce,  // the first port's answer to the reboot command ends the search
};

} // namespace

Q_DECLARE_METATYPE(Outcome)

class FaultMatrixTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void faults_data()
    {
        QTest::addColumn<Sim::FaultKind>("kind");
        QTest::addColumn<Sim::Phase>("phase");
        QTest::addColumn<int>("chunk");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<bool>("updateFailed"); // "Update failed." on the intermediate signal

        struct Site { const char *name; Sim::Phase phase; int chunk; };
        const Site sites[] = {
            {"handshake", Sim::Phase::Connect, 0},     {"file info", Sim::Phase::FileInfo, 0},
            {"first chunk", Sim::Phase::Data, 0},      {"middle chunk", Sim::Phase::Data, 2},
            {"last chunk", Sim::Phase::Data, -1},      {"reboot", Sim::Phase::Reboot, 0},
        };
        struct Kind { const char *name; Sim::FaultKind kind; };
        const Kind kinds[] = {
            {"no answer", Sim::FaultKind::NoAnswer},
            {"bad checksum", Sim::FaultKind::BadChecksum},
            {"wrong code", Sim::FaultKind::WrongCode},
            {"non-zero status", Sim::FaultKind::BadStatus},
            {"single bytes", Sim::FaultKind::SplitAnswer},
            {"two answers in one write", Sim::FaultKind::DoubleAnswer},
            {"garbage before", Sim::FaultKind::GarbageBefore},
            {"hang-up", Sim::FaultKind::HangUp},
            {"flood", Sim::FaultKind::Flood},
        };
        for (const Kind &k : kinds) {
            for (const Site &s : sites) {
                const bool reboot = s.phase == Sim::Phase::Reboot;
                Outcome outcome = FailsOver;
                bool updateFailed = false;
                switch (k.kind) {
                case Sim::FaultKind::SplitAnswer:
                    outcome = reboot ? SucceedsAtOnce : SucceedsByTimer;
                    break;
                case Sim::FaultKind::NoAnswer:
                case Sim::FaultKind::HangUp:
                case Sim::FaultKind::Flood:
                    // After the reboot command the device is gone anyway.
                    outcome = reboot ? SucceedsByTimer : FailsOver;
                    break;
                case Sim::FaultKind::BadStatus:
                    // A refused reboot is no update.
                    outcome = FailsOver;
                    updateFailed = true;
                    break;
                case Sim::FaultKind::DoubleAnswer:
                    // The file info check tests no length: a doubled good
                    // answer passes it.
                    outcome = reboot ? SucceedsByTimer : s.phase == Sim::Phase::FileInfo ? SucceedsByTimer : FailsOver;
                    updateFailed = s.phase != Sim::Phase::FileInfo;
                    break;
                default: // a garbled answer
                    outcome = reboot ? SucceedsByTimer : FailsOver;
                    updateFailed = true;
                    break;
                }
                QTest::addRow("%s at %s", k.name, s.name) << k.kind << s.phase << s.chunk << outcome << updateFailed;
            }
        }
        QTest::newRow("zero chunk size at handshake")
                << Sim::FaultKind::ZeroChunkSize << Sim::Phase::Connect << 0 << FailsOver << false;
        QTest::newRow("wrong identity at handshake")
                << Sim::FaultKind::WrongIdentity << Sim::Phase::Connect << 0 << FailsOver << true;
    }

    void faults()
    {
        QFETCH(Sim::FaultKind, kind);
        QFETCH(Sim::Phase, phase);
        QFETCH(int, chunk);
        QFETCH(Outcome, outcome);
        QFETCH(bool, updateFailed);

        Sim faulty, good;
        QVERIFY(faulty.open());
        QVERIFY(good.open());
        Sim::Fault fault;
        fault.kind = kind;
        fault.phase = phase;
        fault.chunk = chunk;
        fault.pieceSize = 1;
        fault.pieceDelayMs = 1;
        faulty.addFault(fault);
        if (phase == Sim::Phase::Reboot && kind == Sim::FaultKind::SplitAnswer)
            faulty.setRebootAnswer(Sim::RebootAnswer::Ok);
        good.setRebootAnswer(Sim::RebootAnswer::Ok);

        const QString p1 = faulty.portPath(), p2 = good.portPath();
        // A flood or an answer dribbled out a byte at a time takes longer to
        // deliver than the fixture's short timeout; those rows keep the
        // program's own second so that the timer never cuts them short.
        const bool slowDelivery = kind == Sim::FaultKind::Flood || kind == Sim::FaultKind::SplitAnswer;
        RecordedEngine run(slowDelivery ? Communication::defaultRequestTimeoutMs : fixtureRequestTimeoutMs);
        run.update(image, {p1, p2});

        const QStringList events = run.recorder.all();
        const QString timedOut1 = QStringLiteral("info: Operation timeout for port: ") + p1 + QLatin1Char('.');
        const QString updated1 = QStringLiteral("success: Device on port: ") + p1 + QStringLiteral(" successfully updated.");
        const QString updated2 = QStringLiteral("success: Device on port: ") + p2 + QStringLiteral(" successfully updated.");
        QCOMPARE(run.recorder.of(QStringLiteral("intermediate")).contains(QStringLiteral("Update failed.")), updateFailed);
        QCOMPARE(run.recorder.of(QStringLiteral("error")), QStringList());

        switch (outcome) {
        case FailsOver:
            QVERIFY(events.contains(timedOut1));
            QVERIFY(!events.contains(updated1));
            QCOMPARE(events.last(), updated2);
            QCOMPARE(good.image(), image);
            QCOMPARE(good.violations(), QStringList());
            break;
        case SucceedsByTimer:
        case SucceedsAtOnce:
            QCOMPARE(events.contains(timedOut1), outcome == SucceedsByTimer);
            QCOMPARE(events.last(), updated1);
            QCOMPARE(faulty.image(), image);
            QCOMPARE(good.bytesReceived(), 0);
            break;
        }
        QCOMPARE(faulty.violations(), QStringList());
        QVERIFY(run.engine.session().isQuiet());
    }
};

QTEST_GUILESS_MAIN(FaultMatrixTest)
#include "tst_faultmatrix.moc"
