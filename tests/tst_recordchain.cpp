// Records an auditor can trust: each names the hash of the one before it,
// across a rotation of the file and a restart of the station, and the check
// finds a changed byte, a removed record, a gap between files, and tells a
// line torn by a crash from a break.

#include "recordcheck.h"
#include "records.h"
#include "stationrig.h"

#include <QtTest>

namespace {

// Tests the writer and the checker of the chain separately, both against hashes taken with
// RecordChain. One test lets a station rig flash boards around a rotation, reads both files back
// and compares the links itself before it asks RecordCheck. The other needs no station: it builds
// five linked records in memory, damages them differently for each row, writes them out and looks
// at the outcome and the words of the check. Both hand the files over oldest first, since a file's
// first record links to the last one of the file before it.
enum class Rotation { Renamed, CopiedAndTruncated };

// A rename takes the open file away with its handle and leaves the path free; a copy leaves the
// same file at the path, only emptied. A failed QVERIFY in here returns from this helper alone,
// and the caller goes on.
void rotate(const QString &path, Rotation how)
{
    if (how == Rotation::Renamed) {
        QVERIFY(QFile::rename(path, path + QStringLiteral(".1")));
        return;
    }
    QVERIFY(QFile::copy(path, path + QStringLiteral(".1")));
    // ReadWrite keeps the content at the open, so it is resize(0) that empties the file, in place.
    QFile truncated(path);
    QVERIFY(truncated.open(QIODevice::ReadWrite) && truncated.resize(0));
}

// A file that cannot be opened gives no lines, just as an empty one does, so callers compare the
// size before they index.
QList<QByteArray> linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    // The newline that ends the last record leaves an empty piece behind it: "a\nb\n" splits into
    // three, of which two are lines. A last line without a newline is kept.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Gives an empty array where the line is not JSON or has no link.
QByteArray previousOf(const QByteArray &line)
{
    return QJsonDocument::fromJson(line).object().value(QLatin1String("previous_sha256")).toString().toLatin1();
}

// A chain of `count` records as a station writes them.
QList<QByteArray> chain(int count)
{
    QList<QByteArray> lines;
    // The first record has none before it and carries zeros() as its link.
    QByteArray previous = RecordChain::zeros();
    for (int i = 1; i <= count; ++i) {
        const QByteArray line = "{\"record_id\":\"r" + QByteArray::number(i) + "\",\"previous_sha256\":\"" + previous
                + "\",\"serial_number\":\"SN-" + QByteArray::number(i) + "\",\"result\":\"updated\"}";
        lines.append(line);
        // The hash covers the line without its newline, which joined() adds later.
        previous = RecordChain::hashOf(line);
    }
    return lines;
}

QByteArray joined(const QList<QByteArray> &lines)
{
    QByteArray text;
    for (const QByteArray &line : lines)
        text += line + '\n';
    return text;
}

} // namespace

// Lets the enum be a column's type in addColumn and QFETCH. It has to stand outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Rotation)

class TestRecordChain : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void acrossRotationsAndRestarts_data();
    void acrossRotationsAndRestarts();
    void theCheckFinds_data();
    void theCheckFinds();
};

void TestRecordChain::acrossRotationsAndRestarts_data()
{
    QTest::addColumn<Rotation>("rotation");
    QTest::addColumn<bool>("whileRunning");
    QTest::newRow("renamed while running") << Rotation::Renamed << true;
    QTest::newRow("copied and truncated while running") << Rotation::CopiedAndTruncated << true;
    // The new file is empty at the restart: its first record follows the
    // rotated file's last through the chain's journal.
    QTest::newRow("renamed while stopped") << Rotation::Renamed << false;
    QTest::newRow("copied and truncated while stopped") << Rotation::CopiedAndTruncated << false;
}

