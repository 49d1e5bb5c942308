/*
 * Checks how frames for the device are built, sealed, encoded and folded into lines, and how its
 * answers are put together again from serial reads. The checksum and the folding are compared with
 * slow reference versions written here, over fixed rows and thousands of generated inputs. Command
 * frames are compared byte by byte. The answer tests feed reads into one growing buffer and note
 * what takeAnswer() hands out, including the case where several answers are decoded as one.
 */
#include "protocol.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

// Straight from the description of the device's checksum, in wide integers.
quint16 referenceChecksum(const QByteArray &data)
{
    // Both sums start at 0xFF, so no input gives 0xFFFF. "abc" brings them to 0x225 and 0x646;
    // folding the high part onto the low byte gives 0x27 and 0x4C, and the result is 0x4C27.
    quint32 sum1 = 0xFF, sum2 = 0xFF;
    for (int start = 0; start < data.size(); start += 20) {
        for (int i = start; i < qMin(start + 20, data.size()); ++i) {
            sum1 += quint8(data[i]);
            sum2 += sum1;
        }
        sum1 = (sum1 & 0xFF) + (sum1 >> 8);
        sum2 = (sum2 & 0xFF) + (sum2 >> 8);
    }
    // One fold can still leave more than eight bits, and a carry in sum1 would spill into sum2's
    // byte in the result. For empty data this changes nothing and 0xFFFF comes out.
    sum1 = (sum1 & 0xFF) + (sum1 >> 8);
    sum2 = (sum2 & 0xFF) + (sum2 >> 8);
    return quint16((sum2 << 8) | sum1);
}

QByteArray referenceFold(const QByteArray &text)
{
    if (text.size() <= 76)
        return text;
    QByteArray out;
    int offset = 0;
    for (;;) {
        // The test is strict, so a last line of exactly 76 still gets its line feed and the text
        // ends in one: 152 characters become 154. A whole text of 76 has already been returned
        // unfolded above.
        if (text.size() - offset < 76) {
            out += text.mid(offset);
            return out;
        }
        out += text.mid(offset, 76) + '\n';
        offset += 76;
    }
}

// Answers end in '*', carriage return and line feed, while the frames sent to the device end in
// '*' and line feed alone.
QByteArray answerWire(const QByteArray &frame)
{
    return frame.toBase64() + "*\r\n";
}

// Works on a copy: the two leading zero bytes in the answers below are the room that sealFrame()
// fills with the checksum.
QByteArray sealed(QByteArray frame)
{
    Protocol::sealFrame(frame);
    return frame;
}

} // namespace

class ProtocolTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void checksum_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<quint16>("expected");
        QTest::newRow("abc") << QByteArray("abc") << quint16(0x4C27);
        QTest::newRow("0x07") << QByteArray("\x07", 1) << quint16(0x0707);
        QTest::newRow("0x06") << QByteArray("\x06", 1) << quint16(0x0606);
        QTest::newRow("0x00 folds to 0xFFFF") << QByteArray(1, '\0') << quint16(0xFFFF);
        QTest::newRow("0xFF") << QByteArray(1, '\xFF') << quint16(0xFFFF);
        // The length is given because a QByteArray built from the literal alone would stop at the
        // zero byte.
        QTest::newRow("06 00") << QByteArray("\x06\x00", 2) << quint16(0x0C06);
        // One byte more than a block, so the sums are folded once inside the loop and carried on.
        // The bytes 1 to 21 add up to 231, which is 0xE7, the low byte expected.
        QByteArray ascending;
        for (int i = 1; i <= 21; ++i)
            ascending.append(char(i));
        QTest::newRow("21 bytes, blocks of 20 and 1") << ascending << quint16(0xF1E7);
        QTest::newRow("21 x 0xFF") << QByteArray(21, '\xFF') << quint16(0xFFFF);
        QTest::newRow("21 x 0x80") << QByteArray(21, '\x80') << quint16(0xF38A);
        QTest::newRow("nothing") << QByteArray() << quint16(0xFFFF);
    }
    void checksum()
    {
        QFETCH(QByteArray, data);
        QFETCH(quint16, expected);
        QCOMPARE(Protocol::frameChecksum(data.constData(), data.size()), expected);
    }

    // The checksum reduced as seldom as its 32 bits allow, and the frame
    // encoded and folded in one pass, against the device's own arithmetic and
    // Qt's Base64: every length up to 400 (each way a last line can end), then
    // random ones up to the largest chunk, past several reductions.
    void checksumAndFoldingMatchTheReference()
    {
        // The fixed seed makes every run use the same data, so a failing round can be repeated.
        QRandomGenerator random(20261215);
        for (int round = 0; round < 3400; ++round) {
            // Rounds 0 to 399 use their own number as the length. bounded() excludes its limit, so
            // the last hundred rounds reach at most 0xFFFF plus the header.
            const int length = round < 400    ? round
                    : round < 1400            ? int(random.bounded(64))
                    : round < 3300            ? int(random.bounded(5000))
                                              : int(random.bounded(0xFFFF + Protocol::dataHeaderSize + 1));
            QByteArray data(length, Qt::Uninitialized);
            // Runs of 0xFF push the sums to their largest values.
            const bool saturated = random.bounded(4) == 0;
            for (char &c : data)
                c = saturated ? char(0xFF) : char(random.bounded(256));
            QCOMPARE(Protocol::frameChecksum(data.constData(), data.size()), referenceChecksum(data));
            const QByteArray text = data.toBase64();
            QCOMPARE(Protocol::foldLines(text), referenceFold(text));
            QCOMPARE(Protocol::wireForm(text), referenceFold(text) + "*\n");
            // wireOf() starts from the raw bytes and wireForm() from Base64 text; both must give
            // the same wire text.
            QCOMPARE(Protocol::wireOf(data), referenceFold(text) + "*\n");
        }
    }

    // The wire length is the text, its line feeds and the final "*\n": 80 + 1 + 2 = 83, and 152 +
    // 2 + 2 = 156.
    void folding_data()
    {
        QTest::addColumn<int>("textLength");
        QTest::addColumn<int>("wireLength");
        QTest::addColumn<QByteArray>("wireEnd");
        QTest::newRow("76: not folded") << 76 << 78 << QByteArray("AAAA*\n");
        QTest::newRow("80: cut after 76") << 80 << 83 << QByteArray("A\nAAAA*\n");
        QTest::newRow("152: ends in a line feed") << 152 << 156 << QByteArray("A\n*\n");
        QTest::newRow("4: short") << 4 << 6 << QByteArray("AAAA*\n");
    }
    void folding()
    {
        QFETCH(int, textLength);
        QFETCH(int, wireLength);
        QFETCH(QByteArray, wireEnd);
        const QByteArray text(textLength, 'A');
        const QByteArray wire = Protocol::wireForm(text);
        QCOMPARE(wire.size(), wireLength);
        QVERIFY2(wire.endsWith(wireEnd), wire.right(10).constData());
        // A folded text has its first line feed right after 76 characters. Otherwise the first one
        // is the terminator's, one place behind the '*'.
        if (textLength > 76)
            QCOMPARE(wire.indexOf('\n'), 76);
        else
            QCOMPARE(wire.indexOf('\n'), textLength + 1);
        const QByteArray original = text;
        Protocol::foldLines(text);
        QCOMPARE(text, original);
    }

    void commandFrames()
    {
        // The frame is the command byte 0x06 behind its own checksum, 0x0606 as in the table
        // above.
        const QByteArray reboot = Protocol::rebootFrame();
        QCOMPARE(reboot, QByteArray("\x06\x06\x06", 3));
        QCOMPARE(reboot.toBase64(), QByteArray("BgYG"));
        QCOMPARE(Protocol::wireForm(reboot.toBase64()), QByteArray("\x42\x67\x59\x47\x2A\x0A"));

        const QByteArray connect = Protocol::connectFrame();
        QCOMPARE(connect.size(), 7);
        QCOMPARE(connect.at(2), '\0');
        QCOMPARE(qFromLittleEndian<quint32>(connect.constData() + 3), connectRequestValue);
        // The checksum sits in the first two bytes, low byte first, and covers everything after
        // them: here the command byte and the four bytes of the value.
        QCOMPARE(qFromLittleEndian<quint16>(connect.constData()), Protocol::frameChecksum(connect.constData() + 2, 5));
        QVERIFY(connectRequestValue != deviceIdentityValue);

        const QByteArray info = Protocol::fileInfoFrame(0, 0x00012345, "fw.update");
        QCOMPARE(info.size(), 19);
        QCOMPARE(info.mid(2, 2), QByteArray("\x01\x00", 2));
        QCOMPARE(info.mid(4, 4), QByteArray("\x45\x23\x01\x00", 4));
        // The literal is split because \x0A followed by 'f' would be read as one longer hex
        // escape. The 0x0A counts the nine letters and the closing zero, which the length 11
        // keeps.
        QCOMPARE(info.mid(8), QByteArray("\x0A" "fw.update\x00", 11));
        QCOMPARE(qFromLittleEndian<quint16>(info.constData()), Protocol::frameChecksum(info.constData() + 2, 17));

        const QByteArray chunk(512, '\x5A');
        const QByteArray data = Protocol::dataFrame(chunk.constData(), chunk.size());
        QCOMPARE(data.size(), 517);
        // The command byte, then the chunk's length with the low byte first: 512 is 0x0200 and so
        // 00 02.
        QCOMPARE(data.mid(2, 3), QByteArray("\x04\x00\x02", 3));
        QCOMPARE(data.mid(5), chunk);
        QCOMPARE(qFromLittleEndian<quint16>(data.constData()), Protocol::frameChecksum(data.constData() + 2, 515));

        // A null pointer with length 0 must still give a complete frame of five bytes with no
        // data.
        const QByteArray empty = Protocol::dataFrame(nullptr, 0);
        QCOMPARE(empty.size(), 5);
        QCOMPARE(empty.mid(2), QByteArray("\x04\x00\x00", 3));
    }

    // The same answers, cut into reads of 1, 8 and 512 bytes, one read per
    // answer and two answers per read. An answer is taken only when a read
    // ends exactly three bytes after its '*'; otherwise it is decoded
    // together with what follows it.
    void reassemblyAcrossReads_data()
    {
        QTest::addColumn<QList<QByteArray>>("reads");
        QTest::addColumn<QList<QByteArray>>("expected");

        QByteArray connectAnswer(11, '\0');
        qToLittleEndian<quint32>(deviceIdentityValue, connectAnswer.data() + 4);
        qToLittleEndian<quint16>(1024, connectAnswer.data() + 8);
        const QList<QByteArray> answers = {sealed(connectAnswer), sealed(QByteArray("\0\0\x01\x00", 4)),
                                           sealed(QByteArray("\0\0\x04\x00", 4)), sealed(QByteArray("\0\0\x06\x00", 4))};
        QByteArray stream;
        for (const QByteArray &a : answers)
            stream += answerWire(a);
        auto cut = [&](int size) {
            QList<QByteArray> reads;
            for (int i = 0; i < stream.size(); i += size)
                reads.append(stream.mid(i, size));
            return reads;
        };
        // fromBase64() skips characters outside its alphabet, so the terminators and '=' in the
        // middle vanish and the rest is decoded as one run of bits.
        const QByteArray allAsOne = QByteArray::fromBase64(stream.left(stream.size() - 3));

        QTest::newRow("1-byte reads") << cut(1) << answers;
        // The answers end at bytes 19, 30, 41 and 52 of the stream. Reads of 8 end at 8, 16, 24,
        // 32, 40, 48 and 52, so only the last one meets an end.
        QTest::newRow("8-byte reads") << cut(8) << QList<QByteArray> {allAsOne};
        QTest::newRow("512-byte reads") << cut(512) << QList<QByteArray> {allAsOne};
        QList<QByteArray> perAnswer, pairs, pairAnswers;
        for (const QByteArray &a : answers)
            perAnswer.append(answerWire(a));
        // Steps in twos and reads answers[i + 1], so the list must keep an even number of answers.
        for (int i = 0; i < answers.size(); i += 2) {
            pairs.append(answerWire(answers[i]) + answerWire(answers[i + 1]));
            pairAnswers.append(QByteArray::fromBase64(answerWire(answers[i]) + answers[i + 1].toBase64()));
        }
        QTest::newRow("one read per answer") << perAnswer << answers;
        QTest::newRow("two answers per read") << pairs << pairAnswers;
    }
    void reassemblyAcrossReads()
    {
        QFETCH(QList<QByteArray>, reads);
        QFETCH(QList<QByteArray>, expected);
        // The buffer lives across the reads, and takeAnswer() must empty it whenever it hands out
        // an answer, or old text would be decoded with the next one.
        QByteArray rxBuffer, response;
        QList<QByteArray> taken;
        for (const QByteArray &read : reads) {
            rxBuffer += read;
            if (Protocol::takeAnswer(rxBuffer, response)) {
                taken.append(response);
                QVERIFY(rxBuffer.isEmpty());
            }
        }
        QCOMPARE(taken, expected);
        QVERIFY(rxBuffer.isEmpty());
    }

    // Each answer has six Base64 characters before its padding; twelve of them run together make
    // 72 bits, nine bytes and not eight. The first four bytes come out intact, the later ones are
    // shifted.
    void merged4ByteAnswersDecodeToNineBytes()
    {
        QByteArray rx = "BgwGAA==*\r\nBgwGAA==*\r\n";
        QByteArray response;
        QVERIFY(Protocol::takeAnswer(rx, response));
        QCOMPARE(response.size(), 9);
        QCOMPARE(response.left(4), QByteArray("\x06\x0C\x06\x00", 4));
    }
};

// No application object is created; these tests work on byte arrays and need no event loop.
QTEST_APPLESS_MAIN(ProtocolTest)
#include "tst_protocol.moc"
