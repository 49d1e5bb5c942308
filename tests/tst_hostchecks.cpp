// What may get between the program and its boards on this machine, each
// read from a folder laid out as the system lays out its own.

#include "hostchecks.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class TestHostChecks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // ModemManager running, and whether udev marked the port for it to
    // leave alone: the warning comes only when both say it may probe. The
    // port is /dev/null, a character device every system has.
    void modemManager_data()
    {
        QTest::addColumn<QByteArray>("processes"); // comm of each process, one per line
        QTest::addColumn<QByteArray>("udevData");  // the port's udev database entry, or empty: none
        QTest::addColumn<bool>("warned");
        QTest::newRow("running, port not marked") << QByteArray("systemd\nModemManager\n") << QByteArray() << true;
        QTest::newRow("running, marked to be ignored")
                << QByteArray("ModemManager\n") << QByteArray("S:serial/by-id/x\nE:ID_MM_DEVICE_IGNORE=1\n") << false;
        QTest::newRow("running, marked otherwise") << QByteArray("ModemManager\n")
                                                   << QByteArray("E:ID_MM_DEVICE_IGNORE=0\nE:ID_VENDOR=x\n") << true;
        QTest::newRow("not running") << QByteArray("systemd\nModemManagerX\n") << QByteArray() << false;
    }
    void modemManager()
    {
        QFETCH(QByteArray, processes);
        QFETCH(QByteArray, udevData);
        QFETCH(bool, warned);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        HostChecks::Roots roots;
        roots.proc = dir.filePath(QStringLiteral("proc"));
        roots.udevData = dir.filePath(QStringLiteral("udev"));
        int pid = 1;
        for (const QByteArray &comm : processes.split('\n'))
            if (!comm.isEmpty())
                QVERIFY(writeFile(roots.proc + QStringLiteral("/%1/comm").arg(pid++ * 100), comm + '\n'));
        QVERIFY(writeFile(roots.proc + QStringLiteral("/self/comm"), "ModemManager\n")); // not a pid: not a process
        const QString number = HostChecks::deviceNumberOf(QStringLiteral("/dev/null"));
        QCOMPARE(number, QStringLiteral("1:3"));
        if (!udevData.isEmpty())
            QVERIFY(writeFile(roots.udevData + QStringLiteral("/c") + number, udevData));

        PortFacts facts;
        facts.port = QStringLiteral("ttyACM0");
        facts.location = QStringLiteral("/dev/null");
        facts.usbId = QStringLiteral("0483:5740");
        const QString warning = HostChecks::modemManagerWarning(facts, roots);
        QCOMPARE(!warning.isEmpty(), warned);
        if (warned)
            QVERIFY2(warning.contains(QLatin1String(
                             R"(ATTRS{idVendor}=="0483", ATTRS{idProduct}=="5740", ENV{ID_MM_DEVICE_IGNORE}="1")")),
                     qPrintable(warning));
        // A port that is not USB is none of ModemManager's business.
        facts.usbId.clear();
        QCOMPARE(HostChecks::modemManagerWarning(facts, roots), QString());
    }

    // Adapters behind one USB host controller, counted with the hubs
    // between: more than the limit on one controller is said, naming it.
    void crowdedController()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString sys = dir.path();
        const QString busy = sys + QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb1");
        const QString quiet = sys + QStringLiteral("/devices/pci0000:00/0000:00:0d.0/usb3");
        QVERIFY(writeFile(busy + QStringLiteral("/idVendor"), "1d6b\n")); // the root hub
        QVERIFY(writeFile(busy + QStringLiteral("/1-1/idVendor"), "2109\n")); // a hub
        for (int port = 1; port <= 32; ++port)
            QVERIFY(writeFile(busy + QStringLiteral("/1-1/1-1.%1/idVendor").arg(port), "0403\n"));
        QVERIFY(writeFile(quiet + QStringLiteral("/3-1/idVendor"), "0403\n"));
        QVERIFY(QDir().mkpath(busy + QStringLiteral("/1-1/1-1.7/1-1.7:1.0/ttyUSB6")));
        QVERIFY(QDir().mkpath(quiet + QStringLiteral("/3-1/3-1:1.0/ttyUSB40")));
        QVERIFY(QDir().mkpath(sys + QStringLiteral("/class/tty/ttyUSB6")));
        QVERIFY(QDir().mkpath(sys + QStringLiteral("/class/tty/ttyUSB40")));
        QVERIFY(QFile::link(busy + QStringLiteral("/1-1/1-1.7/1-1.7:1.0"), sys + QStringLiteral("/class/tty/ttyUSB6/device")));
        QVERIFY(QFile::link(quiet + QStringLiteral("/3-1/3-1:1.0"), sys + QStringLiteral("/class/tty/ttyUSB40/device")));

        HostChecks::Roots roots;
        roots.sys = sys;
        const QStringList warnings = HostChecks::crowdedControllers(
                {QStringLiteral("ttyUSB6"), QStringLiteral("ttyUSB40"), QStringLiteral("ttyGONE")}, roots);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith(QLatin1String("33 USB devices (hubs included) are behind the USB host "
                                                           "controller 0000:00:14.0")),
                 qPrintable(warnings.first()));
        QCOMPARE(HostChecks::crowdedControllers({QStringLiteral("ttyUSB6")}, roots, 33), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestHostChecks)
#include "tst_hostchecks.moc"