// Records 1 and 2 always end up in the rotated file. Record 3 is made only when the rotation
// happens under a running station, so the new file holds 3, 4 and 5, or else 4 and 5.
void TestRecordChain::acrossRotationsAndRestarts()
{
    QFETCH(Rotation, rotation);
    QFETCH(bool, whileRunning);
#ifdef Q_OS_WIN
    if (rotation == Rotation::Renamed && whileRunning)
        QSKIP("a file held open cannot be renamed on Windows: rotation there copies the file");
#endif
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("records.jsonl"));
    const QString rotated = path + QStringLiteral(".1");
    {
        // The block ends the rig's life, so that a rotation after it meets a stopped station and
        // the next rig is a true restart.
        StationRig rig({QStringLiteral("A")}, path);
        QVERIFY(rig.start());
        QVERIFY(rig.flashOneInSlotA(1));
        QVERIFY(rig.flashOneInSlotA(2));
        if (whileRunning) {
            rotate(path, rotation);
            QVERIFY(rig.flashOneInSlotA(3));
        }
    }
    if (!whileRunning)
        rotate(path, rotation);
    {
        StationRig rig({QStringLiteral("A")}, path);
        QVERIFY(rig.start());
        QVERIFY(rig.flashOneInSlotA(4));
        QVERIFY(rig.flashOneInSlotA(5));
    }
    const QList<QByteArray> old = linesOf(rotated), now = linesOf(path);
    QCOMPARE(old.size(), 2);
    QCOMPARE(now.size(), whileRunning ? 3 : 2);
    QCOMPARE(previousOf(old.first()), RecordChain::zeros()); // the station's first record ever
    QCOMPARE(previousOf(old.at(1)), RecordChain::hashOf(old.at(0)));
    QCOMPARE(previousOf(now.first()), RecordChain::hashOf(old.last())); // the new file follows the old one
    for (int i = 1; i < now.size(); ++i)
        QCOMPARE(previousOf(now.at(i)), RecordChain::hashOf(now.at(i - 1))); // and the restart its own last
    const RecordCheck::Result checked = RecordCheck::check({rotated, path});
    QVERIFY2(checked.outcome == RecordCheck::Outcome::Holds, qPrintable(checked.failure));
    QVERIFY2(checked.notes.contains(QStringLiteral("%1: %2 records, the chain holds").arg(path).arg(now.size())),
             qPrintable(checked.notes.join(QLatin1Char('\n'))));
}

