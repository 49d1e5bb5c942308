// Labels from a scanner's program: a FIFO that its writer leaves and comes
// back to, a file that grows; lines that are no label are refused.

#include "scaninput.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

class TestScanInput : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void labels_data();
    void labels();
    void missingFile();
};

void TestScanInput::labels_data()
{
    QTest::addColumn<bool>("fifo");
    QTest::newRow("a file that grows") << false;
#ifdef Q_OS_UNIX
    QTest::newRow("a FIFO") << true;
#endif
}

void TestScanInput::labels()
{
    QFETCH(bool, fifo);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("labels"));
#ifdef Q_OS_UNIX
    if (fifo)
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
#endif
    if (!fifo) {
        QFile before(path);
        QVERIFY(before.open(QIODevice::WriteOnly));
        before.write("OLD-1\nOLD-2\n"); // there before: no board to come
    }
    ScanInput input;
    QString error;
    QVERIFY2(input.open(path, &error), qPrintable(error));
    QSignalSpy scanned(&input, &ScanInput::scanned);
    QSignalSpy refused(&input, &ScanInput::refused);
    QSignalSpy ended(&input, &ScanInput::ended);
    const auto write = [&path, fifo](const QByteArray &bytes) {
        QFile out(path);
        // A FIFO's writer comes and goes, as a scanner's program does.
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Unbuffered | (fifo ? QIODevice::NotOpen : QIODevice::Append)));
        QCOMPARE(out.write(bytes), qint64(bytes.size()));
    };
    write("LBL-1\r\n  LBL-2 \n\nLBL-");
    QTRY_COMPARE(scanned.count(), 2);
    write("3\n" + QByteArray(300, 'x') + "\nBAD\x1b[2J\n");
    QTRY_COMPARE(scanned.count(), 3);
    QTRY_COMPARE(refused.count(), 2);
    QCOMPARE(scanned.at(0).at(0).toString(), QStringLiteral("LBL-1"));
    QCOMPARE(scanned.at(1).at(0).toString(), QStringLiteral("LBL-2"));
    QCOMPARE(scanned.at(2).at(0).toString(), QStringLiteral("LBL-3"));
    write("LBL-4\n");
    QTRY_COMPARE(scanned.count(), 4);
    if (!fifo) {
        // Emptied by the scanner's program to begin again.
        QFile emptied(path);
        QVERIFY(emptied.open(QIODevice::WriteOnly | QIODevice::Truncate));
        emptied.close();
        write("LBL-5\n");
        QTRY_COMPARE(scanned.count(), 5);
        QCOMPARE(scanned.last().at(0).toString(), QStringLiteral("LBL-5"));
    }
    QCOMPARE(ended.count(), 0); // a writer leaving ends nothing
}

void TestScanInput::missingFile()
{
    QTemporaryDir folder;
    ScanInput input;
    QString error;
    QVERIFY(!input.open(folder.filePath(QStringLiteral("no-such-file")), &error));
    QVERIFY2(error.contains(QStringLiteral("no-such-file")), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestScanInput)
#include "tst_scaninput.moc"
