// The factory's hooks: a command's words as given, the check-out's delivery
// of the records (on the test's clock, its command played by FakeHooks),
// and, on Unix, hooks as real processes (small scripts) that accept, refuse,
// hang, crash or print a lot.

#include "delivery.h"
#include "fakehooks.h"
#include "hooks.h"
#include "manualtimers.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(HookResult::End)

class TestHooks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void commandWords_data();
    void commandWords();
    void deliveredInOrderThroughAnOutage();
    void restartGoesOnFromTheMark_data();
    void restartGoesOnFromTheMark();
#ifdef Q_OS_UNIX
    void processes_data();
    void processes();
    void outsideInputStaysData();
    void stoppedWithWhatItStarted();
#endif
};

void TestHooks::commandWords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("words"); // empty: refused
    QTest::newRow("plain") << QStringLiteral("/opt/mes/check-in --line 3")
                           << QStringList {QStringLiteral("/opt/mes/check-in"), QStringLiteral("--line"), QStringLiteral("3")};
    QTest::newRow("quoted") << QStringLiteral("'/opt/my mes/in' \"line 3\" it\\'s")
                            << QStringList {QStringLiteral("/opt/my mes/in"), QStringLiteral("line 3"), QStringLiteral("it's")};
    // Nothing a shell would expand: the words reach the program as written.
    QTest::newRow("no expansion") << QStringLiteral("curl $URL `id` ;rm *")
                                  << QStringList {QStringLiteral("curl"), QStringLiteral("$URL"), QStringLiteral("`id`"),
                                                  QStringLiteral(";rm"), QStringLiteral("*")};
    QTest::newRow("empty quotes are a word") << QStringLiteral("hook '' x")
                                             << QStringList {QStringLiteral("hook"), QString(), QStringLiteral("x")};
    QTest::newRow("quote left open") << QStringLiteral("hook 'x") << QStringList();
    QTest::newRow("nothing") << QStringLiteral("   ") << QStringList();
}

void TestHooks::commandWords()
{
    QFETCH(QString, text);
    QFETCH(QStringList, words);
    HookCommand command;
    QString error;
    const bool ok = HookCommand::parse(text, &command, &error);
    QCOMPARE(ok, !words.isEmpty());
    if (!ok) {
        QVERIFY(!error.isEmpty());
        return;
    }
    QCOMPARE(QStringList {command.program} + command.arguments, words);
    // Shown as it would be typed again.
    HookCommand again;
    QVERIFY(HookCommand::parse(command.text(), &again, &error));
    QCOMPARE(QStringList {again.program} + again.arguments, words);
}

