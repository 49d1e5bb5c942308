// How a port given by a person is matched with the ports the system reports.
// Windows reports "COM8" with the path "\\.\COM8" and compares neither
// without regard to case: every spelling a user or --list gives must find
// the port and its facts, on every system these functions are built for.

#include "portfacts.h"
#include "station.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

namespace {

PortFacts reported(const QString &name, const QString &serial, const QString &usbId)
{
    PortFacts facts;
    facts.port = name;
    facts.location = QStringLiteral("\\\\.\\") + name;
    facts.serialNumber = serial;
    facts.usbId = usbId;
    return facts;
}

// As QSerialPortInfo::availablePorts() answers on Windows.
// Each with the location path of its device where Windows tells one.
PortFacts placed(PortFacts facts, const QString &place)
{
    // The facts come in by value, so this changes a copy and the call can wrap reported() directly
    // in the list below.
    facts.byPath = place;
    return facts;
}
// The entries are chosen to be confusable: COM8 is the beginning of COM80, and COM3 and COM8 hang
// on the same hub, USB(2). COM80 has no serial number, USB id or location path, so the rows can
// also check a port that is found but has few facts.
const QList<PortFacts> windowsPorts {
    placed(reported(QStringLiteral("COM3"), QStringLiteral("A1"), QStringLiteral("0403:6001")),
           QStringLiteral("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)")),
    placed(reported(QStringLiteral("COM8"), QStringLiteral("B2"), QStringLiteral("0483:5740")),
           QStringLiteral("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)#USBMI(0)")),
    reported(QStringLiteral("COM80"), QString(), QString()),
};

} // namespace

class TestPortFacts : public QObject
{
    Q_OBJECT

private slots:
    void windowsSpellings_data();
    void windowsSpellings();
    void oneSlotPerPort_data();
    void oneSlotPerPort();
    void kindOnLinux_data();
    void kindOnLinux();
    void kindOnWindows_data();
    void kindOnWindows();
    void latencyTimer_data();
    void latencyTimer();
#ifdef Q_OS_LINUX
    void linkFolderReadOnceUntilItChanges();
#endif
};

// An empty location means no port may be found. An empty serial alone does not: \\.\com80 must
// find COM80, which has none.
void TestPortFacts::windowsSpellings_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("location"); // empty: no port
    QTest::addColumn<QString>("serial");

    QTest::newRow("as reported") << "COM8" << "\\\\.\\COM8" << "B2";
    QTest::newRow("lower case") << "com8" << "\\\\.\\COM8" << "B2";
    QTest::newRow("mixed case") << "Com3" << "\\\\.\\COM3" << "A1";
    QTest::newRow("the path --list prints") << "\\\\.\\COM8" << "\\\\.\\COM8" << "B2";
    QTest::newRow("the path in lower case") << "\\\\.\\com80" << "\\\\.\\COM80" << "";
    // Slashes count as backslashes, so //./COM3 is read as \\.\COM3.
    QTest::newRow("the path with slashes") << "//./COM3" << "\\\\.\\COM3" << "A1";
    QTest::newRow("the long-path prefix") << "\\\\?\\COM3" << "\\\\.\\COM3" << "A1";
    // One colon at the end is dropped, as in the old device names; the next row shows that a colon
    // elsewhere is not ignored.
    QTest::newRow("the DOS device form") << "COM3:" << "\\\\.\\COM3" << "A1";
    QTest::newRow("a colon inside") << "CO:M3" << "" << "";
    QTest::newRow("a prefix of another") << "COM" << "" << "";
    QTest::newRow("not reported") << "COM9" << "" << "";
    QTest::newRow("its socket's location path") << "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)" << "\\\\.\\COM3" << "A1";
    QTest::newRow("a location path in lower case") << "pciroot(0)#pci(1400)#usbroot(0)#usb(2)#usb(3)#usbmi(0)" << "\\\\.\\COM8" << "B2";
    QTest::newRow("an interface's location path") << "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)#USBMI(0)" << "\\\\.\\COM8" << "B2";
    // This text is the beginning of two ports' location paths, yet it names the hub and not a
    // port. Matching by prefix would pick one of the boards behind it.
    QTest::newRow("the hub above it") << "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)" << "" << "";
    QTest::newRow("an empty socket") << "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(4)" << "" << "";
    QTest::newRow("a by-path link") << "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0" << "" << "";
    // COM80 has an empty byPath, so comparing an empty text with the location paths without a
    // guard would find that port.
    QTest::newRow("empty") << "" << "" << "";
}

