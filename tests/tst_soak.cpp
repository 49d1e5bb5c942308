// One hundred updates in one process: each must succeed, and the engine's
// memory must not creep from one to the next. The boot loader runs as its own
// process (bootsim), so that only the updater's memory is measured.

#include "communication.h"
#include "signalrecorder.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define UPDATER_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UPDATER_UNDER_ASAN 1
#endif
#endif

namespace {

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

} // namespace

class SoakTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hundredUpdatesInOneProcess()
    {
        QByteArray image(588279, Qt::Uninitialized);
        for (int i = 0; i < image.size(); ++i)
            image[i] = char((i * 2654435761u) >> 24);

        QProcess bootsim;
        bootsim.start(QStringLiteral(BOOTSIM_PATH),
                      {QStringLiteral("--chunk"), QStringLiteral("4096"), QStringLiteral("--reboot-answer"), QStringLiteral("ok")});
        QVERIFY(bootsim.waitForStarted());
        QTRY_VERIFY(bootsim.canReadLine());
        const QString port = QString::fromLocal8Bit(bootsim.readLine()).trimmed();

        Communication engine;
        engine.setPorts({port});
        const QString success = QStringLiteral("Device on port: ") + port + QStringLiteral(" successfully updated.");
        qint64 afterTenth = 0;
        for (int run = 1; run <= 100; ++run) {
            SignalRecorder recorder(&engine);
            engine.setFirmware(image);
            engine.startUpdate();
            QCOMPARE(recorder.of(QStringLiteral("success")), (QStringList {QStringLiteral("Update done."), success}));
            // Back in the application's own loop, as after every real update.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (run == 10)
                afterTenth = residentBytes();
        }
        const qint64 afterHundredth = residentBytes();

        bootsim.terminate();
        QVERIFY(bootsim.waitForFinished());
        const QString report = QString::fromLocal8Bit(bootsim.readAllStandardOutput());
        QVERIFY2(report.contains(QStringLiteral("updates completed: 100\n")), qPrintable(report));
        const QByteArray sha = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
        QVERIFY2(report.contains(QStringLiteral("image sha256: ") + QString::fromLatin1(sha)), qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("violations: none")), qPrintable(report));

        qInfo("resident after update 10: %lld KiB, after update 100: %lld KiB", afterTenth / 1024, afterHundredth / 1024);
#ifdef UPDATER_UNDER_ASAN
        // AddressSanitizer keeps freed memory in quarantine, so resident size
        // says nothing here; LeakSanitizer checks for leaks at exit instead.
        return;
#endif
        QVERIFY2(afterHundredth - afterTenth <= 1024 * 1024,
                 qPrintable(QStringLiteral("grew by %1 KiB").arg((afterHundredth - afterTenth) / 1024)));
    }
};

QTEST_GUILESS_MAIN(SoakTest)
#include "tst_soak.moc"
