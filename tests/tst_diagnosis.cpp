// Why a device is not found: each cause with its fix, read from folders laid
// out as the system lays out /proc and sysfs, and the look at every port
// against simulated boot loaders in process.

#include "diagnosis.h"
#include "portdoctor.h"
#include "simulatedports.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using Sim = BootloaderSimulator;
using PortLookup::ListedPort;
using PortLookup::PortKind;

namespace {

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

AttemptResult openFailed(OpenFailure failure)
{
    AttemptResult result;
    result.cause = AttemptCause::OpenFailed;
    result.openFailure = failure;
    result.systemReason = QStringLiteral("system's words");
    return result;
}

ListedPort listed(const QString &name, PortKind kind)
{
    ListedPort port;
    port.name = name;
    port.kind = kind;
    return port;
}

} // namespace

Q_DECLARE_METATYPE(Diagnosis::PortContext)

class TestDiagnosis : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each way a port is not the boot loader's, with the words a person
    // acts on: the group to join and the command, the login to renew, the
    // program holding the port and what to do about it.
    void advice_data()
    {
        QTest::addColumn<AttemptResult>("result");
        QTest::addColumn<Diagnosis::PortContext>("context");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("fix");

        Diagnosis::PortContext onLinux;
        onLinux.port = QStringLiteral("ttyUSB0");
        onLinux.node = QStringLiteral("/dev/ttyUSB0");
        onLinux.nodeGroup = QStringLiteral("dialout");
        onLinux.account.user = QStringLiteral("alice");
        onLinux.account.groupsNow = QStringList {QStringLiteral("alice"), QStringLiteral("plugdev")};
        onLinux.account.groupsListed = onLinux.account.groupsNow;
        QTest::newRow("not in the group")
                << openFailed(OpenFailure::PermissionDenied) << onLinux
                << "permission denied: alice is not in the group 'dialout', which may open /dev/ttyUSB0"
                << "sudo usermod -aG dialout alice, then log out and in again";

        Diagnosis::PortContext added = onLinux;
        added.account.groupsListed.append(QStringLiteral("dialout"));
        QTest::newRow("added, same login")
                << openFailed(OpenFailure::PermissionDenied) << added
                << "permission denied: alice is in the group 'dialout', which may open /dev/ttyUSB0, but this login began before that"
                << "log out and in again (or restart the computer), then try again";

        Diagnosis::PortContext ownerOnly = onLinux;
        ownerOnly.nodeGroup.clear();
        QTest::newRow("owner only")
                << openFailed(OpenFailure::PermissionDenied) << ownerOnly
                << "permission denied: /dev/ttyUSB0 may be opened by its owner only"
                << "ask the computer's administrator for a udev rule that gives the port to a group you are in (GROUP=\"dialout\", MODE=\"0660\")";

        Diagnosis::PortContext held = onLinux;
        held.holders = QStringList {QStringLiteral("minicom (pid 4711)")};
        QTest::newRow("held by a terminal program")
                << openFailed(OpenFailure::Busy) << held << "busy: minicom (pid 4711) has the port open"
                << "close minicom (pid 4711) (or end it), then try again";

        Diagnosis::PortContext modem = onLinux;
        modem.holders = QStringList {QStringLiteral("ModemManager (pid 812)")};
        modem.modemManagerWarning = QStringLiteral("the ModemManager rule");
        QTest::newRow("held by ModemManager")
                << openFailed(OpenFailure::Busy) << modem << "busy: ModemManager (pid 812) has the port open"
                << "the ModemManager rule";

        Diagnosis::PortContext braille = onLinux;
        braille.holders = QStringList {QStringLiteral("brltty (pid 90)")};
        QTest::newRow("held by brltty")
                << openFailed(OpenFailure::Busy) << braille << "busy: brltty (pid 90) has the port open"
                << "the braille display service took the adapter: sudo systemctl mask --now brltty-udev.service "
                   "brltty.service (or, without a braille display: sudo apt remove brltty), then plug the device in again";

        QTest::newRow("held by someone unseen")
                << openFailed(OpenFailure::Busy) << onLinux << "busy: another program has the port open"
                << "close the program that uses it (sudo fuser -v /dev/ttyUSB0 names it), then try again";

        // Windows says "access denied" for a port another program has open.
        Diagnosis::PortContext windows;
        windows.port = QStringLiteral("COM3");
        windows.windows = true;
        QTest::newRow("Windows: access denied")
                << openFailed(OpenFailure::PermissionDenied) << windows << "busy: another program has the port open"
                << "close the program that uses it (a terminal program, another updater, the device maker's tool), then try again";

        QTest::newRow("gone") << openFailed(OpenFailure::NoSuchPort) << onLinux
                              << "no such port: the device was unplugged or restarted, or the name is wrong"
                              << "connect the device and try again (naviro2flash --list shows the ports there are)";

        AttemptResult silent;
        silent.cause = AttemptCause::NoAnswer;
        silent.step = UpdateStep::Handshake;
        Diagnosis::PortContext probed = onLinux;
        probed.modemManagerWarning = QStringLiteral("the ModemManager rule");
        QTest::newRow("silent, ModemManager may probe")
                << silent << probed << "nothing answered the handshake"
                << "if the device is on this port, start it in its boot loader (as its manual says), then try again; "
                   "the ModemManager rule";

        AttemptResult answered;
        answered.cause = AttemptCause::Answered;
        answered.chunkSize = 1024;
        answered.bootLoaderAnswered = true;
        QTest::newRow("the boot loader") << answered << onLinux
                                         << "the boot loader answered (chunks of 1024 bytes); nothing was sent after the handshake"
                                         << QString();
    }

    void advice()
    {
        QFETCH(AttemptResult, result);
        QFETCH(Diagnosis::PortContext, context);
        const Diagnosis::Advice advice = Diagnosis::advise(result, context);
        QTEST(advice.cause, "cause");
        QTEST(advice.fix, "fix");
    }

    // The programs that hold a node are named from their descriptors, found
    // by the node's path or by where a link to it leads; a process whose
    // folder cannot be read is passed over.
    void holders()
    {
#ifndef Q_OS_UNIX
        QSKIP("descriptors as links under /proc: Linux");
#else
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString proc = dir.filePath(QStringLiteral("proc"));
        const QString node = dir.filePath(QStringLiteral("dev/ttyUSB0"));
        QVERIFY(writeFile(node, QByteArray()));
        QVERIFY(QFile::link(node, dir.filePath(QStringLiteral("dev/serial-link"))));
        QVERIFY(writeFile(proc + QStringLiteral("/4711/comm"), "minicom\n"));
        QVERIFY(QDir().mkpath(proc + QStringLiteral("/4711/fd")));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("dev/null")), proc + QStringLiteral("/4711/fd/0")));
        QVERIFY(QFile::link(node, proc + QStringLiteral("/4711/fd/3")));
        QVERIFY(writeFile(proc + QStringLiteral("/812/comm"), "ModemManager\n"));
        QVERIFY(QDir().mkpath(proc + QStringLiteral("/812/fd")));
        QVERIFY(QFile::link(node, proc + QStringLiteral("/812/fd/9")));
        QVERIFY(writeFile(proc + QStringLiteral("/90/comm"), "bash\n"));
        QVERIFY(QDir().mkpath(proc + QStringLiteral("/90/fd")));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("dev/ttyUSB1")), proc + QStringLiteral("/90/fd/1")));
        QVERIFY(QDir().mkpath(proc + QStringLiteral("/self/fd")));
        QVERIFY(QFile::link(node, proc + QStringLiteral("/self/fd/5"))); // not a pid

        const QStringList expected {QStringLiteral("ModemManager (pid 812)"), QStringLiteral("minicom (pid 4711)")};
        QCOMPARE(Diagnosis::holdersOf(node, proc), expected);
        QCOMPARE(Diagnosis::holdersOf(dir.filePath(QStringLiteral("dev/serial-link")), proc), expected);
        QCOMPARE(Diagnosis::holdersOf(dir.filePath(QStringLiteral("dev/ttyS0")), proc), QStringList());