void TestPortFacts::windowsSpellings()
{
    QFETCH(QString, given);
    QFETCH(QString, location);
    QFETCH(QString, serial);

    // The list is passed in, so the result does not depend on the ports of the machine running the
    // test.
    const PortFacts facts = PortLookup::describeAmong(given, windowsPorts);
    // The record names the port as the user gave it, and its facts as the
    // system has them.
    QCOMPARE(facts.port, given);
    QCOMPARE(facts.location, location);
    QCOMPARE(facts.serialNumber, serial);
    // In windowsPorts a port has both a serial number and a USB id or neither, so one column can
    // check both; a new entry with just one of them would break this line.
    QCOMPARE(facts.usbId.isEmpty(), serial.isEmpty());
    // Any spelling of a port name must reduce to the same key as the reported path, for example
    // com8 and \\.\COM8. A location path names a socket instead of a port name, so it is left out.
    if (!location.isEmpty() && !PortLookup::isLocationPath(given))
        QCOMPARE(PortLookup::windowsPortKey(given), PortLookup::windowsPortKey(location));
}

// Two slots on one port would both be flashed with whatever board is there.
void TestPortFacts::oneSlotPerPort_data()
{
    QTest::addColumn<QStringList>("slotPaths"); // NAME=PATH
    QTest::addColumn<QString>("error");     // empty: accepted

#ifdef Q_OS_WIN
    QTest::newRow("two ports") << QStringList {"A=COM3", "B=COM4"} << "";
    QTest::newRow("case") << QStringList {"A=COM3", "B=com3"} << "slots A and B lead to one node (COM3)";
    // Neither slot is written as COM3 here, so the message has to show the reduced name and not
    // either user's spelling.
    QTest::newRow("path and name") << QStringList {"A=\\\\.\\COM3", "B=Com3"}
                                   << "slots A and B lead to one node (COM3)";
    // COM3 begins COM33, but the names are compared whole.
    QTest::newRow("prefix of another") << QStringList {"A=COM3", "B=COM33"} << "";
#else
    QTest::newRow("two ports") << QStringList {"A=/dev/ttyUSB0", "B=/dev/ttyUSB1"} << "";
    // Paths are names of their own here, whatever their case.
    QTest::newRow("case") << QStringList {"A=/dev/ttyUSB0", "B=/dev/TTYUSB0"} << "";
    // The slot names differ, so it is the shared path alone that is refused.
    QTest::newRow("one path twice") << QStringList {"A=/dev/ttyUSB0", "B=/dev/ttyUSB0"}
                                    << "slots A and B lead to one node (/dev/ttyUSB0)";
#endif
}

void TestPortFacts::oneSlotPerPort()
{
    QFETCH(QStringList, slotPaths);
    QFETCH(QString, error);

    QList<SlotSetting> settings;
    // Cuts at the first '=' only: field 0 is the name, and everything from field 1 on is the path,
    // including any further '='.
    for (const QString &slot : slotPaths)
        settings.append({slot.section(QLatin1Char('='), 0, 0), slot.section(QLatin1Char('='), 1)});
    // The whole message is compared, unlike the usage errors, so a change of wording must be made
    // here too.
    QCOMPARE(Station::sameNodeError(settings), error);
}

