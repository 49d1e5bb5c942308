// The station file that engineering writes once, for the window and the
// service: what it may say, what it refuses, and how it becomes options.

#include "options.h"
#include "stationsetup.h"

#include <QTemporaryDir>
#include <QtTest>

// Checks the path from a station file's text to the program's options. The table-driven part feeds
// text to the parser and compares either the argument list it yields or the start of the refusal.
// A second test writes a set-up to disk and reads it back, and a third splices a file into a
// command line and runs the result through parseOptions, so file and command line are checked
// together. Each test makes its own set-up and temporary folder, so they may run in any order.
class TestStationSetup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data();
    void parse();
    void savedAndReadBack();
    void splicedBeforeTheCommandLine();
};

void TestStationSetup::parse_data()
{
    // Each row is one run of parse(). An empty error means the text must be accepted; otherwise
    // arguments is never compared.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("arguments"); // empty: refused
    QTest::addColumn<QString>("error");
    // The first '=' ends the key, so the slot's value keeps its own: A=/dev/serial/by-path/x:1.0.
    // The arguments come in the set-up's order, not the file's: --record stands before the ports
    // although its line is last.
    QTest::newRow("a station") << QByteArray("# line 3\n\nstation = line 3\n  slot = A=/dev/serial/by-path/x:1.0\n"
                                             "slot=/dev/ttyUSB7\nrecord = /var/lib/r.jsonl\n")
                               << QStringList {"--station", "line 3", "--record", "/var/lib/r.jsonl", "--port",
                                               "A=/dev/serial/by-path/x:1.0", "--port", "/dev/ttyUSB7"}
                               << QString();
    QTest::newRow("who runs the line and what it makes")
            << QByteArray("operator = Anna K\nlot = L-2026-51\nwork-order = WO 4711\n")
            << QStringList {"--operator", "Anna K", "--lot", "L-2026-51", "--work-order", "WO 4711"} << QString();
    // A hook's command is one value: the program splits it, no shell.
    QTest::newRow("the factory's hooks")
            << QByteArray("check-in = '/opt/mes/check in' --line 3\ncheck-out = /opt/mes/out $URL\nhook-timeout = 20\n")
            << QStringList {"--check-in", "'/opt/mes/check in' --line 3", "--check-out", "/opt/mes/out $URL",
                            "--hook-timeout", "20"}
            << QString();
    // A '#' inside a value is no comment: a Windows socket's location path.
    QTest::newRow("a slot at a Windows location path")
            << QByteArray("slot = A=PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)\n")
            << QStringList {"--port", "A=PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)"} << QString();
    // A scanned or typed value is one argument, whatever it holds.
    QTest::newRow("a value with a shell's characters")
            << QByteArray("image = /srv/fw $(reboot); rm -rf ~.velk\nexpect-sha256 = " + QByteArray(64, 'A') + "\n")
            << QStringList {"--image", "/srv/fw $(reboot); rm -rf ~.velk", "--expect-sha256", QString(64, 'a')}
            << QString();
    QTest::newRow("not a SHA-256") << QByteArray("expect-sha256 = abc\n") << QStringList() << "line 1: expect-sha256 needs 64";
    // Here and in the next row the message starts with the setting at fault, not with a line
    // number.
    QTest::newRow("two slots of one name") << QByteArray("slot = A=/dev/a\nslot = A=/dev/b\n") << QStringList() << "two slots are called A";
    QTest::newRow("a restart window out of range") << QByteArray("restart-window = 9000\n") << QStringList()
                                                   << "restart-window needs seconds from 0 to 3600";
    // The first line is valid, so this also checks that the count reaches 2 and that the refused
    // line is quoted whole.
    QTest::newRow("not a setting") << QByteArray("station = a\nbell = yes\n") << QStringList() << "line 2: \"bell = yes\" is not a setting";
    QTest::newRow("no equals sign") << QByteArray("/dev/ttyUSB0\n") << QStringList() << "line 1:";
    // Unlike slot, which may repeat, record is taken once; the line named is the second one.
    QTest::newRow("given twice") << QByteArray("record = a\nrecord = b\n") << QStringList() << "line 2: record is given twice";
    QTest::newRow("no value") << QByteArray("image =\n") << QStringList() << "line 1: image has no value";
}

