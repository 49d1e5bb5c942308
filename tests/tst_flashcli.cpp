// naviro2flash from the outside: options, exit codes, what reaches which
// device, records. The devices are simulated boot loaders in this process.

#include "flashprocess.h"
#include "recordedengine.h"
#include "testimage.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using Sim = BootloaderSimulator;

namespace {

QByteArray compiledInImage()
{
    QFile file(QStringLiteral(FIRMWARE_IMAGE_PATH));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class FlashCliTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QString writeImage(const QByteArray &bytes, const QString &name = QStringLiteral("image.bin"))
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            return QString();
        return path;
    }

private Q_SLOTS:
    // Several --port are a search in the given order, as the window's: the
    // first device updated ends it, and a port not named hears nothing.
    void searchOverTheGivenPortsOnly()
    {
        PtyPair silent;
        QVERIFY(silent.open());
        auto device = openDevice(4096);
        auto later = openDevice();
        auto notNamed = openDevice();
        QVERIFY(device && later && notNamed);

        FlashProcess flash;
        flash.start({QStringLiteral("--port"), silent.slavePath(), QStringLiteral("--port"), device->portPath(),
                     QStringLiteral("--port"), later->portPath()});
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 0);
        QCOMPARE(device->image(), compiledInImage());
        QCOMPARE(device->violations(), QStringList());
        QCOMPARE(later->bytesReceived(), 0);
        QCOMPARE(notNamed->bytesReceived(), 0);
        QVERIFY(silent.readAvailable().startsWith(Protocol::connectFrame().toBase64()));

