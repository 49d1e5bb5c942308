// How a port given by a person is matched with the ports the system reports.
// Windows reports "COM8" with the path "\\.\COM8" and compares neither
// without regard to case: every spelling a user or --list gives must find
// the port and its facts, on every system these functions are built for.

#include "portfacts.h"
#include "station.h"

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
const QList<PortFacts> windowsPorts {
    reported(QStringLiteral("COM3"), QStringLiteral("A1"), QStringLiteral("0403:6001")),
    reported(QStringLiteral("COM8"), QStringLiteral("B2"), QStringLiteral("0483:5740")),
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
};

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
    QTest::newRow("the path with slashes") << "//./COM3" << "\\\\.\\COM3" << "A1";
    QTest::newRow("a prefix of another") << "COM" << "" << "";
    QTest::newRow("not reported") << "COM9" << "" << "";
    QTest::newRow("empty") << "" << "" << "";
}

void TestPortFacts::windowsSpellings()
{
    QFETCH(QString, given);
    QFETCH(QString, location);
    QFETCH(QString, serial);

    const PortFacts facts = PortLookup::describeAmong(given, windowsPorts);
    // The record names the port as the user gave it, and its facts as the
    // system has them.
    QCOMPARE(facts.port, given);
    QCOMPARE(facts.location, location);
    QCOMPARE(facts.serialNumber, serial);
    QCOMPARE(facts.usbId.isEmpty(), serial.isEmpty());
    if (!location.isEmpty())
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
    QTest::newRow("path and name") << QStringList {"A=\\\\.\\COM3", "B=Com3"}
                                   << "slots A and B lead to one node (COM3)";
    QTest::newRow("prefix of another") << QStringList {"A=COM3", "B=COM33"} << "";
#else
    QTest::newRow("two ports") << QStringList {"A=/dev/ttyUSB0", "B=/dev/ttyUSB1"} << "";
    // Paths are names of their own here, whatever their case.
    QTest::newRow("case") << QStringList {"A=/dev/ttyUSB0", "B=/dev/TTYUSB0"} << "";
    QTest::newRow("one path twice") << QStringList {"A=/dev/ttyUSB0", "B=/dev/ttyUSB0"}
                                    << "slots A and B lead to one node (/dev/ttyUSB0)";
#endif
}

void TestPortFacts::oneSlotPerPort()
{
    QFETCH(QStringList, slotPaths);
    QFETCH(QString, error);

    QList<SlotSetting> settings;
    for (const QString &slot : slotPaths)
        settings.append({slot.section(QLatin1Char('='), 0, 0), slot.section(QLatin1Char('='), 1)});
    QCOMPARE(Station::sameNodeError(settings), error);
}

QTEST_GUILESS_MAIN(TestPortFacts)
#include "tst_portfacts.moc"
