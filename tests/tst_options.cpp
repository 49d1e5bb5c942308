// naviro2flash's command line as a table: arguments in, what they ask for
// (or the usage error) out; and the exit status a script reads for each way
// a run can end. Nothing here opens a file or a port, on any system.

#include "options.h"

#include <QtTest>

// Runs parseOptions and flashExitStatus as plain functions on values built in memory. Rows of a Qt
// Test table carry the input and the expected result, and one short test method judges each row,
// so a new case is normally just a new row. The metatype declarations let Options::Mode and
// RunTally be column types; they must stand before the first addColumn or QFETCH that names them.
// The slots of a station have a test of their own, because it looks at several fields of one
// result.
Q_DECLARE_METATYPE(Options::Mode)
Q_DECLARE_METATYPE(RunTally)

class TestOptions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs the slots by name: parse_data() fills the table, then parse() runs once for
    // each row. Renaming one without the other breaks the pair.
    void parse_data();
    void parse();
    void slotsOfAStation();
    void exitStatus_data();
    void exitStatus();
};

void TestOptions::parse_data()
{
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<Options::Mode>("mode");
    // A row that expects an error still has to fill the mode column; M::Flash there is only a
    // filler, since parse() compares the mode only when no error is expected.
    QTest::addColumn<QString>("error"); // the start of the usage error, or empty

    using M = Options::Mode;
    // 64 characters, the length the option asks for; the "short hash" row below gives 3 and is
    // refused.
    const QString hex(64, QLatin1Char('a'));
    QTest::newRow("nothing: every port") << "" << M::Flash << "";
    QTest::newRow("help wins") << "--port x --help" << M::Help << "";
    QTest::newRow("version") << "-V" << M::Version << "";
    QTest::newRow("list") << "--list --json" << M::List << "";
    QTest::newRow("doctor on named ports") << "--doctor -p COM3 --open-timeout 1" << M::Doctor << "";
    QTest::newRow("monitor once") << "--monitor -1 --state /tmp/s" << M::Monitor << "";
    QTest::newRow("station") << "--watch --port A=/dev/x --bell --restart-window 2.5" << M::Watch << "";
    QTest::newRow("parallel") << "--parallel -p /dev/a -p /dev/b" << M::Flash << "";
    QTest::newRow("approved image") << "--image fw.bin --expect-sha256 " + hex << M::Flash << "";
    QTest::newRow("who and what") << "--watch --port A=/dev/x --operator anna --lot L7 --work-order WO1" << M::Watch << "";

    QTest::newRow("unknown option") << "--frobnicate" << M::Flash << "Unknown option";
    QTest::newRow("a stray argument") << "COM3" << M::Flash << "unexpected argument 'COM3'";
    QTest::newRow("empty image") << "--image=" << M::Flash << "--image needs a file name";
    QTest::newRow("label without image") << "--image-label x" << M::Flash << "--image-label names an --image";
    QTest::newRow("blank label") << "--image fw.bin --image-label=" << M::Flash << "--image-label needs a text";
    QTest::newRow("short hash") << "--expect-sha256 abc" << M::Flash << "--expect-sha256 needs 64";
    QTest::newRow("monitor with a port") << "--monitor --port x" << M::Flash << "--monitor takes no --port";
    QTest::newRow("-1 alone") << "-1" << M::Flash << "-1 is for --monitor";
    QTest::newRow("state without watch") << "--state /tmp/s" << M::Flash << "--state is for --watch";
    QTest::newRow("empty port") << "--port=" << M::Flash << "--port needs a port name";
    QTest::newRow("list with an image") << "--list --image fw.bin" << M::Flash << "--list takes no --image";
    QTest::newRow("parallel without ports") << "--parallel" << M::Flash << "--parallel needs the ports";
    QTest::newRow("blank operator") << "--operator=" << M::Flash << "--operator needs a text";
    QTest::newRow("blank work order") << "--work-order=" << M::Flash << "--work-order needs a text";
    QTest::newRow("doctor with an image") << "--doctor --image fw.bin" << M::Flash << "--doctor takes no --image";
    QTest::newRow("doctor as a station") << "--doctor --watch -p A=x" << M::Flash << "--doctor takes no --watch";
    QTest::newRow("lot on a list") << "--list --lot L7" << M::Flash << "--list takes no --lot";
    QTest::newRow("parallel station") << "--parallel --watch -p x" << M::Flash << "--watch already updates";
    QTest::newRow("empty station name") << "--station=" << M::Flash << "--station needs a name";
    QTest::newRow("bell without watch") << "--bell" << M::Flash << "--bell is for --watch";
    // "nan" can convert to a double without an error, and every ordering comparison with it is
    // false, so a plain "below minimum or above maximum" test would let it through.
    QTest::newRow("window not a number") << "--watch --restart-window nan" << M::Flash << "--restart-window needs";
    QTest::newRow("window too long") << "--watch --restart-window 3601" << M::Flash << "--restart-window needs";
    QTest::newRow("open timeout of nothing") << "--open-timeout 0" << M::Flash << "--open-timeout needs seconds";
    QTest::newRow("hooks") << "--watch -p A=/dev/x --check-in /opt/in --check-out /opt/out --record r --hook-timeout 2.5"
                           << M::Watch << "";
    QTest::newRow("check-in without watch") << "--check-in /opt/in" << M::Flash << "--check-in is for --watch";
    QTest::newRow("empty check-in") << "--watch -p A=/dev/x --check-in=" << M::Flash << "--check-in: no command";
    // No shell takes part here, so the quote reaches the parser as it stands, with nothing to
    // close it.
    QTest::newRow("check-in, quote open") << "--watch -p A=/dev/x --check-in='x" << M::Flash << "--check-in: a quote";
    // The "hooks" row above has the same --check-out together with --record, and is accepted.
    QTest::newRow("check-out without records") << "--watch -p A=/dev/x --check-out /opt/out" << M::Flash
                                               << "--check-out delivers the records of --record";
    QTest::newRow("hook timeout of nothing") << "--watch -p A=/dev/x --hook-timeout 0" << M::Flash << "--hook-timeout needs";
    // The clash is in the name, with two different paths. The same port given twice is no error:
    // slotsOfAStation() expects it to be merged.
    QTest::newRow("two slots, one name") << "--watch -p A=/dev/x -p A=/dev/y" << M::Flash << "two slots are called A";
    QTest::newRow("a slot without a path") << "--watch -p A=" << M::Flash << "--port A=: a slot is";
}