#endif
    }

    // A known adapter (or a CDC ACM device) without a tty beneath it is
    // stranded: its driver is missing, or a service took it. One with its
    // tty, and devices that are no serial adapter, are not.
    void strandedAdapters()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString devices = dir.filePath(QStringLiteral("sys/bus/usb/devices"));
        QVERIFY(writeFile(devices + QStringLiteral("/usb1/idVendor"), "1d6b\n"));
        QVERIFY(writeFile(devices + QStringLiteral("/usb1/idProduct"), "0002\n"));
        // A CH340 without a tty.
        QVERIFY(writeFile(devices + QStringLiteral("/1-1/idVendor"), "1a86\n"));
        QVERIFY(writeFile(devices + QStringLiteral("/1-1/idProduct"), "7523\n"));
        QVERIFY(writeFile(devices + QStringLiteral("/1-1/product"), "USB Serial\n"));
        QVERIFY(QDir().mkpath(devices + QStringLiteral("/1-1/1-1:1.0")));
        // An FTDI adapter with its tty.
        QVERIFY(writeFile(devices + QStringLiteral("/1-2/idVendor"), "0403\n"));
        QVERIFY(writeFile(devices + QStringLiteral("/1-2/idProduct"), "6001\n"));
        QVERIFY(QDir().mkpath(devices + QStringLiteral("/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0")));
        // A board on native USB (CDC ACM) without its tty.
        QVERIFY(writeFile(devices + QStringLiteral("/1-3/idVendor"), "cafe\n"));
        QVERIFY(writeFile(devices + QStringLiteral("/1-3/idProduct"), "4001\n"));
        QVERIFY(writeFile(devices + QStringLiteral("/1-3/1-3:1.0/bInterfaceClass"), "02\n"));
        QVERIFY(writeFile(devices + QStringLiteral("/1-3/1-3:1.0/bInterfaceSubClass"), "02\n"));
        // A keyboard.
        QVERIFY(writeFile(devices + QStringLiteral("/1-4/idVendor"), "046d\n"));
        QVERIFY(writeFile(devices + QStringLiteral("/1-4/idProduct"), "c31c\n"));
        QVERIFY(writeFile(devices + QStringLiteral("/1-4/1-4:1.0/bInterfaceClass"), "03\n"));

        const QList<Diagnosis::StrandedAdapter> found = Diagnosis::strandedAdapters(dir.filePath(QStringLiteral("sys")));
        QCOMPARE(found.size(), 2);
        QCOMPARE(found[0].usbId, QStringLiteral("1a86:7523"));
        QCOMPARE(found[0].driver, QStringLiteral("ch341"));
        QCOMPARE(found[0].product, QStringLiteral("USB Serial"));
        QCOMPARE(found[1].usbId, QStringLiteral("cafe:4001"));
        QCOMPARE(found[1].driver, QStringLiteral("cdc_acm"));

        // The fix: the braille service where it runs, else the driver.
        QVERIFY(Diagnosis::adviseStranded(found[0], true, false).fix.contains(QLatin1String("brltty")));
        const Diagnosis::Advice driver = Diagnosis::adviseStranded(found[0], false, false);
        QCOMPARE(driver.cause, QStringLiteral("the USB serial adapter 'USB Serial' (1a86:7523, USB 1-1) is connected but has no serial port"));
        QVERIFY(driver.fix.startsWith(QLatin1String("load its driver: sudo modprobe ch341")));
    }

    // Each port's driver, and an adapter that holds its answers longer than
    // 2 ms, as sysfs tells them.
    void driverAndLatencyTimer_data()
    {
        QTest::addColumn<QString>("tty");
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("latency");
        QTest::addColumn<QStringList>("notes");
        QTest::newRow("FTDI at its default 16 ms")
                << "ttyUSB0" << "ftdi_sio" << "16\n"
                << QStringList {QStringLiteral("latency timer 16 ms (naviro2flash asks the driver for 1 ms while it updates)")};
        QTest::newRow("FTDI at 2 ms") << "ttyUSB1" << "ftdi_sio" << "2\n" << QStringList();
        QTest::newRow("no latency timer") << "ttyACM0" << "cdc_acm" << QString() << QStringList();
        QTest::newRow("a built-in port without a device") << "ttyS4" << QString() << QString() << QStringList();
    }
    void driverAndLatencyTimer()
    {
#ifndef Q_OS_LINUX
        QSKIP("sysfs: Linux");
#else
        QFETCH(QString, tty);
        QFETCH(QString, driver);
        QFETCH(QString, latency);
        QFETCH(QStringList, notes);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString sys = dir.filePath(QStringLiteral("sys"));
        const QString device = sys + QStringLiteral("/class/tty/") + tty + QStringLiteral("/device");
        QVERIFY(QDir().mkpath(device));
        if (!driver.isEmpty()) {
            const QString drivers = sys + QStringLiteral("/bus/usb-serial/drivers/") + driver;
            QVERIFY(QDir().mkpath(drivers));
            QVERIFY(QFile::link(drivers, device + QStringLiteral("/driver")));
        }
        if (!latency.isEmpty())
            QVERIFY(writeFile(device + QStringLiteral("/latency_timer"), latency.toLatin1()));

        const PortFinding finding = describedFinding(listed(tty, PortKind::Usb), sys);
        QCOMPARE(finding.driver, driver);
        QCOMPARE(finding.notes, notes);
#endif
    }

    // Windows' problem codes as Device Manager words them, with what to do.
    void windowsProblems_data()
    {
        QTest::addColumn<int>("problem");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("fixStart");
        QTest::newRow("no driver") << 28 << "the USB serial adapter 'FT232R USB UART' (0403:6001) has no driver installed (Code 28), so it has no COM port"
                                   << "install its driver";
        QTest::newRow("disabled") << 22 << "the USB serial adapter 'FT232R USB UART' (0403:6001) is disabled (Code 22), so it has no COM port"
                                  << "Device Manager: right-click the device, Enable device";
        QTest::newRow("unknown code") << 99 << "the USB serial adapter 'FT232R USB UART' (0403:6001) has a problem (Code 99), so it has no COM port"
                                      << "install its driver";
    }

    void windowsProblems()
    {
        QFETCH(int, problem);
        Diagnosis::StrandedAdapter adapter;
        adapter.usbId = QStringLiteral("0403:6001");
        adapter.product = QStringLiteral("FT232R USB UART");
        adapter.place = QStringLiteral("USB\\VID_0403&PID_6001\\A10K3Z");
        adapter.problem = problem;
        const Diagnosis::Advice advice = Diagnosis::adviseStranded(adapter, false, true);
        QTEST(advice.cause, "cause");
        QFETCH(QString, fixStart);
        QVERIFY2(advice.fix.startsWith(fixStart), qPrintable(advice.fix));
    }

    // Which devices Windows lists are USB serial adapters, by their
    // instance IDs as SetupAPI gives them.
    void serialAdapterInstances_data()
    {
        QTest::addColumn<QString>("instanceId");
        QTest::addColumn<bool>("adapter");
        QTest::addColumn<QString>("usbId");
        QTest::newRow("FTDI on USB") << "USB\\VID_0403&PID_6001\\A10K3Z" << true << "0403:6001";
        QTest::newRow("FTDI's bus") << "FTDIBUS\\VID_0403+PID_6001+A10K3ZA\\0000" << true << "0403:6001";
        QTest::newRow("CH340, lower case") << "usb\\vid_1a86&pid_7523\\5&2d3b&0&2" << true << "1a86:7523";
        QTest::newRow("a keyboard") << "USB\\VID_046D&PID_C31C\\6&1a2b" << false << "046d:c31c";
        QTest::newRow("a keyboard's HID") << "HID\\VID_046D&PID_C31C&MI_00\\7&3" << false << "046d:c31c";
        QTest::newRow("a built-in port") << "ACPI\\PNP0501\\1" << false << "";
    }

    void serialAdapterInstances()
    {
        QFETCH(QString, instanceId);
        QString usbId;
        QTEST(Diagnosis::isSerialAdapterInstance(instanceId, &usbId), "adapter");
        QTEST(usbId, "usbId");
    }

    // The look at every port: the boot loader is found and hears nothing
    // but the handshake (and is updated afterwards as if nothing happened),
    // a silent port and one that is gone are said with their causes, a
    // radio link is never opened, and an adapter without a port is named.
    void lookAtEveryPort()
    {
        SimulatedPorts ports;
        Sim *board = ports.add(QStringLiteral("COM4"));
        board->setRebootAnswer(Sim::RebootAnswer::Ok);
        Sim *silent = ports.add(QStringLiteral("COM1"));
        silent->setSilent(true);
        Sim *radio = ports.add(QStringLiteral("COM9"));

        PortDoctor doctor;
        doctor.session().setStepTimeout(200);
        doctor.setLineOpener(ports.opener());
        doctor.setPortLister([] {
            return QList<ListedPort> {listed(QStringLiteral("COM1"), PortKind::Builtin),
                                      listed(QStringLiteral("COM7"), PortKind::Usb),
                                      listed(QStringLiteral("COM9"), PortKind::Bluetooth),
                                      listed(QStringLiteral("COM4"), PortKind::Usb)};
        });
        doctor.setContextReader([](const PortFacts &facts, PortKind kind) {
            Diagnosis::PortContext context;
            context.port = facts.port;
            context.kind = kind;
            return context;
        });
        doctor.setStrandedReader([] {
            Diagnosis::StrandedAdapter adapter;
            adapter.usbId = QStringLiteral("1a86:7523");
            adapter.driver = QStringLiteral("ch341");
            adapter.place = QStringLiteral("1-1");
            return QList<Diagnosis::StrandedAdapter> {adapter};
        });
        QList<PortFinding> said;
        connect(&doctor, &PortDoctor::portExamined, this, [&](const PortFinding &finding) { said.append(finding); });
        DoctorReport report;
        bool finished = false;
        connect(&doctor, &PortDoctor::finished, this, [&](const DoctorReport &done) {
            report = done;
            finished = true;
        });
        QVERIFY(doctor.start());
        QTRY_VERIFY_WITH_TIMEOUT(finished, 10000);

        QCOMPARE(said.size(), 4);
        QCOMPARE(said[0].port.name, QStringLiteral("COM1"));
        QCOMPARE(said[0].advice.cause, QStringLiteral("nothing answered the handshake"));
        QCOMPARE(said[1].advice.cause, QStringLiteral("no such port: the device was unplugged or restarted, or the name is wrong"));
        QCOMPARE(said[2].result.cause, AttemptCause::Answered);
        QCOMPARE(said[2].result.chunkSize, quint16(1024));
        QCOMPARE(said[3].port.name, QStringLiteral("COM9"));
        QVERIFY(!said[3].tried);
        QCOMPARE(radio->bytesReceived(), 0);
        QCOMPARE(board->commandLog(), QList<int> {0});
        QCOMPARE(report.answeredOn, QStringList {QStringLiteral("COM4")});
        QCOMPARE(report.machine.size(), 1);
        QVERIFY(report.verdict().startsWith(QLatin1String("The boot loader answers on COM4: naviro2flash --port COM4")));
        QVERIFY(findingText(said[2]).startsWith(QLatin1String("COM4: USB serial port\n  the boot loader answered")));

        // The board is then updated as if it had not been looked at.
        UpdateSession session;
        session.setLineOpener(ports.opener());
        const QByteArray image(5000, 'x');
        session.setImage(image);
        QSignalSpy ended(&session, &UpdateSession::attemptFinished);
        QVERIFY(session.start(QStringLiteral("COM4")));
        QVERIFY(ended.wait(10000));
        QVERIFY(ended.first().first().value<AttemptResult>().updated());
        QCOMPARE(board->image(), image);
        QCOMPARE(board->violations(), QStringList());
    }

    // Without a boot loader the verdict is the first fix worth trying: an
    // adapter without its port before a port that would not open, that
    // before putting the device in its boot loader; no port at all says so.
    void verdict_data()
    {
        QTest::addColumn<bool>("stranded");
        QTest::addColumn<bool>("denied");
        QTest::addColumn<bool>("anyPort");
        QTest::addColumn<bool>("answeredThenLost"); // an update's report: stopped at 34 %
        QTest::addColumn<QString>("verdict");
        QTest::newRow("stranded adapter first") << true << true << true << false
                                               << "No boot loader answered. Try this first: load its driver: sudo modprobe ch341, then plug the device in again; if the module is missing, install the kernel's extra modules";
        QTest::newRow("the group") << false << true << true << false
                                   << "No boot loader answered. Try this first: COM2: sudo usermod -aG dialout alice, then log out and in again";
        QTest::newRow("only silence") << false << false << true << false
                                      << "No boot loader answered on any port: start the device in its boot loader (as its manual says), connect it, and try again.";
        QTest::newRow("no port") << false << false << false << false
                                 << "No serial port found: connect the device by its USB cable (a data cable; a charging cable has no data lines) and try again.";
        QTest::newRow("a boot loader answered, the update stopped") << false << false << true << true
                                 << "A boot loader answered on COM3, and the update stopped at 34 %: ";
    }

    void verdict()
    {
        QFETCH(bool, stranded);
        QFETCH(bool, denied);
        QFETCH(bool, anyPort);
        QFETCH(bool, answeredThenLost);
        QFETCH(QString, verdict);
        DoctorReport report;
        if (stranded)
            report.machine.append(Diagnosis::adviseStranded({QStringLiteral("1a86:7523"), QString(), QStringLiteral("ch341"),
                                                             QStringLiteral("1-1"), 0},
                                                            false, false));
        if (anyPort) {
            PortFinding silent;
            silent.port = listed(QStringLiteral("COM1"), PortKind::Builtin);
            silent.tried = true;
            silent.result.cause = AttemptCause::NoAnswer;
            silent.advice = Diagnosis::advise(silent.result, Diagnosis::PortContext());
            report.ports.append(silent);
        }
        if (denied) {
            PortFinding closed;
            closed.port = listed(QStringLiteral("COM2"), PortKind::Usb);
            closed.tried = true;
            closed.result = openFailed(OpenFailure::PermissionDenied);
            Diagnosis::PortContext context;
            context.nodeGroup = QStringLiteral("dialout");
            context.account.user = QStringLiteral("alice");
            closed.advice = Diagnosis::advise(closed.result, context);
            report.ports.append(closed);
        }
        if (answeredThenLost) {
            PortFinding lost;
            lost.port = listed(QStringLiteral("COM3"), PortKind::Usb);
            lost.tried = true;
            lost.result.cause = AttemptCause::Lost;
            lost.result.step = UpdateStep::Data;
            lost.result.bootLoaderAnswered = true;
            lost.result.totalBytes = 1000;
            lost.result.bytesAcknowledged = 340;
            lost.advice = Diagnosis::advise(lost.result, Diagnosis::PortContext());
            report.ports.append(lost);
            QVERIFY2(report.verdict().startsWith(verdict) && report.verdict().contains(lost.advice.cause),
                     qPrintable(report.verdict()));
            return;
        }
        QCOMPARE(report.verdict(), verdict);
    }
};

QTEST_GUILESS_MAIN(TestDiagnosis)
#include "tst_diagnosis.moc"
