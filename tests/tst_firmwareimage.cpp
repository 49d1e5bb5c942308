// The window in a build without a compiled-in image. Images are mapped in at
// run time under the same path, ":/firmware.velk", to load odd ones.

#include "recordedengine.h"
#include "windowhandles.h"

#include <QFile>
#include <QResource>
#include <QtTest>

using Sim = BootloaderSimulator;

namespace {

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString rcc(const char *name)
{
    return QStringLiteral(TEST_IMAGES_BUILD_DIR "/") + QLatin1String(name) + QStringLiteral("-image.rcc");
}

} // namespace

class FirmwareImageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void missingImageOnEveryPress()
    {
        MainWindow window;
        WindowHandles ui(window);
        int listed = 0;
        window.engine().setPortListProvider([&] { ++listed; return QStringList(); });
        for (int press = 0; press < 2; ++press) {
            ui.button->click();
            QCOMPARE(ui.label->text(), QStringLiteral("Invalid file."));
            QVERIFY(ui.button->isEnabled());
        }
        QCOMPARE(listed, 0);
    }

    void binaryImageArrivesUnchanged()
    {
        QVERIFY(QResource::registerResource(rcc("binary")));
        const QByteArray expected = fileBytes(QStringLiteral(TEST_IMAGES_SOURCE_DIR "/binary.velk"));
        QVERIFY(expected.contains('\0') && expected.contains('\n') && expected.contains("\r\n"));

        auto device = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(device);
        MainWindow window;
        WindowHandles ui(window);
        window.engine().setPortListProvider([&] { return QStringList {device->portPath()}; });
        ui.button->click();
        QCOMPARE(device->image(), expected);
        QVERIFY(ui.button->isEnabled());
        QVERIFY(QResource::unregisterResource(rcc("binary")));
    }

    // An empty image loads, and the engine returns at once without a word:
    // nothing gives the button back.
    void emptyImage()
    {
        QVERIFY(QResource::registerResource(rcc("empty")));
        MainWindow window;
        WindowHandles ui(window);
        int listed = 0;
        window.engine().setPortListProvider([&] { ++listed; return QStringList(); });
        ui.button->click();
        QCOMPARE(listed, 0);
        QCOMPARE(ui.label->text(), QString());
        QVERIFY(!ui.button->isEnabled());
        QVERIFY(QResource::unregisterResource(rcc("empty")));
    }
};

QTEST_MAIN(FirmwareImageTest)
#include "tst_firmwareimage.moc"
