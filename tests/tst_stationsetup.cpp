// The station file that engineering writes once, for the window and the
// service: what it may say, what it refuses, and how it becomes options.

#include "options.h"
#include "imagesignature.h"
#include "stationinputs.h"
#include "stationsetup.h"

#include <QTemporaryDir>
#include <QtTest>

class TestStationSetup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data();
    void parse();
    void savedAndReadBack();
    void noCheckNoImage();
    void splicedBeforeTheCommandLine();
    void damagedFileStartsNoStation_data();
    void damagedFileStartsNoStation();
};

void TestStationSetup::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("arguments"); // empty: refused
    QTest::addColumn<QString>("error");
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
    QTest::newRow("two slots of one name") << QByteArray("slot = A=/dev/a\nslot = A=/dev/b\n") << QStringList() << "two slots are called A";
    QTest::newRow("a restart window out of range") << QByteArray("restart-window = 9000\n") << QStringList()
                                                   << "restart-window needs seconds from 0 to 3600";
    QTest::newRow("not a setting") << QByteArray("station = a\nbell = yes\n") << QStringList() << "line 2: \"bell = yes\" is not a setting";
    QTest::newRow("no equals sign") << QByteArray("/dev/ttyUSB0\n") << QStringList() << "line 1:";
    QTest::newRow("given twice") << QByteArray("record = a\nrecord = b\n") << QStringList() << "line 2: record is given twice";
    QTest::newRow("no value") << QByteArray("image =\n") << QStringList() << "line 1: image has no value";
    // Read byte for byte: what a damaged file holds is refused at its line.
    QTest::newRow("a NUL byte") << QByteArray("slot = A=/dev/a\nimage = /srv/x") + QByteArray(1, '\0') + "\nexpect-sha256 = " + QByteArray(64, 'a') + "\n"
                                << QStringList() << "line 2: a NUL byte";
    QTest::newRow("not UTF-8") << QByteArray("slot = A=/dev/a\nrecord = /var/lib/r\xe9.jsonl\n") << QStringList()
                               << "line 2: bytes that are not UTF-8";
    QTest::newRow("a torn last line") << QByteArray("slot = A=/dev/a\ncheck-in = /opt/mes/chec") << QStringList()
                                      << "line 2: the file ends inside this line";
    QTest::newRow("require-scan twice") << QByteArray("require-scan = yes\nrequire-scan = no\n") << QStringList()
                                        << "line 2: require-scan is given twice";
    QTest::newRow("one slot twice") << QByteArray("slot = A=/dev/a\nslot = A=/dev/a\n") << QStringList()
                                    << "line 2: slot A=/dev/a is given twice";
    QTest::newRow("two approved images")
            << QByteArray("expect-sha256 = " + QByteArray(64, 'a') + "\nexpect-sha256 = " + QByteArray(64, 'b') + "\n")
            << QStringList {"--expect-sha256", QString(64, 'a'), "--expect-sha256", QString(64, 'b')} << QString();
    QTest::newRow("a signed image and two trusted keys")
            << QByteArray("image = /srv/fw.velk\nimage-signature = /srv/fw.velk.sig\ntrusted-key = /etc/k1.pem\ntrusted-key = /etc/k2.pem\n")
            << QStringList {"--image", "/srv/fw.velk", "--image-signature", "/srv/fw.velk.sig", "--trusted-key", "/etc/k1.pem",
                            "--trusted-key", "/etc/k2.pem"}
            << QString();
    QTest::newRow("one image, two signatures") << QByteArray("image-signature = /a.sig\nimage-signature = /b.sig\n") << QStringList()
                                               << "line 2: image-signature is given twice";
    QTest::newRow("Windows' line ends") << QByteArray("station = s\r\nslot = A=COM3\r\n")
                                        << QStringList {"--station", "s", "--port", "A=COM3"} << QString();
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

// A build that cannot check signatures (Windows, without OpenSSL) refuses
// an image a key must have signed, rather than send it unchecked.
void TestStationSetup::noCheckNoImage()
{
    if (ImageSignature::available())
        QSKIP("this build checks signatures (tst_flashcli tries them)");
    ImageFacts facts;
    QString error;
    QVERIFY(imageSigned("image", QStringLiteral("fw.velk.sig"), {QStringLiteral("maker.pem")}, &facts, &error) == false);
    QVERIFY2(error.contains(QLatin1String("cannot check image signatures")), qPrintable(error));
    QVERIFY(facts.signedBy.isEmpty());
    QVERIFY(imageSigned("image", QString(), {}, &facts, &error)); // nothing to check
}

void TestStationSetup::savedAndReadBack()
{
    QTemporaryDir folder;
    StationSetup setup;
    setup.station = QStringLiteral("línea 3 # B");
    setup.slotSettings = {{QStringLiteral("A"), QStringLiteral("/dev/serial/by-path/a")},
                          {QStringLiteral("/dev/ttyACM0"), QStringLiteral("/dev/ttyACM0")}};
    setup.image = QStringLiteral("/srv/a b.velk");
    setup.approvedSha256 = QStringList {QString(64, QLatin1Char('a'))};
    setup.imageSignature = QStringLiteral("/srv/a b.velk.sig");
    setup.trustedKeys = QStringList {QStringLiteral("/etc/naviro2flash/maker.pem")};
    setup.restartWindow = QStringLiteral("7.5");
    const QString path = folder.filePath(QStringLiteral("station.conf"));
    QString error;
    QVERIFY2(setup.save(path, &error), qPrintable(error));
    StationSetup back;
    QVERIFY2(StationSetup::read(path, &back, &error), qPrintable(error));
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

// What a power cut or a bad copy leaves is never a station that takes every
// new port with the compiled-in image: it is refused, and says why.
void TestStationSetup::damagedFileStartsNoStation_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("zero bytes") << QByteArray() << "sets up no slot";
    QTest::newRow("only comments") << QByteArray("# line 3\n\n") << "sets up no slot";
    QTest::newRow("torn before its first slot") << QByteArray("station = line 3\nimage = /srv/fw.velk\n") << "sets up no slot";
    QTest::newRow("over a mebibyte") << QByteArray("slot = A=/dev/a\n") + QByteArray(1 << 20, '#') + "\n"
                                     << "is larger than 1 MiB";
}

void TestStationSetup::damagedFileStartsNoStation()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("station.conf"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), qint64(text.size()));
    file.close();
    QStringList spliced;
    QString why;
    QVERIFY(!StationSetup::splice({"naviro2flash", "--watch", "--config", path}, &spliced, &why));
    QVERIFY2(why.contains(error) && why.contains(path), qPrintable(why));
}

// No window is needed here, so the test runs on a QCoreApplication and without a display.
QTEST_GUILESS_MAIN(TestStationSetup)
#include "tst_stationsetup.moc"
