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
    void linesThatAreNoLabels_data();
    void linesThatAreNoLabels();
    void replacedFileIsFollowed();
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

// Each line is written on its own, with a good label after it: the bad
// line is refused with its reason and never cuts, shifts or changes the
// labels around it.
void TestScanInput::linesThatAreNoLabels_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QString>("refusal"); // empty: none
    const QStringList good {QStringLiteral("GOOD")};
    QTest::newRow("a NUL inside") << QByteArray("N\0UL\nGOOD\n", 10) << good << QStringLiteral("NUL byte");
    QTest::newRow("not UTF-8") << QByteArray("L\xff\xfe" "1\nGOOD\n") << good << QStringLiteral("not UTF-8");
    QTest::newRow("an overlong UTF-8 form") << QByteArray("L\xc0\xaf\nGOOD\n") << good << QStringLiteral("not UTF-8");
    QTest::newRow("a tab inside") << QByteArray("A\tB\nGOOD\n") << good << QStringLiteral("control character");
    QTest::newRow("an escape sequence") << QByteArray("BAD\x1b[2J\nGOOD\n") << good << QStringLiteral("control character");
    QTest::newRow("a C1 control in UTF-8") << QByteArray("A\xc2\x9b" "2J\nGOOD\n") << good << QStringLiteral("control character");
    QTest::newRow("ended by CR alone") << QByteArray("SN-1\rSN-2\rGOOD\r") << QStringList {QStringLiteral("SN-1"), QStringLiteral("SN-2"), QStringLiteral("GOOD")} << QString();
    QTest::newRow("ended by CR LF") << QByteArray("SN-1\r\nGOOD\r\n") << QStringList {QStringLiteral("SN-1"), QStringLiteral("GOOD")} << QString();
    QTest::newRow("UTF-8 kept") << QByteArray("Z\xc3\xa4hler-7\nGOOD\n") << QStringList {QString::fromUtf8("Z\xc3\xa4hler-7"), QStringLiteral("GOOD")} << QString();
}

void TestScanInput::linesThatAreNoLabels()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, labels);
    QFETCH(QString, refusal);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("labels"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    ScanInput input;
    QString error;
    QVERIFY2(input.open(path, &error), qPrintable(error));
    QSignalSpy scanned(&input, &ScanInput::scanned);
    QSignalSpy refused(&input, &ScanInput::refused);
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
    QTRY_COMPARE(scanned.count(), labels.size());
    QStringList got;
    for (const QList<QVariant> &signal : qAsConst(scanned))
        got.append(signal.at(0).toString());
    QCOMPARE(got, labels);
    QCOMPARE(refused.count(), refusal.isEmpty() ? 0 : 1);
    if (!refusal.isEmpty())
        QVERIFY2(refused.first().at(0).toString().contains(refusal), qPrintable(refused.first().at(0).toString()));
}

#ifdef Q_OS_UNIX
// A scanner's program that writes a new file and renames it over the old
// one: the new file's labels arrive, and so does the old file's last one.
void TestScanInput::replacedFileIsFollowed()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("labels"));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    ScanInput input;
    QString error;
    QVERIFY2(input.open(path, &error), qPrintable(error));
    QSignalSpy scanned(&input, &ScanInput::scanned);
    QSignalSpy followed(&input, &ScanInput::followed);
    old.write("OLD-LAST\n");
    QFile next(folder.filePath(QStringLiteral("labels.new")));
    QVERIFY(next.open(QIODevice::WriteOnly));
    next.write("NEW-1\n");
    next.close();
    QCOMPARE(::rename(QFile::encodeName(next.fileName()).constData(), QFile::encodeName(path).constData()), 0);
    QTRY_COMPARE(scanned.count(), 2);
    QCOMPARE(scanned.at(0).at(0).toString(), QStringLiteral("OLD-LAST"));
    QCOMPARE(scanned.at(1).at(0).toString(), QStringLiteral("NEW-1"));
    QCOMPARE(followed.count(), 1);
    // And the new file is the one read from now on.
    QFile again(path);
    QVERIFY(again.open(QIODevice::Append | QIODevice::Unbuffered));
    again.write("NEW-2\n");
    QTRY_COMPARE(scanned.count(), 3);
    QCOMPARE(scanned.last().at(0).toString(), QStringLiteral("NEW-2"));
}
#else
void TestScanInput::replacedFileIsFollowed()
{
    QSKIP("Windows keeps a file that is open for reading from being replaced");
}
#endif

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