namespace {

QByteArray recordOf(int number, const QString &slot = QStringLiteral("A"))
{
    return QJsonDocument(QJsonObject {{QStringLiteral("started"), QStringLiteral("2026-12-18T10:00:%1.000Z").arg(number, 2, 10, QLatin1Char('0'))},
                                      {QStringLiteral("slot"), slot},
                                      {QStringLiteral("result"), QStringLiteral("updated")},
                                      {QStringLiteral("scanned"), QStringLiteral("SN-%1").arg(number)}})
                   .toJson(QJsonDocument::Compact)
            + '\n';
}

// What the check-out was given, in order: each record's "scanned".
QStringList given(const FakeHooks &hooks)
{
    QStringList labels;
    for (const HookCall &call : hooks.calls)
        labels << QJsonDocument::fromJson(call.input).object().value(QLatin1String("scanned")).toString();
    return labels;
}

void append(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

struct DeliveryRig
{
    QTemporaryDir folder;
    QString records = folder.filePath(QStringLiteral("records.jsonl"));
    qint64 now = 0;
    ManualTimers clock {now};
    FakeHooks hooks;
    QStringList lines; // what it said
    std::unique_ptr<HookCourier> courier;
    std::unique_ptr<Delivery> delivery;

    bool start()
    {
        HookCommand command;
        command.program = QStringLiteral("check-out");
        courier = std::make_unique<HookCourier>(hooks, command, 10000);
        delivery = std::make_unique<Delivery>(*courier, clock);
        QObject::connect(delivery.get(), &Delivery::say, [this](const QString &, const QString &text, bool) { lines << text; });
        QString error;
        if (!delivery->start(records, &error))
            qWarning("%s", qPrintable(error));
        return error.isEmpty();
    }
    // A record written, as the station writes it, then handed over.
    void write(int number)
    {
        const QByteArray line = recordOf(number);
        append(records, line);
        delivery->add(line);
    }
    // The event loop runs until nothing is left to do now.
    void settle()
    {
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
    }
    void stop()
    {
        delivery->stop();
        QVERIFY(delivery->finish(5000));
        delivery.reset();
    }
};

} // namespace

// A check-out that fails for a while: the oldest record is tried again
// first, after pauses that grow, and once it works every record follows in
// the order written; nothing is delivered twice.
void TestHooks::deliveredInOrderThroughAnOutage()
{
    DeliveryRig rig;
    QVERIFY(rig.folder.isValid());
    append(rig.records, QByteArray());
    int outage = 3; // the first three check-outs fail
    rig.hooks.answer = [&](const HookCall &) {
        return std::optional<HookResult>(outage-- > 0 ? FakeHooks::exited(22, QStringLiteral("curl: (22) 503")) : FakeHooks::exited(0));
    };
    QVERIFY(rig.start());
    rig.write(1);
    rig.write(2);
    rig.settle();
    QCOMPARE(given(rig.hooks), QStringList {QStringLiteral("SN-1")});
    QCOMPARE(rig.delivery->waiting(), 2);
    QCOMPARE(rig.delivery->failure(), QStringLiteral("curl: (22) 503"));
    // 1 s, then 2 s, then 4 s.
    for (const int pause : {1000, 2000, 4000}) {
        const int before = int(rig.hooks.calls.size());
        rig.clock.advanceTo(rig.now + pause - 1);
        rig.settle();
        QCOMPARE(int(rig.hooks.calls.size()), before);
        rig.write(before + 2); // written meanwhile: waits behind the oldest
        rig.clock.advanceTo(rig.now + 1);
        rig.settle();
        QVERIFY(rig.hooks.calls.size() > before);
    }
    QCOMPARE(given(rig.hooks), (QStringList {QStringLiteral("SN-1"), QStringLiteral("SN-1"), QStringLiteral("SN-1"),
                                             QStringLiteral("SN-1"), QStringLiteral("SN-2"), QStringLiteral("SN-3"),
                                             QStringLiteral("SN-4"), QStringLiteral("SN-5")}));
    QCOMPARE(rig.delivery->waiting(), 0);
    QVERIFY(rig.delivery->failure().isEmpty());
    // Each call names its record by file and id, how often it was handed
    // over, and its facts.
    const HookCall &last = rig.hooks.calls.last();
    QCOMPARE(FakeHooks::fact(last, QStringLiteral("NAVIRO2_RECORD_FILE")), rig.records);
    QCOMPARE(FakeHooks::fact(last, QStringLiteral("NAVIRO2_RECORD_ID")),
             QStringLiteral("sha256:") + QCryptographicHash::hash(recordOf(5).chopped(1), QCryptographicHash::Sha256).toHex());
    QCOMPARE(FakeHooks::fact(last, QStringLiteral("NAVIRO2_DELIVERY_TRY")), QStringLiteral("1"));
    QCOMPARE(FakeHooks::fact(rig.hooks.calls.at(3), QStringLiteral("NAVIRO2_DELIVERY_TRY")), QStringLiteral("4"));
    QCOMPARE(FakeHooks::fact(last, QStringLiteral("NAVIRO2_SCANNED")), QStringLiteral("SN-5"));
    QCOMPARE(FakeHooks::fact(last, QStringLiteral("NAVIRO2_RESULT")), QStringLiteral("updated"));
    QCOMPARE(last.input, recordOf(5));
    rig.stop();
}

// Stopped with records undelivered (the factory's system down), started
// again: the rest is delivered, from the first one not delivered, and none
// delivered before is given again. What waits is the journal's, wherever
// the record file went (renamed or copied away and emptied by a rotation);
// what the file holds after the journal's last was written while no
// station delivered. A line torn by a crash is never a record, last or not.
enum class Rotation { None, Renamed, CopiedAndTruncated };
Q_DECLARE_METATYPE(Rotation)

void TestHooks::restartGoesOnFromTheMark_data()
{
    QTest::addColumn<bool>("downFromTheStart");
    QTest::addColumn<QByteArray>("addedWhileStopped");
    QTest::addColumn<Rotation>("rotation");
    QTest::addColumn<QStringList>("expected");
    const QStringList rest {QStringLiteral("SN-3"), QStringLiteral("SN-4")};
    QTest::newRow("the rest") << false << QByteArray() << Rotation::None << rest;
    QTest::newRow("none delivered in the first run")
            << true << QByteArray() << Rotation::None
            << QStringList {QStringLiteral("SN-1"), QStringLiteral("SN-2"), QStringLiteral("SN-3"), QStringLiteral("SN-4")};
    QTest::newRow("a torn last line") << false << QByteArray("{\"slot\":\"A\",\"resu") << Rotation::None << rest;
    // The next record begins on a fresh line after the torn one.
    QTest::newRow("a torn line, then a record") << false << QByteArray("{\"slot\":\"A\",\"resu\n") + recordOf(9)
                                                << Rotation::None << rest + QStringList {QStringLiteral("SN-9")};
    QTest::newRow("written while none delivered") << false << recordOf(9) << Rotation::None
                                                  << rest + QStringList {QStringLiteral("SN-9")};
    const QStringList rotated = rest + QStringList {QStringLiteral("SN-7"), QStringLiteral("SN-8")};
    QTest::newRow("rotated by rename") << false << QByteArray() << Rotation::Renamed << rotated;
    QTest::newRow("rotated by copytruncate") << false << QByteArray() << Rotation::CopiedAndTruncated << rotated;
}

void TestHooks::restartGoesOnFromTheMark()
{
    QFETCH(bool, downFromTheStart);
    QFETCH(QByteArray, addedWhileStopped);
    QFETCH(Rotation, rotation);
    QFETCH(QStringList, expected);
    DeliveryRig rig;
    QVERIFY(rig.folder.isValid());
    // Records of before the check-out was set are not delivered.
    append(rig.records, recordOf(0));
    bool up = !downFromTheStart;
    rig.hooks.answer = [&](const HookCall &) { return std::optional<HookResult>(FakeHooks::exited(up ? 0 : 1)); };
    QVERIFY(rig.start());
    rig.write(1);
    rig.write(2);
    rig.settle();
    up = false;
    rig.write(3);
    rig.write(4);
    rig.settle();
    QCOMPARE(given(rig.hooks).first(), QStringLiteral("SN-1"));
    QCOMPARE(given(rig.hooks).last(), downFromTheStart ? QStringLiteral("SN-1") : QStringLiteral("SN-3"));
    rig.stop();
    append(rig.records, addedWhileStopped);
    if (rotation == Rotation::Renamed)
        QVERIFY(QFile::rename(rig.records, rig.records + QStringLiteral(".1")));
    if (rotation == Rotation::CopiedAndTruncated) {
        QVERIFY(QFile::copy(rig.records, rig.records + QStringLiteral(".1")));
        QFile truncated(rig.records);
        QVERIFY(truncated.open(QIODevice::ReadWrite) && truncated.resize(0));
    }
    if (rotation != Rotation::None)
        append(rig.records, recordOf(7) + recordOf(8));

    up = true;
    rig.hooks.calls.clear();
    QVERIFY(rig.start());
    rig.settle();
    QCOMPARE(given(rig.hooks), expected);
    // SN-3 was tried once before the stop.
    if (!downFromTheStart)
        QCOMPARE(FakeHooks::fact(rig.hooks.calls.first(), QStringLiteral("NAVIRO2_DELIVERY_TRY")), QStringLiteral("2"));
    if (addedWhileStopped.startsWith("{\"slot\":\"A\",\"resu"))
        QVERIFY2(rig.lines.join(QLatin1Char('\n')).contains(QLatin1String("1 line(s) of")), qPrintable(rig.lines.join(QLatin1Char('\n'))));
    QCOMPARE(rig.delivery->waiting(), 0);
    rig.stop();
    // And again: nothing is left.
    rig.hooks.calls.clear();
    QVERIFY(rig.start());
    rig.settle();
    QCOMPARE(given(rig.hooks), QStringList());
    rig.stop();
}

#ifdef Q_OS_UNIX
namespace {

// A shell script of the test's, as a factory's hook would be.
bool writeScript(const QString &path, const QByteArray &body)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("#!/bin/sh\n" + body + '\n') > 0
            && file.setPermissions(file.permissions() | QFile::ExeOwner);
}

// Runs `call` as a process until its end, its lines in `shown`. False (said
// why) when it never ended, or its end came from within start() or left it
// counted as running.
bool runHook(const HookCall &call, HookResult *result, QStringList *shown = nullptr)
{
    ProcessHooks hooks;
    bool ended = false;
    hooks.start(call, [shown](const QString &line) { if (shown) shown->append(line); }, [&](const HookResult &r) {
        *result = r;
        ended = true;
    });
    if (ended) {
        qWarning("done() was called from within start()");
        return false;
    }
    if (!QTest::qWaitFor([&ended] { return ended; }, 20000)) {
        qWarning("the hook never ended");
        return false;
    }
    return hooks.running() == 0;
}

} // namespace

