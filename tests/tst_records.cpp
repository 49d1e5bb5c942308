// The record file as a station and a script rely on it: every record made
// durable before it counts as written, a location that cannot take records
// reported with the system's reason, and a reopen (log rotation) that never
// loses the file it had.

#include "nativefile.h"
#include "records.h"

#include <QtTest>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void appendsWholeLines();
#ifdef Q_OS_UNIX
    void fullDiskLeavesNoPart();
#endif
    void unwritableLocations_data();
    void unwritableLocations();
    void syncFailureIsReported();
    void eachRecordIsSyncedOnceWritten();
    void reopenKeepsTheOldFileOnFailure();
};

// A torn last line (a crash mid-write) is ended before the next record.
void TestRecords::appendsWholeLines()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("records.jsonl"));
    {
        QFile torn(path);
        QVERIFY(torn.open(QIODevice::WriteOnly));
        torn.write("{\"result\":\"upd");
    }
    RecordFile records;
    QString error;
    QVERIFY2(records.open(path, &error), qPrintable(error));
    QVERIFY2(records.append("{\"result\":\"updated\"}\n", &error), qPrintable(error));
    QVERIFY2(records.append("{\"result\":\"failed\"}\n", &error), qPrintable(error));
    QCOMPARE(contentOf(path), QByteArray("{\"result\":\"upd\n{\"result\":\"updated\"}\n{\"result\":\"failed\"}\n"));
}

#ifdef Q_OS_UNIX
// The disk fills in the middle of a record (played by a file size limit):
// the record is reported not written and leaves no part of itself, so that
// the retry adds it once, whole, and every line stays JSON.
void TestRecords::fullDiskLeavesNoPart()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("records.jsonl"));
    RecordFile records;
    QString error;
    QVERIFY2(records.open(path, &error), qPrintable(error));
    const QByteArray first = "{\"result\":\"updated\"}\n";
    const QByteArray second = "{\"result\":\"failed\",\"message\":\"" + QByteArray(200, 'x') + "\"}\n";
    QVERIFY2(records.append(first, &error), qPrintable(error));

    rlimit before {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit full = before;
    full.rlim_cur = rlim_t(first.size() + 50); // room for part of the record only
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &full), 0);
    const bool appended = records.append(second, &error);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(!appended);
    QVERIFY(!error.isEmpty());
    QCOMPARE(contentOf(path), first);
    QVERIFY2(records.append(second, &error), qPrintable(error));
    QCOMPARE(contentOf(path), first + second);
}
#endif

void TestRecords::unwritableLocations_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("opens");
    QTest::newRow("a folder") << QStringLiteral("folder") << false;
    QTest::newRow("under a file") << QStringLiteral("under a file") << false;
#ifndef Q_OS_WIN
    QTest::newRow("a full device") << QStringLiteral("full") << true;
    // Root (and Wine run as root) writes to any file.
    if (::geteuid() != 0)
        QTest::newRow("a read-only file") << QStringLiteral("read-only") << false;
#endif
}

// Refused at the open (naviro2flash then exits 3 before any port) or at the
// first record (then the station stops taking boards), never silently.
void TestRecords::unwritableLocations()
{
    QFETCH(QString, kind);
    QFETCH(bool, opens);
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("records.jsonl"));
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("records.jsonl")));
    } else if (kind == QLatin1String("under a file")) {
        QFile file(folder.filePath(QStringLiteral("file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        path = folder.filePath(QStringLiteral("file/records.jsonl"));
    } else if (kind == QLatin1String("read-only")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ReadUser));
    } else {
        path = QStringLiteral("/dev/full");
    }
    RecordFile records;
    QString error;
    QCOMPARE(records.open(path, &error), opens);
    if (opens) {
        QVERIFY(!records.append("{\"result\":\"updated\"}\n", &error));
    }
    QVERIFY2(!error.isEmpty(), "a reason is given");
    qInfo("%s", qPrintable(error));
    if (kind == QLatin1String("read-only"))
        QFile(path).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// The sync that makes a record durable (fsync, FlushFileBuffers) is reached,
// and its failure is an error, not a record said to be written.
void TestRecords::syncFailureIsReported()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("synced"));
    QFile written(path);
    QVERIFY(written.open(QIODevice::WriteOnly));
    QString error;
    QVERIFY2(NativeFile::sync(written, &error), qPrintable(error));
    written.close();
