// One whole transfer at a time, engine against the simulated boot loader.

#include "recordedengine.h"
#include "testimage.h"

#include <QtTest>

// Runs whole updates through a recorded engine against a simulated device, then compares two views
// of the same transfer: the frames and image the device kept, and the messages and progress the
// recorder kept. Each test opens its own device first, because the engine is given that device's
// port path. The checks follow update() directly, so they rely on the transfer being over when it
// returns.
class SequencingTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs chunksAndProgress() once for each row here. A row holds the expected size of
    // every data frame and the percentage reported after it, so both lists must have the same
    // length.
    void chunksAndProgress_data()
    {
        QTest::addColumn<int>("imageSize");
        QTest::addColumn<int>("chunk");
        QTest::addColumn<QList<int>>("frameSizes");
        QTest::addColumn<QList<uint>>("progress");
        // An image that is an exact multiple of the chunk still ends with a short piece, here an
        // empty one: 4096 / 1024 gives four full frames plus one of 0 bytes, so each of the five
        // is worth 20 percent.
        QTest::newRow("4096 / 1024: closing empty piece")
                << 4096 << 1024 << QList<int> {1024, 1024, 1024, 1024, 0} << QList<uint> {20, 40, 60, 80, 100};
        QTest::newRow("4097 / 1024") << 4097 << 1024 << QList<int> {1024, 1024, 1024, 1024, 1}
                                     << QList<uint> {20, 40, 60, 80, 100};
        QTest::newRow("smaller than a chunk") << 100 << 1024 << QList<int> {100} << QList<uint> {100};
        // 2053 is 2 * 1024 + 5. One frame of three is 33.3 percent and two are 66.6, reported as
        // 33 and 66.
        QTest::newRow("three pieces") << 2053 << 1024 << QList<int> {1024, 1024, 5} << QList<uint> {33, 66, 100};
        QTest::newRow("one byte a piece") << 3 << 1 << QList<int> {1, 1, 1, 0} << QList<uint> {25, 50, 75, 100};
    }
    void chunksAndProgress()
    {
        QFETCH(int, imageSize);
        QFETCH(int, chunk);
        QFETCH(QList<int>, frameSizes);
        QFETCH(QList<uint>, progress);

        auto device = openDevice(quint16(chunk), BootloaderSimulator::RebootAnswer::Ok);
        QVERIFY(device);
        const QByteArray image = testImage(imageSize);
        RecordedEngine run;
        run.update(image, {device->portPath()});

        QCOMPARE(device->dataFrameSizes(), frameSizes);
        QCOMPARE(run.recorder.progress(), progress);
        QCOMPARE(device->image(), image);
        QCOMPARE(device->violations(), QStringList());
        QCOMPARE(device->commandLog().last(), int(CmdReboot));
        // One such message is expected per data frame, the empty closing one included.
        QCOMPARE(run.recorder.of(QStringLiteral("info")).count(QStringLiteral("Updating device on port: ") + device->portPath()),
                 frameSizes.size());
        QCOMPARE(run.recorder.of(QStringLiteral("success")).last(),
                 QStringLiteral("Device on port: ") + device->portPath() + QStringLiteral(" successfully updated."));
    }

    // Division first, in double precision, then truncation: 29/100*100 is
    // 28.999..., so the 29th of 100 frames reports 28.
    void progressTruncatesAfterDividing()
    {
        auto device = openDevice(10, BootloaderSimulator::RebootAnswer::Ok);
        QVERIFY(device);
        RecordedEngine run;
        run.update(testImage(995), {device->portPath()}); // 99 full pieces and one of 5 bytes

        const QList<uint> progress = run.recorder.progress();
        QCOMPARE(progress.size(), 100);
        QCOMPARE(progress.at(28), 28u);
        // Index 56 is the 57th frame: 57/100*100 also lands just under the whole number and is cut
        // to 56.
        QCOMPARE(progress.at(56), 56u);
        QCOMPARE(progress.last(), 100u);
        QCOMPARE(device->violations(), QStringList());
    }

    // One command outstanding at a time, in the order of the exchange, and
    // the session's steps following the frames.
    void oneFrameAtATimeInOrder()
    {
        auto device = openDevice(256, BootloaderSimulator::RebootAnswer::Ok);
        QVERIFY(device);
        RecordedEngine run;
        QList<SessionStep> steps;
        connect(&run.engine.session(), &UpdateSession::stepChanged, this,
                [&](const AttemptRef &, SessionStep step) { steps.append(step); });
        run.update(testImage(1000), {device->portPath()}); // pieces of 256, 256, 256, 232

        // The outer parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(device->commandLog(), (QList<int> {CmdConnect, CmdFileInfo, CmdData, CmdData, CmdData, CmdData, CmdReboot}));
        // Data appears once although four data frames are sent: the step changes on entering the
        // phase, not with each piece.
        QCOMPARE(steps, (QList<SessionStep> {SessionStep::Opening, SessionStep::Handshake, SessionStep::FileInfo,
                                             SessionStep::Data, SessionStep::AwaitingRestart, SessionStep::Ending,
                                             SessionStep::Ended}));
        QVERIFY(run.engine.session().isQuiet());
    }

    // A bad status on a data frame must end the exchange there, with neither a further piece nor
    // the reboot command.
    void failedDataAnswerStopsTheTransfer()
    {
        auto device = openDevice(256);
        QVERIFY(device);
        // The piece index counts from 0, so 1 is the second data frame, which is why the log below
        // ends after two CmdData.
        device->addFault(plannedFault(BootloaderSimulator::FaultKind::BadStatus, BootloaderSimulator::Phase::Data, 1));
        RecordedEngine run;
        run.update(testImage(1000), {device->portPath()});

        const QString port = device->portPath();
        QCOMPARE(device->commandLog(), (QList<int> {CmdConnect, CmdFileInfo, CmdData, CmdData}));
        // Messages before the failure are left out of the comparison. Without the failure message
        // indexOf() gives -1, and the comparison fails.
        const QStringList tail = run.recorder.all().mid(run.recorder.all().indexOf(QStringLiteral("intermediate: Update failed.")));
        const QStringList expected {
            QStringLiteral("intermediate: Update failed."),
            QStringLiteral("intermediate: Response from device on port: ") + port + QStringLiteral(" is differend than expected!"),
            QStringLiteral("info: Operation timeout for port: ") + port + QStringLiteral("."),
            QStringLiteral("error: Cannot find device to flash."),
        };
        // The lists must match to the end, so no message may follow the final error.
        QCOMPARE(tail, expected);
    }
};

QTEST_GUILESS_MAIN(SequencingTest)
#include "tst_sequencing.moc"