// A tty's kind read from a folder laid out as sysfs lays it out: a class
// entry that links to the device's folder, whose "device" links to the
// parent and whose "subsystem" names the bus.
void TestPortFacts::kindOnLinux_data()
{
    // A deviceFolder of "-" stands for a name with no entry at all, which must give "unknown"; an
    // empty one still gets a class entry and must give "virtual".
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("deviceFolder"); // under devices/, empty: the tty has no device
    QTest::addColumn<QString>("bus");
    QTest::addColumn<QString>("kind");
    QTest::newRow("an rfcomm node, even without sysfs") << "rfcomm0" << "" << "" << "bluetooth";
    // The path runs through usb1 because the controller itself sits on USB; the bus of the tty's
    // own parent has to win, giving "bluetooth" and not "usb".
    QTest::newRow("a tty bound under a Bluetooth controller")
            << "ttyBT0" << "pci0000:00/0000:00:14.0/usb1/1-7/1-7:1.0/bluetooth/hci0" << "bluetooth" << "bluetooth";
    // The parent here is the port folder on the usb-serial bus, while the modem interface below
    // hangs directly on the usb bus. Both must come out as "usb".
    QTest::newRow("a USB adapter") << "ttyUSB0" << "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0" << "usb-serial"
                                   << "usb";
    QTest::newRow("a USB modem interface") << "ttyACM0" << "pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0" << "usb" << "usb";
    QTest::newRow("a built-in UART") << "ttyS0" << "pnp0/00:05" << "pnp" << "built-in";
    QTest::newRow("a tty without a device") << "ttyGS9" << "" << "" << "virtual";
    QTest::newRow("not in sysfs") << "ttyNONE" << "-" << "" << "unknown";
}

void TestPortFacts::kindOnLinux()
{
#ifndef Q_OS_UNIX
    QSKIP("sysfs is Linux's");
#else
    QFETCH(QString, name);
    QFETCH(QString, deviceFolder);
    QFETCH(QString, bus);
    QFETCH(QString, kind);
    // A new folder for each row, removed when the function ends, so no row sees the links of
    // another.
    QTemporaryDir sys;
    QVERIFY(sys.isValid());
    const QDir root(sys.path());
    // The rfcomm row gets no tree on purpose: its kind must follow from the name alone.
    if (deviceFolder != QLatin1String("-") && !name.startsWith(QLatin1String("rfcomm"))) {
        const QString parent = deviceFolder.isEmpty() ? QStringLiteral("devices/virtual/tty")
                                                      : QStringLiteral("devices/") + deviceFolder;
        // For ttyS0 the tree becomes class/tty/ttyS0 -> devices/pnp0/00:05/tty/ttyS0, whose device
        // link leads to devices/pnp0/00:05, whose subsystem link leads to bus/pnp.
        const QString ttyFolder = parent + QStringLiteral("/tty/") + name;
        QVERIFY(root.mkpath(ttyFolder));
        QVERIFY(root.mkpath(QStringLiteral("class/tty")));
        // QFile::link() takes the target first and the link's name second. The folder that holds
        // the link has to exist already, hence the mkpath() just before.
        QVERIFY(QFile::link(root.filePath(ttyFolder), root.filePath(QStringLiteral("class/tty/") + name)));
        if (!deviceFolder.isEmpty()) {
            QVERIFY(QFile::link(root.filePath(parent), root.filePath(ttyFolder + QStringLiteral("/device"))));
            QVERIFY(root.mkpath(QStringLiteral("bus/") + bus));
            QVERIFY(QFile::link(root.filePath(QStringLiteral("bus/") + bus), root.filePath(parent + QStringLiteral("/subsystem"))));
        }
    }
    // The temporary folder takes the place of /sys, so the machine's real ports have no say.
    // Comparing names lets a failure print a readable word.
    QCOMPARE(PortLookup::portKindName(PortLookup::kindFromSysfs(name, sys.path())), kind);
#endif
}