#ifdef Q_OS_WIN
    // FlushFileBuffers needs a handle that may write.
    QFile readOnly(path);
    QVERIFY(readOnly.open(QIODevice::ReadOnly));
    QVERIFY(!NativeFile::sync(readOnly, &error));
#else
    // fsync refuses a pipe.
    int ends[2];
    QCOMPARE(::pipe(ends), 0);
    QFile pipe;
    QVERIFY(pipe.open(ends[1], QIODevice::WriteOnly, QFileDevice::AutoCloseHandle));
    QVERIFY(!NativeFile::sync(pipe, &error));
    ::close(ends[0]);
#endif
    QVERIFY(!error.isEmpty());
}

// append() syncs each record of a regular file after its last byte is
// written, once: a record reported written survives a power cut. A sync that
// fails takes the record back out, so that the retry is not a second copy.
void TestRecords::eachRecordIsSyncedOnceWritten()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("records.jsonl"));
    QList<QByteArray> seenAtSync;
    bool failNext = false;
    RecordFile records([&](QFile &file, QString *error) {
        Q_UNUSED(file)
        seenAtSync.append(contentOf(path));
        if (failNext) {
            *error = QStringLiteral("Input/output error");
            return false;
        }
        return true;
    });
    QString error;
    QVERIFY(records.open(path, &error));
    QVERIFY(records.append("{\"n\":1}\n", &error));
    QCOMPARE(seenAtSync, QList<QByteArray> {"{\"n\":1}\n"});

    failNext = true;
    QVERIFY(!records.append("{\"n\":2}\n", &error));
    QCOMPARE(error, QStringLiteral("Input/output error"));
    QCOMPARE(seenAtSync.size(), 2);
    QCOMPARE(contentOf(path), QByteArray("{\"n\":1}\n"));

    failNext = false;
    QVERIFY(records.append("{\"n\":2}\n", &error));
    QCOMPARE(seenAtSync.size(), 3);
    QCOMPARE(contentOf(path), QByteArray("{\"n\":1}\n{\"n\":2}\n"));
}

// Rotation renamed the file away and the path cannot be made again (here a
// folder stands there): the records go on into the renamed file; once the
// path can be made, the next reopen begins it.
void TestRecords::reopenKeepsTheOldFileOnFailure()
{
#ifdef Q_OS_WIN
    QSKIP("a file held open cannot be renamed on Windows: rotation there copies the file");
#else
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("records.jsonl"));
    const QString rotated = path + QStringLiteral(".1");
    RecordFile records;
    QString error;
    QVERIFY(records.open(path, &error));
    QVERIFY(records.append("1\n", &error));
    QVERIFY(QFile::rename(path, rotated));
    QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("records.jsonl")));

    bool reopened = true;
    QVERIFY(!records.followRename(&error, &reopened));
    QVERIFY(!reopened);
    QVERIFY(!error.isEmpty());
    QVERIFY(!records.reopen(&error));
    QVERIFY(records.append("2\n", &error));

    QVERIFY(QDir(folder.path()).rmdir(QStringLiteral("records.jsonl")));
    QVERIFY(records.followRename(&error, &reopened));
    QVERIFY(reopened);
    QVERIFY(records.append("3\n", &error));
    QCOMPARE(contentOf(rotated), QByteArray("1\n2\n"));
    QCOMPARE(contentOf(path), QByteArray("3\n"));
#endif
}

QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
