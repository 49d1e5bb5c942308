#include "engineprobe.h"
#include "signalrecorder.h"

#include <QtTest>

namespace {

QByteArray connectAnswer(quint8 status = 0, quint32 identity = deviceIdentityValue, quint16 chunk = 512)
{
    QByteArray frame(11, '\0');
    frame[3] = char(status);
    qToLittleEndian<quint32>(identity, frame.data() + 4);
    qToLittleEndian<quint16>(chunk, frame.data() + 8);
    frame[10] = '\x01';
    Protocol::sealFrame(frame);
    return frame;
}

QByteArray withBadChecksum(QByteArray frame)
{
    frame[0] = char(frame[0] ^ 0x01);
    return frame;
}

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

} // namespace

class AnswerChecksTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void checks_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<int>("chunkSizeAfter");

        const QStringList none;
        const QStringList failed {QStringLiteral("intermediate: Update failed.")};
        const int keep = 77;

        QTest::newRow("connect: grants 512") << int(CmdConnect) << connectAnswer() << true << none << 512;
        QTest::newRow("connect: grants 0, quietly") << int(CmdConnect) << connectAnswer(0, deviceIdentityValue, 0) << false << none << keep;
        QTest::newRow("connect: status 1") << int(CmdConnect) << connectAnswer(1) << false << failed << keep;
        QTest::newRow("connect: wrong identity") << int(CmdConnect) << connectAnswer(0, ~deviceIdentityValue) << false << failed << keep;
        QTest::newRow("connect: bad checksum") << int(CmdConnect) << withBadChecksum(connectAnswer()) << false << failed << keep;
        QByteArray wrongCode = connectAnswer();
        wrongCode[2] = '\x01';
        Protocol::sealFrame(wrongCode);
        QTest::newRow("connect: wrong code") << int(CmdConnect) << wrongCode << false << failed << keep;
        QTest::newRow("connect: 10 bytes") << int(CmdConnect) << connectAnswer().left(10) << false << failed << keep;
        QTest::newRow("connect: 12 bytes") << int(CmdConnect) << connectAnswer() + '\0' << false << failed << keep;

        QTest::newRow("file info: accepted") << int(CmdFileInfo) << bytes({0x01, 0x02, 0x01, 0x00}) << true << none << keep;
        QTest::newRow("file info: 5 bytes, good first four") << int(CmdFileInfo) << bytes({0x01, 0x02, 0x01, 0x00, 0x55}) << true << none << keep;
        QTest::newRow("file info: 3 bytes") << int(CmdFileInfo) << bytes({0x01, 0x02, 0x01}) << false << failed << keep;
        QTest::newRow("file info: status 1") << int(CmdFileInfo) << bytes({0x02, 0x03, 0x01, 0x01}) << false << failed << keep;
        QTest::newRow("file info: data answer") << int(CmdFileInfo) << bytes({0x04, 0x08, 0x04, 0x00}) << false << failed << keep;

        QTest::newRow("data: accepted") << int(CmdData) << bytes({0x04, 0x08, 0x04, 0x00}) << true << none << keep;
        QTest::newRow("data: 5 bytes") << int(CmdData) << bytes({0x04, 0x08, 0x04, 0x00, 0x00}) << false << failed << keep;
        QTest::newRow("data: bad checksum") << int(CmdData) << bytes({0x04, 0x09, 0x04, 0x00}) << false << failed << keep;
        QTest::newRow("data: empty") << int(CmdData) << QByteArray() << false << failed << keep;

        QTest::newRow("reboot: accepted") << int(CmdReboot) << bytes({0x06, 0x0C, 0x06, 0x00}) << true
                                          << QStringList {QStringLiteral("success: Update done.")} << keep;
        QTest::newRow("reboot: status 1") << int(CmdReboot) << bytes({0x07, 0x0D, 0x06, 0x01}) << false << failed << keep;
        QTest::newRow("reboot: data answer") << int(CmdReboot) << bytes({0x04, 0x08, 0x04, 0x00}) << false << failed << keep;
    }
    void checks()
    {
        QFETCH(int, command);
        QFETCH(QByteArray, answer);
        QFETCH(bool, accepted);
        QFETCH(QStringList, texts);
        QFETCH(int, chunkSizeAfter);

        EngineProbe engine;
        SignalRecorder recorder(&engine);
        engine.chunkSize = 77;
        engine.response = answer;
        bool result = false;
        switch (command) {
        case CmdConnect: result = engine.checkConnectAnswer(); break;
        case CmdFileInfo: result = engine.checkFileInfoAnswer(); break;
        case CmdData: result = engine.checkDataAnswer(); break;
        case CmdReboot: result = engine.checkRebootAnswer(); break;
        }
        QCOMPARE(result, accepted);
        QCOMPARE(recorder.all(), texts);
        QCOMPARE(int(engine.chunkSize), chunkSizeAfter);
        // Only the quiet rejection leaves the answer where it was.
        const bool quiet = !accepted && texts.isEmpty();
        QCOMPARE(engine.response, quiet ? answer : QByteArray());
    }

    void fileInfoIsNotSentWithoutAnImage()
    {
        EngineProbe engine;
        QVERIFY(!engine.sendFileInfo());
        QCOMPARE(engine.lastCommand, -1);
    }
};

QTEST_GUILESS_MAIN(AnswerChecksTest)
#include "tst_answerchecks.moc"
