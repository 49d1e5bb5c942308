// naviro2flash --watch: slots are symbolic links that the test makes and
// removes, as a hub's /dev/serial/by-path entries come and go; the devices
// behind them are simulated boot loaders in this process.

#include "flashprocess.h"
#include "recordedengine.h"
#include "testimage.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using Sim = BootloaderSimulator;

class StationTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString recordPath;

    QList<QJsonObject> records() const
    {
        QFile file(recordPath);
        return file.open(QIODevice::ReadOnly) ? FlashProcess::jsonLines(file.readAll()) : QList<QJsonObject>();
    }
    QString slot(const char *name) const { return dir.filePath(QLatin1String(name)); }
    static bool plug(const Sim &device, const QString &slot) { return QFile::link(device.portPath(), slot); }
    static bool unplug(const QString &slot) { return QFile::remove(slot); }
    // Long enough for the station to have looked at its slots twice.
    static void letTheStationLook() { QTest::qWait(500); }

private Q_SLOTS:
    void station()
    {
        recordPath = dir.filePath(QStringLiteral("station.jsonl"));
        const QString imagePath = dir.filePath(QStringLiteral("image.bin"));
        const QByteArray image = testImage(6000);
        {
            QFile file(imagePath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(image);
        }
        const QString a = slot("slot-a"), b = slot("slot-b");
        FlashProcess station;
        station.start({QStringLiteral("--watch"), QStringLiteral("--port"), a, QStringLiteral("--port"), b,
                       QStringLiteral("--image"), imagePath, QStringLiteral("--record"), recordPath});
        QVERIFY(station.process.waitForStarted());

        // Two devices plugged one after the other: each updated at once.
        auto first = openDevice(1024, Sim::RebootAnswer::Ok);
        auto second = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(first && second);
        QVERIFY(plug(*first, a));
        QTRY_COMPARE_WITH_TIMEOUT(records().size(), 1, 10000);
        QVERIFY(plug(*second, b));
        QTRY_COMPARE_WITH_TIMEOUT(records().size(), 2, 10000);
        QCOMPARE(records().at(0).value(QStringLiteral("port")).toString(), a);
        QCOMPARE(records().at(0).value(QStringLiteral("location")).toString(), first->portPath());
        QCOMPARE(records().at(1).value(QStringLiteral("port")).toString(), b);
        for (const QJsonObject &r : records())
            QCOMPARE(r.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        QCOMPARE(first->image(), image);
        QCOMPARE(second->image(), image);

        // The first device restarts after its update and comes back: the same
        // device, not flashed again. Neither is one that simply stays.
        letTheStationLook();
        QVERIFY(unplug(a));
        letTheStationLook();
        QVERIFY(plug(*first, a));
        letTheStationLook();
        QCOMPARE(first->commandLog().count(CmdConnect), 1);
        QCOMPARE(second->commandLog().count(CmdConnect), 1);
        QCOMPARE(records().size(), 2);

        // A new device in the same slot is updated.
        auto third = openDevice(512, Sim::RebootAnswer::Ok);
        QVERIFY(third);
        QVERIFY(unplug(a));
        letTheStationLook();
        QVERIFY(plug(*third, a));
        QTRY_COMPARE_WITH_TIMEOUT(records().size(), 3, 10000);
        QCOMPARE(records().at(2).value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        QCOMPARE(third->image(), image);

        // A device that does not answer as the boot loader.
        auto silent = openDevice();
        QVERIFY(silent);
        silent->setSilent(true);
        QVERIFY(unplug(b));
        QVERIFY(plug(*silent, b));
        QTRY_COMPARE_WITH_TIMEOUT(records().size(), 4, 10000);
        QCOMPARE(records().at(3).value(QStringLiteral("result")).toString(), QStringLiteral("no-device"));
        QCOMPARE(records().at(3).value(QStringLiteral("port")).toString(), b);

        // A device that goes away mid-transfer fails; the slot serves the next.
        auto dying = openDevice(1024);
        auto next = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(dying && next);
        dying->addFault(plannedFault(Sim::FaultKind::HangUp, Sim::Phase::Data, 2));
        QVERIFY(unplug(a));
        QVERIFY(plug(*dying, a));
        QTRY_COMPARE_WITH_TIMEOUT(records().size(), 5, 10000);
        QCOMPARE(records().at(4).value(QStringLiteral("result")).toString(), QStringLiteral("failed"));
        QVERIFY(unplug(a));
        QVERIFY(plug(*next, a));
        QTRY_COMPARE_WITH_TIMEOUT(records().size(), 6, 10000);
        QCOMPARE(records().at(5).value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        QCOMPARE(next->image(), image);

        ::kill(pid_t(station.process.processId()), SIGTERM);
        QVERIFY(station.finish(10000));
        QCOMPARE(station.exitCode(), 0);
        QCOMPARE(records().size(), 6);
        QVERIFY(!station.out.contains('\r'));
        qInfo("%s", station.out.constData());
    }
};

QTEST_GUILESS_MAIN(StationTest)
#include "tst_station.moc"