void TestOptions::parse()
{
    QFETCH(QString, arguments);
    QFETCH(Options::Mode, mode);
    QFETCH(QString, error);
    QStringList argv {QStringLiteral("naviro2flash")};
    // Splitting an empty string gives one empty argument, not none, hence the test. Each single
    // space separates, so a row cannot hold an argument with a space in it, and a doubled space
    // would add an empty one.
    if (!arguments.isEmpty())
        argv += arguments.split(QLatin1Char(' '));
    const Options options = parseOptions(argv);
    // Only the start of the message is compared, so its ending may change freely. The empty case
    // needs its own branch: every string starts with an empty one, and an unexpected error would
    // pass.
    QVERIFY2(error.isEmpty() ? options.usageError.isEmpty() : options.usageError.startsWith(error),
             qPrintable(options.usageError));
    if (error.isEmpty())
        QCOMPARE(options.mode, mode);
}

// A station's slots as the operator named them, each port once, in order.
void TestOptions::slotsOfAStation()
{
    const Options options = parseOptions({QStringLiteral("naviro2flash"), QStringLiteral("--watch"), QStringLiteral("-p"),
                                          QStringLiteral("A=/dev/serial/by-path/x"), QStringLiteral("-p"),
                                          QStringLiteral("/dev/ttyUSB3"), QStringLiteral("-p"), QStringLiteral("/dev/ttyUSB3"),
                                          QStringLiteral("--restart-window"), QStringLiteral("2.5"), QStringLiteral("--bell"),
                                          QStringLiteral("--open-timeout"), QStringLiteral("0.5")});
    QVERIFY2(options.usageError.isEmpty(), qPrintable(options.usageError));
    // Three -p options, two slots: /dev/ttyUSB3 is given twice and counts once. A failed
    // comparison returns here, so at(0) and at(1) below are not reached on a list of the wrong
    // length.
    QCOMPARE(options.slotSettings.size(), 2);
    QCOMPARE(options.slotSettings.at(0).name, QStringLiteral("A"));
    QCOMPARE(options.slotSettings.at(0).path, QStringLiteral("/dev/serial/by-path/x"));
    // A port given without a name is called by its path.
    QCOMPARE(options.slotSettings.at(1).name, QStringLiteral("/dev/ttyUSB3"));
    QCOMPARE(options.restartWindowSeconds, 2.5);
    // Given in seconds, kept in whole milliseconds: 0.5 becomes 500.
    QCOMPARE(options.openTimeoutMs, 500);
    QVERIFY(options.bell);
}

void TestOptions::exitStatus_data()
{
    QTest::addColumn<RunTally>("tally");
    QTest::addColumn<int>("status");
    // Sets the four counts; rows that need a flag or a signal change the returned tally before
    // adding it.
    const auto tally = [](int updated, int failed, int noDevice, int interrupted = 0) {
        RunTally t;
        t.updated = updated;
        t.failed = failed;
        t.noDevice = noDevice;
        t.interrupted = interrupted;
        return t;
    };
    QTest::newRow("updated") << tally(1, 0, 0) << 0;
    QTest::newRow("failed after an answer") << tally(0, 1, 0) << 1;
    QTest::newRow("no boot loader") << tally(0, 0, 1) << 4;
    // One port updated and one without a device: in a parallel run this is 1, neither the 0 of the
    // update nor the 4 of a lone silent port.
    RunTally batch = tally(1, 0, 1);
    batch.parallel = true;
    QTest::newRow("a batch with a silent port") << batch << 1;
    // A run cut short by a signal ends as shells report it, 128 plus the signal number: 128 + 15 =
    // 143.
    RunTally stopped = tally(0, 0, 0, 1);
    stopped.stopSignal = 15;
    QTest::newRow("SIGTERM mid-update") << stopped << 143;
    // Nothing was interrupted, but a port was left untried, and that is enough for 128 + 2 = 130.
    RunTally untried = tally(0, 0, 0);
    untried.untried = 1;
    untried.stopSignal = 2;
    QTest::newRow("SIGINT before the first frame") << untried << 130;
    // The signal alone does not change the status: the update is counted and no port was
    // interrupted or untried, so the result stays 0.
    RunTally restarting = tally(1, 0, 0);
    restarting.stopSignal = 2;
    QTest::newRow("a stop while the device restarts") << restarting << 0;
    // The device was updated, yet the status is not 0, so a script can tell that the record is
    // missing.
    RunTally lost = tally(1, 0, 0);
    lost.recordsLost = true;
    QTest::newRow("updated, record lost") << lost << 3;
}

void TestOptions::exitStatus()
{
    QFETCH(RunTally, tally);
    QFETCH(int, status);
    QCOMPARE(flashExitStatus(tally), status);
}

// Starts a QCoreApplication only, so the test runs without a display.
QTEST_GUILESS_MAIN(TestOptions)
#include "tst_options.moc"
