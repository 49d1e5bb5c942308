// Each answer check, through the line: the test plays the device by hand,
// brings a session to the command under test and answers it.

#include "scripteddevice.h"
#include "updatesession.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Builds a well-formed connect answer of 11 bytes: byte 2, the code, stays 0 from the fill, the
// status goes to byte 3, the identity to bytes 4 to 7 and the granted chunk to bytes 8 and 9, both
// little-endian. The defaults give an answer that is accepted, so a row changes just the field it
// is about.
QByteArray connectAnswer(quint8 status = 0, quint32 identity = deviceIdentityValue, quint16 chunk = 512)
{
    QByteArray frame(11, '\0');
    frame[3] = char(status);
    qToLittleEndian<quint32>(identity, frame.data() + 4);
    qToLittleEndian<quint16>(chunk, frame.data() + 8);
    frame[10] = '\x01';
    // Sealed last, so that the checksum matches a changed status, identity or chunk and cannot be
    // the reason such an answer is rejected.
    Protocol::sealFrame(frame);
    return frame;
}

// Flips the lowest bit of byte 0 in a sealed frame and leaves the fields as they were, so that the
// checksum alone is off.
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
        // A value streamed into a row must have exactly its column's type, hence the int() around
        // the command codes.
        QTest::addColumn<int>("command");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("updateFailed"); // "Update failed." said
        QTest::addColumn<int>("chunkSizeAfter");
        QTest::addColumn<bool>("bootLoaderAnswered");

        const int none = 0;
        QTest::newRow("connect: grants 512") << int(CmdConnect) << connectAnswer() << true << false << 512 << true;
        // The grant of 0 comes with status 0 and the right identity: the boot loader counts as
        // having answered, yet the session cannot go on without a chunk size.
        QTest::newRow("connect: grants 0, quietly") << int(CmdConnect) << connectAnswer(0, deviceIdentityValue, 0) << false << false << none << true;
        QTest::newRow("connect: status 1") << int(CmdConnect) << connectAnswer(1) << false << true << none << true;
        QTest::newRow("connect: wrong identity") << int(CmdConnect) << connectAnswer(0, ~deviceIdentityValue) << false << true << none << false;
        QTest::newRow("connect: bad checksum") << int(CmdConnect) << withBadChecksum(connectAnswer()) << false << true << none << false;
        QByteArray wrongCode = connectAnswer();
        wrongCode[2] = '\x01';
        // Resealing after the code was changed leaves the checksum right, so the row tests the
        // code check by itself.
        Protocol::sealFrame(wrongCode);
        QTest::newRow("connect: wrong code") << int(CmdConnect) << wrongCode << false << true << none << false;
        QTest::newRow("connect: 10 bytes") << int(CmdConnect) << connectAnswer().left(10) << false << true << none << false;
        QTest::newRow("connect: 12 bytes") << int(CmdConnect) << connectAnswer() + '\0' << false << true << none << false;

        QTest::newRow("file info: accepted") << int(CmdFileInfo) << bytes({0x01, 0x02, 0x01, 0x00}) << true << false << 512 << true;
        QTest::newRow("file info: 5 bytes, good first four") << int(CmdFileInfo) << bytes({0x01, 0x02, 0x01, 0x00, 0x55}) << true << false << 512 << true;
        QTest::newRow("file info: 3 bytes") << int(CmdFileInfo) << bytes({0x01, 0x02, 0x01}) << false << true << 512 << true;
        // The first two bytes are running sums over the rest: for code 1 and status 1 the plain
        // sum is 1 + 1 = 2, and the sum of the sums is 1 + 2 = 3. The refusal is thus correctly
        // sealed and fails on its status.
        QTest::newRow("file info: status 1") << int(CmdFileInfo) << bytes({0x02, 0x03, 0x01, 0x01}) << false << true << 512 << true;
        QTest::newRow("file info: data answer") << int(CmdFileInfo) << bytes({0x04, 0x08, 0x04, 0x00}) << false << true << 512 << true;

        QTest::newRow("data: accepted") << int(CmdData) << bytes({0x04, 0x08, 0x04, 0x00}) << true << false << 512 << true;
        // An extra byte is fatal here, while the file info answer above is accepted with one.
        QTest::newRow("data: 5 bytes") << int(CmdData) << bytes({0x04, 0x08, 0x04, 0x00, 0x00}) << false << true << 512 << true;
        QTest::newRow("data: bad checksum") << int(CmdData) << bytes({0x04, 0x09, 0x04, 0x00}) << false << true << 512 << true;
        QTest::newRow("data: empty") << int(CmdData) << QByteArray() << false << true << 512 << true;

        QTest::newRow("reboot: accepted") << int(CmdReboot) << bytes({0x06, 0x0C, 0x06, 0x00}) << true << false << 512 << true;
        QTest::newRow("reboot: status 1") << int(CmdReboot) << bytes({0x07, 0x0D, 0x06, 0x01}) << false << true << 512 << true;
        QTest::newRow("reboot: data answer") << int(CmdReboot) << bytes({0x04, 0x08, 0x04, 0x00}) << false << true << 512 << true;
    }
    void checks()
    {
        QFETCH(int, command);
        QFETCH(QByteArray, answer);
        QFETCH(bool, accepted);
        QFETCH(bool, updateFailed);
        QFETCH(int, chunkSizeAfter);
        QFETCH(bool, bootLoaderAnswered);

        ScriptedDevice device;
        UpdateSession session;
        session.setStepTimeout(200);
        session.setImage(QByteArray(100, 'x')); // one chunk of 100 bytes
        QSignalSpy rejected(&session, &UpdateSession::answerRejected);
        QSignalSpy rebootAnswered(&session, &UpdateSession::rebootAnswered);
        QSignalSpy finished(&session, &UpdateSession::attemptFinished);
        QVERIFY(session.start(device.hostEnd(), lineFacts(QStringLiteral("line"))));

        // Good answers up to the command under test.
        const QList<int> exchange {CmdConnect, CmdFileInfo, CmdData, CmdReboot};
        // The 100-byte image fits in one 512-byte chunk, so each command comes once and in this
        // order. The frame of the command under test is taken off the line but not answered here.
        for (int code : exchange) {
            const QByteArray frame = device.nextFrame();
            // A missing or cut frame compares as -1, a plain failure instead of a read past its
            // end.
            QCOMPARE(frame.size() >= 3 ? int(uchar(frame.at(2))) : -1, code);
            if (code == command)
                break;
            if (code == CmdConnect)
                device.answerConnect(512);
            else
                device.answerShort(quint8(code));
        }
        device.write(answer.toBase64() + "*\r\n");

        if (accepted && command != CmdReboot) {
            // Accepted: the next command follows.
            QVERIFY(!device.nextFrame().isEmpty());
            QCOMPARE(rejected.count(), 0);
            // The test answers nothing more, so the attempt is ended here; the wait below needs
            // its attemptFinished.
            session.stop();
        }
        QTRY_COMPARE(finished.count(), 1);
        const auto result = finished.first().first().value<AttemptResult>();
        if (!accepted) {
            QCOMPARE(rejected.count(), 1);
            // The quiet rejection is the handshake that grants no chunk.
            QCOMPARE(rejected.first().at(1).toBool(), !updateFailed);
        }
        QCOMPARE(rebootAnswered.count(), command == CmdReboot && accepted ? 1 : 0);
        // Once the handshake has granted 512, a later rejection keeps it in the result; a rejected
        // handshake leaves 0.
        QCOMPARE(int(result.chunkSize), chunkSizeAfter);
        QCOMPARE(result.bootLoaderAnswered, bootLoaderAnswered);
        // A garbled answer to the reboot command counts like silence; a refusal does not.
        if (command == CmdReboot)
            QCOMPARE(result.updated(), accepted || answer.at(3) == 0);
        QVERIFY(session.isQuiet());
    }
};

QTEST_GUILESS_MAIN(AnswerChecksTest)
#include "tst_answerchecks.moc"
