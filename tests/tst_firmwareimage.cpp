// The window in a build without a compiled-in image. Images are mapped in at
// run time under the same path, ":/firmware.velk", to load odd ones.

#include "mainwindow.h"
#include "simulatedports.h"
#include "windowhandles.h"

#include <QFile>
#include <QHash>
#include <QResource>
#include <QTemporaryDir>
#include <QtTest>

using Sim = BootloaderSimulator;

namespace {

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString rcc(const QString &name)
{
    return QStringLiteral(TEST_IMAGES_BUILD_DIR "/") + name + QStringLiteral("-image.rcc");
}

} // namespace

class FirmwareImageTest : public QObject
{
    Q_OBJECT

    // The image each case maps in as ":/firmware.velk"; mapped in init() and
    // released in cleanup(), so that a failed check leaves nothing behind
    // for the next case.
    const QHash<QString, QString> imageOfCase {
        {QStringLiteral("binaryImageArrivesUnchanged"), QStringLiteral("binary")},
        {QStringLiteral("emptyImageIsInvalid"), QStringLiteral("empty")},
    };
    QString mapped;
    QTemporaryDir stateHome; // where the windows' reports go

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(stateHome.isValid());
        qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome.path()));
    }

    void init()
    {
        const QString image = imageOfCase.value(QString::fromLatin1(QTest::currentTestFunction()));
        if (image.isEmpty())
            return;
        QVERIFY(QResource::registerResource(rcc(image)));
        mapped = rcc(image);
    }
    void cleanup()
    {
        if (!mapped.isEmpty())
            QVERIFY(QResource::unregisterResource(mapped));
        mapped.clear();
    }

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
        const QByteArray expected = fileBytes(QStringLiteral(TEST_IMAGES_SOURCE_DIR "/binary.velk"));
        QVERIFY(expected.contains('\0') && expected.contains('\n') && expected.contains("\r\n"));

        SimulatedPorts ports;
        Sim *device = ports.add(QStringLiteral("COM3"));
        device->setRebootAnswer(Sim::RebootAnswer::Ok);
        MainWindow window;
        WindowHandles ui(window);
        window.engine().setLineOpener(ports.opener());
        window.engine().setPortListProvider([&] { return ports.list(); });
        ui.button->click();
        QCOMPARE(device->image(), expected);
        QVERIFY(ui.button->isEnabled());
    }

    // An empty image is refused like a missing one: the engine is not
    // touched and the button stays usable.
    void emptyImageIsInvalid()
    {
        MainWindow window;
        WindowHandles ui(window);
        int listed = 0;
        window.engine().setPortListProvider([&] { ++listed; return QStringList(); });
        ui.button->click();
        QCOMPARE(listed, 0);
        QCOMPARE(ui.label->text(), QStringLiteral("Invalid file."));
        QVERIFY(ui.button->isEnabled());
    }
};

QTEST_MAIN(FirmwareImageTest)
#include "tst_firmwareimage.moc"