// Hooks as the system runs them: each small script as a factory's would be.
void TestHooks::processes_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<HookResult::End>("end");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("shownLines");
    QTest::newRow("accepts") << QByteArray("exit 0") << HookResult::End::Exited << 0 << QString() << 0;
    QTest::newRow("refuses with a reason") << QByteArray("echo 'board 42: failed at ICT'; echo more; exit 3")
                                           << HookResult::End::Exited << 3 << QStringLiteral("board 42: failed at ICT") << 2;
    QTest::newRow("reason on stderr") << QByteArray("echo 'MES: lot closed' >&2; exit 1") << HookResult::End::Exited << 1
                                      << QStringLiteral("MES: lot closed") << 1;
    QTest::newRow("hangs") << QByteArray("sleep 60; exit 0") << HookResult::End::TimedOut << -1
                           << QStringLiteral("check-in did not answer within 0.5 s") << 0;
    QTest::newRow("crashes") << QByteArray("kill -SEGV $$") << HookResult::End::Crashed << -1
                             << QStringLiteral("check-in crashed") << 0;
    // Escapes a terminal would obey are shown as spaces.
    QTest::newRow("prints a lot") << QByteArray("printf '\\033[2Jfirst\\n'; seq 2 5000; exit 1")
                                  << HookResult::End::Exited << 1 << QStringLiteral("[2Jfirst")
                                  << HookRunner::maxLines + 1;
}

