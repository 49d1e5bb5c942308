/*
 * Checks the arithmetic that turns clock readings into a device's answer times and condenses them
 * to a median and a 95th percentile. The functions under test are called directly with numbers, so
 * no line, device or event loop takes part. A slot whose name ends in _data fills a table, and the
 * slot of the same name runs once per row. Times go in as nanoseconds, come out as microseconds
 * and are summarised in milliseconds.
 */
#include "answertiming.h"

#include <QtTest>

class TestAnswerTiming : public QObject
{
    Q_OBJECT

private slots:
    // One answer: the command's and the answer's own line time come out of
    // what the clock saw, and nothing else does.
    void oneAnswer_data()
    {
        QTest::addColumn<qint64>("writtenNs");
        QTest::addColumn<qint64>("commandWireBytes");
        QTest::addColumn<qint64>("answeredNs");
        QTest::addColumn<int>("answerBytes");
        QTest::addColumn<qint32>("baud");
        QTest::addColumn<qint32>("microseconds");

        // 115200 baud: 86 805 ns a byte. A 1 403-byte command (a chunk of
        // 1 KiB) is 121.788 ms on the line; a 4-byte answer is 11 bytes
        // ("8 of Base64", "*", two more), 0.954 ms.
        const qint64 command = 1403LL * 10 * 1000000000 / 115200;
        // Ten bit times a byte: eight data bits, a start bit and a stop bit.
        const qint64 answer = 11LL * 10 * 1000000000 / 115200;
        QTest::newRow("line time of both taken out") << qint64(5000) << qint64(1403)
                                                    << qint64(5000 + command + answer + 2500000) << 4 << 115200 << 2500;
        // The clock shows exactly the two line times, 122 743 055 ns, so nothing is left for the
        // device.
        QTest::newRow("only the command's taken out would be 954 us more")
                << qint64(0) << qint64(1403) << qint64(command + answer) << 4 << 115200 << 0;
        QTest::newRow("a line made in process has no line time")
                << qint64(1000) << qint64(1403) << qint64(1000 + 7000000) << 4 << 0 << 7000;
        // The command alone needs 121.788 ms, but the answer is seen after 1 us; the negative
        // difference becomes 0.
        QTest::newRow("an answer before its line time is never negative")
                << qint64(0) << qint64(1403) << qint64(1000) << 4 << 115200 << 0;
        QTest::newRow("sub-microsecond rounds down") << qint64(0) << qint64(0) << qint64(1999) << 4 << 0 << 1;
        // About 9.2e15 us do not fit in a qint32, whose largest value is 2 147 483 647.
        QTest::newRow("far too long is clamped to the largest")
                << qint64(0) << qint64(0) << std::numeric_limits<qint64>::max() << 0 << 0
                << std::numeric_limits<qint32>::max();
    }
    void oneAnswer()
    {
        QFETCH(qint64, writtenNs);
        QFETCH(qint64, commandWireBytes);
        QFETCH(qint64, answeredNs);
        QFETCH(int, answerBytes);
        QFETCH(qint32, baud);
        QFETCH(qint32, microseconds);
        QCOMPARE(AnswerTiming::answerMicroseconds(writtenNs, commandWireBytes, answeredNs, answerBytes, baud),
                 microseconds);
    }

    void answerWireBytes_data()
    {
        QTest::addColumn<int>("answerBytes");
        QTest::addColumn<qint64>("wireBytes");
        // Base64 turns each started group of three bytes into four characters, and the ending adds
        // three more: 12 bytes give 16 + 3 = 19, an empty answer just the 3.
        QTest::newRow("empty") << 0 << qint64(3);
        QTest::newRow("one byte pads to four") << 1 << qint64(7);
        QTest::newRow("short answer") << 4 << qint64(11);
        QTest::newRow("three bytes are four") << 3 << qint64(7);
        QTest::newRow("connect answer") << 12 << qint64(19);
    }
    void answerWireBytes()
    {
        QFETCH(int, answerBytes);
        QFETCH(qint64, wireBytes);
        QCOMPARE(AnswerTiming::answerWireBytes(answerBytes), wireBytes);
    }

    void summary_data()
    {
        QTest::addColumn<QVector<qint32>>("microseconds");
        QTest::addColumn<double>("median");
        QTest::addColumn<double>("p95");
        // Without answers both figures are -1, which no answer time can be, since those stop at 0.
        QTest::newRow("none") << QVector<qint32>() << -1.0 << -1.0;
        QTest::newRow("one") << QVector<qint32> {1500} << 1.5 << 1.5;
        QTest::newRow("even count: the mean of the middle two") << QVector<qint32> {4000, 1000, 3000, 2000} << 2.5
                                                                 << 4.0;
        QTest::newRow("odd count, unsorted") << QVector<qint32> {900, 100, 500} << 0.5 << 0.9;
        QVector<qint32> hundred;
        for (int i = 100; i >= 1; --i)
            hundred.append(i * 1000);
        // Filled from the largest down, so the values have to be sorted first. The median is the
        // mean of 50 and 51 ms, the 95th percentile the 95th value.
        QTest::newRow("a hundred: nearest rank") << hundred << 50.5 << 95.0;
        QVector<qint32> twenty(19, 1000);
        twenty.append(80000);
        // Rank 0.95 * 20 = 19 is still a fast answer; the slow one, ranked 20th, does not show.
        QTest::newRow("one slow answer in twenty is the 95th") << twenty << 1.0 << 1.0;
        twenty.append(90000);
        // 0.95 * 21 = 19.95 rounds up to rank 20, the 80 ms answer.
        QTest::newRow("two in twenty-one reach it") << twenty << 1.0 << 80.0;
    }
    void summary()
    {
        QFETCH(QVector<qint32>, microseconds);
        QFETCH(double, median);
        QFETCH(double, p95);
        const AnswerTiming::Summary summary = AnswerTiming::summarize(microseconds);
        QCOMPARE(summary.medianMs, median);
        QCOMPARE(summary.p95Ms, p95);
    }
};

QTEST_APPLESS_MAIN(TestAnswerTiming)
#include "tst_answertiming.moc"