void TestPortFacts::kindOnWindows_data()
{
    QTest::addColumn<QString>("instanceId");
    QTest::addColumn<QString>("kind");
    // The rows vary the part before the first backslash, which names the bus that listed the
    // device; the lower-case row shows that case must not matter.
    QTest::newRow("Standard Serial over Bluetooth link")
            << "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&1D80ECD3&0&000000000000_00000000"
            << "bluetooth";
    QTest::newRow("lower case") << "bthenum\\{00001101-0000-1000-8000-00805f9b34fb}\\x" << "bluetooth";
    QTest::newRow("an FTDI adapter") << "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000" << "usb";
    QTest::newRow("a CDC device") << "USB\\VID_0483&PID_5740\\206F3590" << "usb";
    QTest::newRow("a motherboard port") << "ACPI\\PNP0501\\1" << "built-in";
    QTest::newRow("a driver's own port") << "ROOT\\PORTS\\0000" << "virtual";
    QTest::newRow("nothing known") << "" << "unknown";
}

void TestPortFacts::kindOnWindows()
{
    QFETCH(QString, instanceId);
    QFETCH(QString, kind);
    QCOMPARE(PortLookup::portKindName(PortLookup::kindFromInstanceId(instanceId)), kind);
}

// A Windows adapter's latency timer above 2 ms is warned about, with the
// place to change it.
void TestPortFacts::latencyTimer_data()
{
    // The limit lies between two rows: 3 ms is warned about and 2 ms is not. The -1 of a port
    // without the setting must stay silent too.
    QTest::addColumn<int>("ms");
    QTest::addColumn<bool>("warned");
    QTest::newRow("FTDI's default") << 16 << true;
    QTest::newRow("just above") << 3 << true;
    QTest::newRow("two") << 2 << false;
    QTest::newRow("one") << 1 << false;
    QTest::newRow("no such setting") << -1 << false;
}

void TestPortFacts::latencyTimer()
{
    QFETCH(int, ms);
    QFETCH(bool, warned);
    const QString warning = PortLookup::latencyTimerWarning(QStringLiteral("COM5"), ms);
    QCOMPARE(!warning.isEmpty(), warned);
    if (warned)
        QVERIFY(warning.contains(QStringLiteral("up to %1 ms").arg(ms)) && warning.contains(QLatin1String("Latency Timer (msec)")));
}

#ifdef Q_OS_LINUX
// A hundred adapters' ports described one by one read a folder of a hundred
// links once, not once a port; a link that comes, goes or leads elsewhere is
// seen at the next look.
void TestPortFacts::linkFolderReadOnceUntilItChanges()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString nodes = dir.filePath(QStringLiteral("dev"));
    const QString links = dir.filePath(QStringLiteral("by-id"));
    QVERIFY(QDir().mkpath(nodes) && QDir().mkpath(links));
    const auto node = [&](int i) { return QDir(nodes).filePath(QStringLiteral("ttyUSB%1").arg(i)); };
    const auto link = [&](int i) { return QDir(links).filePath(QStringLiteral("usb-Maker_Board_SN%1-if00").arg(i)); };
    for (int i = 0; i < 100; ++i) {
        QFile file(node(i));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(QFile::link(QStringLiteral("../dev/ttyUSB%1").arg(i), link(i)));
    }
    // A listing read within the folder's last change may miss a change in
    // the same tick of the clock, and is read again.
    QTest::qWait(60);
    const int before = PortLookup::linkFolderReads();
    for (int i = 0; i < 100; ++i)
        QCOMPARE(PortLookup::linkTo(links, node(i)), link(i));
    QCOMPARE(PortLookup::linkFolderReads(), before + 1);

    QVERIFY(QFile::remove(link(7)));
    QCOMPARE(PortLookup::linkTo(links, node(7)), QString());
    QVERIFY(QFile::link(QStringLiteral("../dev/ttyUSB8"), link(7)));
    QCOMPARE(PortLookup::linkTo(links, node(8)), link(7)); // the first by name
    {
        QFile file(node(100));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QVERIFY(QFile::link(QStringLiteral("../dev/ttyUSB100"), link(100)));
    QCOMPARE(PortLookup::linkTo(links, node(100)), link(100));
    QVERIFY(QDir(links).removeRecursively());
    QCOMPARE(PortLookup::linkTo(links, node(1)), QString());
}
#endif

QTEST_GUILESS_MAIN(TestPortFacts)
#include "tst_portfacts.moc"