void TestHooks::processes()
{
    QFETCH(QByteArray, script);
    QFETCH(HookResult::End, end);
    QFETCH(int, status);
    QFETCH(QString, reason);
    QFETCH(int, shownLines);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("hook"));
    QVERIFY(writeScript(path, script));
    HookCall call;
    call.name = QStringLiteral("check-in");
    call.command.program = path;
    call.timeoutMs = 500;
    QStringList shown;
    HookResult result;
    QVERIFY(runHook(call, &result, &shown));
    QCOMPARE(result.end, end);
    if (end == HookResult::End::Exited)
        QCOMPARE(result.exitCode, status);
    QCOMPARE(result.succeeded(), end == HookResult::End::Exited && status == 0);
    if (!result.succeeded())
        QCOMPARE(result.reason(call).trimmed(), reason);
    QCOMPARE(shown.size(), shownLines);
    if (shownLines > HookRunner::maxLines)
        QCOMPARE(shown.last(), QStringLiteral("(4980 more lines not shown)"));
}

// A scanned label is outside input: whatever it holds reaches the hook as
// data in its environment, and the record as its standard input; nothing
// of it is run.
void TestHooks::outsideInputStaysData()
{
    QTemporaryDir folder;
    const QString script = folder.filePath(QStringLiteral("hook"));
    const QString seen = folder.filePath(QStringLiteral("seen"));
    const QString planted = folder.filePath(QStringLiteral("planted"));
    QVERIFY(writeScript(script, "printf '%s\\n' \"$NAVIRO2_SCANNED\" \"$1\" >\"$2\"\ncat >>\"$2\""));
    const QString label = QStringLiteral("SN-1$(touch %1)`touch %1`;touch %1").arg(planted);
    HookCall call;
    call.name = QStringLiteral("check-out");
    QString error;
    QVERIFY(HookCommand::parse(QStringLiteral("'%1' 'a b' '%2'").arg(script, seen), &call.command, &error));
    call.environment = {{QStringLiteral("NAVIRO2_SCANNED"), label}};
    call.input = "{\"scanned\":\"x\"}\n";
    HookResult result;
    QVERIFY(runHook(call, &result));
    QVERIFY2(result.succeeded(), qPrintable(result.reason(call)));
    QFile file(seen);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), label + QStringLiteral("\na b\n{\"scanned\":\"x\"}\n"));
    QVERIFY(!QFile::exists(planted));
}

// A hook stopped at its time limit takes what it started along (the curl a
// script waits for), rather than leaving it running beside the station.
void TestHooks::stoppedWithWhatItStarted()
{
    QTemporaryDir folder;
    const QString script = folder.filePath(QStringLiteral("hook"));
    const QString pidFile = folder.filePath(QStringLiteral("pid"));
    QVERIFY(writeScript(script, "sleep 60 &\necho $! >'" + QFile::encodeName(pidFile) + "'\nwait"));
    HookCall call;
    call.name = QStringLiteral("check-out");
    call.command.program = script;
    call.timeoutMs = 300;
    HookResult result;
    QVERIFY(runHook(call, &result));
    QCOMPARE(result.end, HookResult::End::TimedOut);
    QFile pid(pidFile);
    QVERIFY(pid.open(QIODevice::ReadOnly));
    const QByteArray started = pid.readAll().trimmed();
    QVERIFY(!started.isEmpty());
    // Gone, or a zombie waiting for whoever adopted it.
    const auto running = [&started] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(started)));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = stat.readAll();
        const int state = text.lastIndexOf(')') + 2;
        return state > 1 && state < text.size() && text.at(state) != 'Z';
    };
    QTRY_VERIFY_WITH_TIMEOUT(!running(), 10000);
}
#endif

QTEST_GUILESS_MAIN(TestHooks)
#include "tst_hooks.moc"