void TestRecordChain::theCheckFinds_data()
{
    QTest::addColumn<QList<QByteArray>>("files"); // each file's content
    // Held as an int, so that RecordCheck::Outcome needs no metatype of its own.
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("said"); // in the failure, or else in a note
    const QList<QByteArray> lines = chain(5);
    const QByteArray whole = joined(lines);
    QTest::newRow("an untouched chain") << QList<QByteArray> {whole} << int(RecordCheck::Outcome::Holds)
                                        << "the chain begins (a station's first record)";
    QByteArray changed = whole;
    changed.replace("SN-3", "SN-8"); // one byte of the third record
    QTest::newRow("a changed byte")
            << QList<QByteArray> {changed} << int(RecordCheck::Outcome::Broken)
            << QStringLiteral("line 4: its previous_sha256 is %1, but the record before it (line 3) has the SHA-256 %2")
                       .arg(QString::fromLatin1(RecordChain::hashOf(lines.at(2))),
                            QString::fromLatin1(RecordChain::hashOf(QByteArray(lines.at(2)).replace("SN-3", "SN-8"))));
    QTest::newRow("a removed record") << QList<QByteArray> {joined({lines.at(0), lines.at(1), lines.at(3), lines.at(4)})}
                                      << int(RecordCheck::Outcome::Broken) << "line 3: its previous_sha256 is";
    QTest::newRow("a record put in between")
            << QList<QByteArray> {joined({lines.at(0), lines.at(1), chain(1).first(), lines.at(2)})}
            << int(RecordCheck::Outcome::Broken) << "line 3: its previous_sha256 is";
    QTest::newRow("a torn last line") << QList<QByteArray> {whole + lines.at(4).left(20)} << int(RecordCheck::Outcome::Holds)
                                      << "line 6: torn (the file ends inside it";
    QTest::newRow("a torn line, then a restart's record")
            << QList<QByteArray> {joined({lines.at(0), lines.at(1), lines.at(2).left(20), lines.at(2), lines.at(3)})}
            << int(RecordCheck::Outcome::Holds) << "line 3: not a record (torn by a crash); skipped";
    // The expected note is the second file's; the first holds two records.
    QTest::newRow("two files in order") << QList<QByteArray> {joined(lines.mid(0, 2)), joined(lines.mid(2))}
                                        << int(RecordCheck::Outcome::Holds) << "3 records, the chain holds";
    QTest::newRow("a file missing between two") << QList<QByteArray> {joined(lines.mid(0, 2)), joined(lines.mid(3))}
                                                 << int(RecordCheck::Outcome::Broken)
                                                 << "records are missing between the two files";
    // The third record's link points outside the given files, so it can't be compared and is
    // noted, not counted as a break.
    QTest::newRow("a rotated file given alone") << QList<QByteArray> {joined(lines.mid(2))} << int(RecordCheck::Outcome::Holds)
                                                << "line 1: follows a record not given here";
    // A station of an older version wrote the first record; the new one
    // goes on from it.
    const QByteArray older = "{\"result\":\"updated\"}";
    // The link is the hash of the older line, although that line carries no link itself.
    const QByteArray linked = "{\"record_id\":\"r1\",\"previous_sha256\":\"" + RecordChain::hashOf(older) + "\"}";
    QTest::newRow("records of before the chain") << QList<QByteArray> {joined({older, linked})} << int(RecordCheck::Outcome::Holds)
                                                  << "1 record from before the chain";
    // Here the first linked record carries zeros() although a record stands before it.
    QTest::newRow("a chain begun again after them") << QList<QByteArray> {older + '\n' + whole}
                                                     << int(RecordCheck::Outcome::Broken) << "line 2: its previous_sha256 is";
    QTest::newRow("a record without its link") << QList<QByteArray> {whole + "{\"result\":\"updated\"}\n"}
                                               << int(RecordCheck::Outcome::Broken)
                                               << "line 6: the record carries no previous_sha256, after records that do";
}

// The first break is named with its file, its line and both hashes; what
// is no break (a crash's torn line, a file that begins mid-chain) is told.
void TestRecordChain::theCheckFinds()
{
    QFETCH(QList<QByteArray>, files);
    QFETCH(int, outcome);
    QFETCH(QString, said);
    QTemporaryDir folder;
    QStringList paths;
    for (int i = 0; i < files.size(); ++i) {
        // The numbers fall as in a rotation: two files become .2 and then .1, the oldest first.
        paths.append(folder.filePath(QStringLiteral("records.jsonl.%1").arg(files.size() - i)));
        QFile file(paths.last());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(files.at(i));
    }
    const RecordCheck::Result checked = RecordCheck::check(paths);
    const QString all = checked.failure + QLatin1Char('\n') + checked.notes.join(QLatin1Char('\n'));
    QCOMPARE(int(checked.outcome), outcome);
    QVERIFY2(all.contains(said), qPrintable(all));
    if (outcome == int(RecordCheck::Outcome::Broken))
        QVERIFY2(checked.failure.startsWith(paths.last() + QLatin1String(", line ")), qPrintable(checked.failure));
    // A file that does not exist is told apart from a broken chain.
    const RecordCheck::Result missing = RecordCheck::check({folder.filePath(QStringLiteral("none.jsonl"))});
    QCOMPARE(int(missing.outcome), int(RecordCheck::Outcome::Unreadable));
}

QTEST_GUILESS_MAIN(TestRecordChain)
#include "tst_recordchain.moc"