void TestStationSetup::parse()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    StationSetup setup;
    QString why;
    const bool ok = StationSetup::parse(text, &setup, &why);
    QCOMPARE(ok, error.isEmpty());
    if (ok)
        QCOMPARE(setup.arguments(), arguments);
    else
        QVERIFY2(why.startsWith(error), qPrintable(why));
}

void TestStationSetup::savedAndReadBack()
{
    QTemporaryDir folder;
    StationSetup setup;
    // A letter outside ASCII, spaces and a '#' must all survive, so writing and reading have to
    // agree on the encoding and on where a comment begins.
    setup.station = QStringLiteral("línea 3 # B");
    // The second slot's name is its own path, so both a short name and a device used as the name
    // make the round trip.
    setup.slotSettings = {{QStringLiteral("A"), QStringLiteral("/dev/serial/by-path/a")},
                          {QStringLiteral("/dev/ttyACM0"), QStringLiteral("/dev/ttyACM0")}};
    setup.image = QStringLiteral("/srv/a b.velk");
    setup.approvedSha256 = QStringList {QString(64, QLatin1Char('a'))};
    setup.restartWindow = QStringLiteral("7.5");
    const QString path = folder.filePath(QStringLiteral("station.conf"));
    QString error;
    QVERIFY2(setup.save(path, &error), qPrintable(error));
    StationSetup back;
    QVERIFY2(StationSetup::read(path, &back, &error), qPrintable(error));
    // Compared as arguments, the form the program takes; a new field is covered once it is set
    // above and arguments() gives it out.
    QCOMPARE(back.arguments(), setup.arguments());
    QVERIFY(!StationSetup::read(folder.filePath(QStringLiteral("missing")), &back, &error));
    QVERIFY2(error.startsWith(QLatin1String("cannot read the station file")), qPrintable(error));
}

// The file's set-up comes first, so an option on the command line is read
// after it (the last --record wins) and slots add up; what follows "--" is
// left alone.
void TestStationSetup::splicedBeforeTheCommandLine()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("station.conf"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("record = /from/file.jsonl\nslot = A=/dev/a\nstation = s1\n");
    // QFile buffers its writes, so the file is closed before splice() reads it by path.
    file.close();
    QStringList spliced;
    QString error;
    QVERIFY2(StationSetup::splice({"naviro2flash", "--watch", "--config=" + path, "--record", "/cli.jsonl", "--port", "B=/dev/b"},
                                  &spliced, &error),
             qPrintable(error));
    const Options options = parseOptions(spliced);
    QVERIFY2(options.usageError.isEmpty(), qPrintable(options.usageError));
    QCOMPARE(options.mode, Options::Mode::Watch);
    QCOMPARE(options.record, QStringLiteral("/cli.jsonl"));
    QCOMPARE(options.station, QStringLiteral("s1"));
    // A=/dev/a from the file and B=/dev/b from the command line, the file's slot first.
    QCOMPARE(options.slotSettings.size(), 2);
    QCOMPARE(options.slotSettings.first().path, QStringLiteral("/dev/a"));

    // The path names a real file, so an unchanged list shows that --config after "--" was not
    // acted on.
    QVERIFY(StationSetup::splice({"naviro2flash", "--", "--config", path}, &spliced, &error));
    QCOMPARE(spliced, (QStringList {"naviro2flash", "--", "--config", path}));
    // Refused both with no path after --config and, below, with a path where no file is.
    QVERIFY(!StationSetup::splice({"naviro2flash", "--config"}, &spliced, &error));
    QVERIFY(!StationSetup::splice({"naviro2flash", "--config", folder.filePath("none")}, &spliced, &error));
}

// No window is needed here, so the test runs on a QCoreApplication and without a display.
QTEST_GUILESS_MAIN(TestStationSetup)
#include "tst_stationsetup.moc"