        const QList<QByteArray> lines = flash.out.trimmed().split('\n');
        QCOMPARE(lines.first(), QByteArray("Connected to device: ") + silent.slavePath().toUtf8());
        QVERIFY(lines.contains(QByteArray("Connected to device: ") + device->portPath().toUtf8()));
        QVERIFY2(lines.last().startsWith(QByteArray("Device on port: ") + device->portPath().toUtf8() + " successfully updated."),
                 lines.last().constData());
        QVERIFY2(!flash.out.contains('\r'), "no redraws when stdout is not a terminal");
        QVERIFY(flash.err.isEmpty());
    }

    void noDeviceFound()
    {
        PtyPair silent;
        QVERIFY(silent.open());
        FlashProcess flash;
        flash.start({QStringLiteral("--port"), silent.slavePath(), QStringLiteral("--image"), writeImage(testImage(100))});
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 1);
        QVERIFY(flash.out.contains("Cannot find device to flash."));
    }

    void imageFromAFile()
    {
        auto device = openDevice(1000);
        QVERIFY(device);
        const QByteArray image = testImage(12345);
        FlashProcess flash;
        flash.start({QStringLiteral("--image"), writeImage(image), QStringLiteral("--port"), device->portPath(),
                     QStringLiteral("--quiet")});
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 0);
        QCOMPARE(device->image(), image);
        QCOMPARE(flash.out, QByteArray());
    }

    void unusableImage_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing") << QStringLiteral("missing");
        QTest::newRow("empty") << QStringLiteral("empty");
        QTest::newRow("directory") << QStringLiteral("directory");
        QTest::newRow("unreadable") << QStringLiteral("unreadable");
    }
    void unusableImage()
    {
        QFETCH(QString, kind);
        QString path = dir.filePath(QStringLiteral("no-such-image"));
        if (kind == QLatin1String("empty"))
            path = writeImage(QByteArray(), QStringLiteral("empty.bin"));
        else if (kind == QLatin1String("directory"))
            path = dir.path();
        else if (kind == QLatin1String("unreadable")) {
            path = writeImage("secret", QStringLiteral("unreadable.bin"));
            QFile::setPermissions(path, QFileDevice::Permissions());
            if (QFile(path).open(QIODevice::ReadOnly))
                QSKIP("running as root: a file without permissions is still readable");
        }
        auto device = openDevice();
        QVERIFY(device);
        FlashProcess flash;
        flash.start({QStringLiteral("--image"), path, QStringLiteral("--port"), device->portPath()});
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 3);
        QCOMPARE(flash.err.count('\n'), 1);
        QVERIFY(flash.err.contains(path.toUtf8()));
        QCOMPARE(device->bytesReceived(), 0);
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("unknown option") << QStringList {QStringLiteral("--no-such-option")};
        QTest::newRow("stray argument") << QStringList {QStringLiteral("ttyUSB0")};
        QTest::newRow("parallel without ports") << QStringList {QStringLiteral("--parallel")};
        QTest::newRow("parallel and watch")
                << QStringList {QStringLiteral("--parallel"), QStringLiteral("--watch"), QStringLiteral("--port"), QStringLiteral("x")};
        QTest::newRow("list with a port") << QStringList {QStringLiteral("--list"), QStringLiteral("--port"), QStringLiteral("x")};
        QTest::newRow("port without a name") << QStringList {QStringLiteral("--port")};
    }
    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        FlashProcess flash;
        flash.start(arguments);
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 2);
        QVERIFY(flash.err.contains("Usage:"));
        QCOMPARE(flash.out, QByteArray());
    }

    void helpAndVersion()
    {
        FlashProcess help;
        help.start({QStringLiteral("--help")});
        QVERIFY(help.finish());
        QCOMPARE(help.exitCode(), 0);
        for (const char *option : {"--port", "--list", "--image", "--parallel", "--watch", "--record", "--json", "--quiet", "--version"})
            QVERIFY2(help.out.contains(option), option);
        FlashProcess version;
        version.start({QStringLiteral("--version")});
        QVERIFY(version.finish());
        QCOMPARE(version.exitCode(), 0);
        QVERIFY(version.out.startsWith("naviro2flash 1.40"));
    }

    void listShowsPortsAndOpensNone()
    {
        FlashProcess list;
        list.start({QStringLiteral("--list")});
        QVERIFY(list.finish());
        QCOMPARE(list.exitCode(), 0);
        for (const QByteArray &line : list.out.split('\n'))
            if (!line.isEmpty())
                QCOMPARE(line.count('\t'), 5);
        FlashProcess json;
        json.start({QStringLiteral("--list"), QStringLiteral("--json")});
        QVERIFY(json.finish());
        QCOMPARE(json.exitCode(), 0);
        for (const QJsonObject &port : FlashProcess::jsonLines(json.out))
            QVERIFY(port.contains(QStringLiteral("location")));
    }

    // One device per port, all at once: the good ones finish while the
    // faulty one still waits for its answer, and the run fails as a whole.
    void parallelDevicesOverlap()
    {
        std::vector<std::unique_ptr<Sim>> devices;
        QStringList arguments {QStringLiteral("--parallel"), QStringLiteral("--json")};
        QList<qint64> firstFrame {-1, -1, -1}, rebooted {-1, -1, -1};
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 3; ++i) {
            devices.push_back(openDevice(1024));
            QVERIFY(devices.back());
            devices.back()->setBaudRate(460800);
            connect(devices.back().get(), &Sim::frameReceived, this, [&, i] {
                if (firstFrame[i] < 0)
                    firstFrame[i] = clock.elapsed();
            });
            connect(devices.back().get(), &Sim::rebooted, this, [&, i] { rebooted[i] = clock.elapsed(); });
            arguments << QStringLiteral("--port") << devices.back()->portPath();
        }
        devices[1]->addFault(plannedFault(Sim::FaultKind::NoAnswer, Sim::Phase::Data, 5));
        const QByteArray image = testImage(20000); // about 0.6 s of line each
        arguments << QStringLiteral("--image") << writeImage(image);

        FlashProcess flash;
        flash.start(arguments);
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 1);
        QCOMPARE(devices[0]->image(), image);
        QCOMPARE(devices[2]->image(), image);
        QCOMPARE(rebooted[1], -1);
        // Side by side: every device had its handshake before any finished.
        const qint64 lastStart = *std::max_element(firstFrame.begin(), firstFrame.end());
        QVERIFY2(lastStart < qMin(rebooted[0], rebooted[2]),
                 qPrintable(QStringLiteral("last handshake at %1 ms, first reboot at %2 ms").arg(lastStart).arg(qMin(rebooted[0], rebooted[2]))));

        QMap<QString, QString> results;
        for (const QJsonObject &record : FlashProcess::jsonLines(flash.out))
            results.insert(record.value(QStringLiteral("port")).toString(), record.value(QStringLiteral("result")).toString());
        QCOMPARE(results.value(devices[0]->portPath()), QStringLiteral("updated"));
        QCOMPARE(results.value(devices[1]->portPath()), QStringLiteral("failed"));
        QCOMPARE(results.value(devices[2]->portPath()), QStringLiteral("updated"));
        QVERIFY(flash.err.contains("update failed"));
    }

    // Ctrl-C mid-transfer: the device hears nothing more, its record says
    // so, and the process ends at once.
    void interruptMidTransfer()
    {
        auto device = openDevice(1024);
        QVERIFY(device);
        device->setBaudRate(460800);
        const QString records = dir.filePath(QStringLiteral("interrupt.jsonl"));
        FlashProcess flash;
        flash.start({QStringLiteral("--port"), device->portPath(), QStringLiteral("--image"), writeImage(testImage(200000)),
                     QStringLiteral("--record"), records});
        QTRY_VERIFY_WITH_TIMEOUT(device->dataFrameSizes().size() >= 3, 10000);
        QElapsedTimer sinceSignal;
        sinceSignal.start();
        ::kill(pid_t(flash.process.processId()), SIGINT);
        QVERIFY(flash.finish(10000));
        qInfo("exited %lld ms after SIGINT", sinceSignal.elapsed());
        QCOMPARE(flash.exitCode(), 1);
        // Whatever was already in the line has arrived by now; nothing follows.
        QTest::qWait(100);
        const qint64 received = device->bytesReceived();
        QTest::qWait(400);
        QCOMPARE(device->bytesReceived(), received);
        QCOMPARE(device->completedSessions(), 0);

        QFile file(records);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QJsonObject> lines = FlashProcess::jsonLines(file.readAll());
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().value(QStringLiteral("result")).toString(), QStringLiteral("interrupted"));
        QCOMPARE(lines.first().value(QStringLiteral("port")).toString(), device->portPath());
    }

    // Records are appended, a torn last line does not swallow the next
    // record, and every field is there with its type.
    void recordsAppendAfterATornLine()
    {
        auto device = openDevice(2048);
        QVERIFY(device);
        const QString path = dir.filePath(QStringLiteral("station.jsonl"));
        const QByteArray before = "{\"started\":\"2026-01-01T00:00:00.000Z\",\"result\":\"updated\"}\n{\"started\":\"2026-01";
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(before);
        }
        const QByteArray image = testImage(5000);
        const QString imagePath = writeImage(image);
        FlashProcess flash;
        flash.start({QStringLiteral("--port"), device->portPath(), QStringLiteral("--image"), imagePath,
                     QStringLiteral("--record"), path});
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 0);

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        QVERIFY(content.startsWith(before + '\n'));
        QVERIFY(content.endsWith('\n'));
        const QList<QByteArray> lines = content.trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        QJsonParseError error;
        const QJsonObject record = QJsonDocument::fromJson(lines.last(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);

        const QStringList keys {QStringLiteral("started"), QStringLiteral("port"), QStringLiteral("location"),
                                QStringLiteral("serial_number"), QStringLiteral("usb_id"), QStringLiteral("image"),
                                QStringLiteral("image_size"), QStringLiteral("image_sha256"), QStringLiteral("result"),
                                QStringLiteral("message"), QStringLiteral("seconds")};
        QCOMPARE(record.keys().size(), keys.size());
        for (const QString &key : keys) {
            const bool numeric = key == QLatin1String("image_size") || key == QLatin1String("seconds");
            QVERIFY2(numeric ? record.value(key).isDouble() : record.value(key).isString(), qPrintable(key));
        }
        const QDateTime started = QDateTime::fromString(record.value(QStringLiteral("started")).toString(), Qt::ISODateWithMs);
        QVERIFY(started.isValid());
        QCOMPARE(started.timeSpec(), Qt::UTC);
        QVERIFY(record.value(QStringLiteral("started")).toString().endsWith(QLatin1Char('Z')));
        QCOMPARE(record.value(QStringLiteral("port")).toString(), device->portPath());
        QCOMPARE(record.value(QStringLiteral("location")).toString(), device->portPath());
        QCOMPARE(record.value(QStringLiteral("image")).toString(), imagePath);
        QCOMPARE(record.value(QStringLiteral("image_size")).toInt(), image.size());
        QCOMPARE(record.value(QStringLiteral("image_sha256")).toString(),
                 QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()));
        QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        QVERIFY(record.value(QStringLiteral("seconds")).toDouble() > 0);
    }
};

QTEST_GUILESS_MAIN(FlashCliTest)
#include "tst_flashcli.moc"
