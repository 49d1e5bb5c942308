// The station's window offscreen, on a station in process
// (tests/support/stationrig.h): each tile's state as the operator reads it,
// the operator's buttons, sound, each slot's log, a service's station
// attached read-only, and a record disk that hangs while boards flash.
// With UPDATER_PICTURES set to a folder, each state's picture is saved
// there (docs/pictures).

#include "attachedstation.h"
#include "livestation.h"
#include "slottile.h"
#include "stationrig.h"
#include "stationwindow.h"

#include <QApplication>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>

#include <atomic>

namespace {

// The window, its live station and the rig under it.
struct WindowRig
{
    explicit WindowRig(const QStringList &slotNames)
        : window(true)
        , live(window)
        , rig(slotNames, QString(), &live)
    {
        live.setRing([this](int times) { rings.append(times); });
    }
    bool start()
    {
        if (!rig.start())
            return false;
        live.attach(rig.station.get());
        window.resize(900, 500);
        window.show();
        return true;
    }
    SlotTile *tile(int index) const { return window.tile(index); }
    QPushButton *button(int index, const char *name) const
    {
        return tile(index)->findChild<QPushButton *>(QLatin1String(name));
    }
    void picture(const QString &name)
    {
        const QByteArray folder = qgetenv("UPDATER_PICTURES");
        if (!folder.isEmpty())
            window.grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    StationWindow window;
    LiveStation live;
    StationRig rig;
    QList<int> rings;
};

} // namespace

class TestStationWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void gridFits_data();
    void gridFits();
    void tileStates();
    void stopAndRetryByHand();
    void attachedShowsWhatTheStationShows();
    void recordDiskThatHangs();
};

void TestStationWindow::gridFits_data()
{
    QTest::addColumn<int>("count");
    for (int count : {1, 2, 3, 4, 8, 12, 24, 48})
        QTest::newRow(qPrintable(QString::number(count))) << count;
}

// Every tile has a place, and the grid is about as wide as tall or wider,
// as screens are.
void TestStationWindow::gridFits()
{
    QFETCH(int, count);
    const int columns = StationWindow::columnsFor(count);
    const int rows = (count + columns - 1) / columns;
    QVERIFY(columns * rows >= count);
    QVERIFY2(columns >= rows && columns <= 2 * rows + 1, qPrintable(QStringLiteral("%1 x %2").arg(columns).arg(rows)));
    QVERIFY(columns * (rows - 1) < count); // no empty row
}

// What each tile says, from waiting to PASS and FAIL, with the board it is
// about; one ring for a PASS, three for a FAIL; the log of a slot is its
// last board's lines.
void TestStationWindow::tileStates()
{
    WindowRig w({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D")});
    QVERIFY(w.start());
    QCOMPARE(w.window.tileCount(), 4);
    QTRY_COMPARE(w.tile(0)->stateShown(), QStringLiteral("waiting"));
    w.picture(QStringLiteral("station-waiting"));

    Board good, silent, converged;
    good.serial = QStringLiteral("SN-0042");
    good.hangsUpAtReboot = false;
    silent.running = true; // its application, which never answers
    FakeSystem &system = w.rig.system;
    system.plug(&good, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    system.plug(&silent, QStringLiteral("/dev/ttyUSB1"), StationRig::slotPath(QStringLiteral("B")));
    // C and D lead to one node: which board is in which is unknown.
    system.plug(&converged, QStringLiteral("/dev/ttyUSB2"), StationRig::slotPath(QStringLiteral("C")));
    system.links.insert(StationRig::slotPath(QStringLiteral("D")), QStringLiteral("/dev/ttyUSB2"));
    bool sawFlashing = false;
    connect(&w.rig.flasher, &Flasher::progress, &w.window, [&](FlashJob *, qint64 acknowledged, qint64 total) {
        if (acknowledged == 0 || acknowledged == total || sawFlashing)
            return;
        w.window.present(w.rig.station->summary());
        sawFlashing = w.tile(0)->stateShown().startsWith(QLatin1String("flashing "))
                && w.tile(0)->detailShown().contains(QLatin1String("left"));
        w.picture(QStringLiteral("station-flashing"));
    });
    w.rig.station->look();
    QTRY_VERIFY(w.rig.idle() && good.updates() == 1);
    QVERIFY(sawFlashing);

    QTRY_COMPARE(w.tile(0)->stateShown(), QStringLiteral("PASS"));
    QVERIFY2(w.tile(0)->detailShown().contains(QLatin1String("remove the board")), qPrintable(w.tile(0)->detailShown()));
    QVERIFY2(w.tile(0)->boardShown().contains(QLatin1String("board SN-0042")), qPrintable(w.tile(0)->boardShown()));
    QCOMPARE(w.tile(1)->stateShown(), QStringLiteral("FAIL"));
    QVERIFY2(w.tile(1)->detailShown().contains(QLatin1String("no boot loader answered")), qPrintable(w.tile(1)->detailShown()));
    QCOMPARE(w.tile(2)->stateShown(), QStringLiteral("set aside"));
    QCOMPARE(w.tile(3)->stateShown(), QStringLiteral("set aside"));
    QVERIFY2(w.window.headerText().contains(QLatin1String("PASS 1   FAIL 1")), qPrintable(w.window.headerText()));
    QVERIFY2(w.window.headerText().contains(QLatin1String("slots 2 of 4")), qPrintable(w.window.headerText()));
    QVERIFY(!w.button(0, "stop")->isEnabled());
    QVERIFY(w.button(0, "retry")->isEnabled());
    w.picture(QStringLiteral("station-results"));

    std::sort(w.rings.begin(), w.rings.end());
    QCOMPARE(w.rings, (QList<int> {1, 3}));
    const QString log = w.live.log(0).join(QLatin1Char('\n'));
    QVERIFY2(log.contains(QLatin1String("opened")) && log.contains(QLatin1String("boot loader answered"))
                     && log.contains(QLatin1String("PASS")),
             qPrintable(log));
    QVERIFY2(!log.contains(QLatin1String("no boot loader answered")), "another slot's line in A's log");

    // The result stays until the next board arrives in that slot.
    system.pull(StationRig::slotPath(QStringLiteral("B")));
    w.rig.advance(10);
    QTRY_COMPARE(w.tile(1)->stateShown(), QStringLiteral("waiting"));
    QCOMPARE(w.tile(0)->stateShown(), QStringLiteral("PASS"));
}

// Stop by the tile's button ends the update under way, recorded as stopped
// by the operator; Retry, by keyboard, asks the board again.
void TestStationWindow::stopAndRetryByHand()
{
    WindowRig w({QStringLiteral("A")});
    QVERIFY(w.start());
    Board board;
    board.hangsUpAtReboot = false;
    bool clicked = false;
    connect(&w.rig.flasher, &Flasher::progress, &w.window, [&](FlashJob *, qint64 acknowledged, qint64 total) {
        if (clicked || acknowledged == 0 || acknowledged == total)
            return;
        w.window.present(w.rig.station->summary());
        QVERIFY(w.button(0, "stop")->isEnabled());
        QTest::mouseClick(w.button(0, "stop"), Qt::LeftButton);
        clicked = true;
    });
    w.rig.system.plug(&board, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    w.rig.station->look();
    QTRY_VERIFY(clicked && w.rig.idle());
    QTRY_COMPARE(w.tile(0)->stateShown(), QStringLiteral("FAIL"));
    QVERIFY2(w.tile(0)->detailShown().contains(QLatin1String("interrupted")), qPrintable(w.tile(0)->detailShown()));
    QTRY_COMPARE(w.rig.recorded().size(), 1);
    QCOMPARE(w.rig.recorded().first().value(QLatin1String("message")).toString(), QStringLiteral("stopped by the operator"));
    QCOMPARE(board.updates(), 0);

    QPushButton *retry = w.button(0, "retry");
    QVERIFY(retry->isEnabled());
    retry->setFocus();
    QTest::keyClick(retry, Qt::Key_Space);
    QTRY_VERIFY(board.updates() == 1 && w.rig.idle());
    QTRY_COMPARE(w.tile(0)->stateShown(), QStringLiteral("PASS"));
    QTRY_COMPARE(w.rig.recorded().size(), 2);
}

// A service's station shown read-only from the table it publishes: the
// same words in the same tiles, and no buttons.
void TestStationWindow::attachedShowsWhatTheStationShows()
{
    WindowRig w({QStringLiteral("A"), QStringLiteral("B")});
    QVERIFY(w.start());
    Board good, silent;
    good.serial = QStringLiteral("SN-7");
    good.hangsUpAtReboot = false;
    silent.running = true;
    w.rig.system.plug(&good, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    w.rig.system.plug(&silent, QStringLiteral("/dev/ttyUSB1"), StationRig::slotPath(QStringLiteral("B")));
    w.rig.station->look();
    QTRY_VERIFY(w.rig.idle() && good.updates() == 1);
    QTRY_COMPARE(w.tile(1)->stateShown(), QStringLiteral("FAIL"));
    w.rig.station->look(); // publishes the table as it is now
    QVERIFY(w.rig.station->tablePublished(5000));

    StationWindow attachedWindow(false);
    AttachedStation attached(attachedWindow, w.rig.folder.filePath(QStringLiteral("station.txt")));
    QCOMPARE(attachedWindow.tileCount(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(attachedWindow.tile(i)->stateShown(), w.tile(i)->stateShown());
        QCOMPARE(attachedWindow.tile(i)->detailShown(), w.tile(i)->detailShown());
        QCOMPARE(attachedWindow.tile(i)->boardShown(), w.tile(i)->boardShown());
        QVERIFY(attachedWindow.tile(i)->findChildren<QPushButton *>().isEmpty());
    }
    QVERIFY2(attachedWindow.headerText().contains(QLatin1String("PASS 1   FAIL 1")), qPrintable(attachedWindow.headerText()));
    QVERIFY(attachedWindow.findChild<QPushButton *>(QStringLiteral("drain")) == nullptr);
}

// A record disk that hangs: the window keeps drawing, the other slots go on
// being flashed, and the header says that records wait and no new board is
// taken.
void TestStationWindow::recordDiskThatHangs()
{
    QSemaphore diskBack;
    WindowRig w({QStringLiteral("A"), QStringLiteral("B")});
    const auto letGo = qScopeGuard([&] { diskBack.release(100); });
    QThread *const boards = QThread::currentThread();
    std::atomic<bool> onBoardsThread {false};
    w.rig.syncRecord = [&](QFile &file, QString *error) {
        if (QThread::currentThread() == boards)
            onBoardsThread = true;
        else
            diskBack.acquire();
        return NativeFile::sync(file, error);
    };
    QVERIFY(w.start());
    Board first, second;
    first.hangsUpAtReboot = second.hangsUpAtReboot = false;
    w.rig.system.plug(&first, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    w.rig.system.plug(&second, QStringLiteral("/dev/ttyUSB1"), StationRig::slotPath(QStringLiteral("B")));
    w.rig.station->look();
    QTRY_VERIFY(first.updates() == 1 && second.updates() == 1 && w.rig.idle());
    QVERIFY(!onBoardsThread);
    QTRY_COMPARE(w.tile(0)->stateShown(), QStringLiteral("PASS"));
    QTRY_COMPARE(w.tile(1)->stateShown(), QStringLiteral("PASS"));
    QTRY_VERIFY_WITH_TIMEOUT(w.window.headerText().contains(QLatin1String("Records cannot be written")), Flasher::overdueMs * 3);
    w.picture(QStringLiteral("station-records-wait"));
    diskBack.release(2);
    QVERIFY(w.rig.flasher.finishRecords(10000));
    QTRY_VERIFY(!w.window.headerText().contains(QLatin1String("Records cannot be written")));
    QCOMPARE(w.rig.recorded().size(), 2);
}

QTEST_MAIN(TestStationWindow)
#include "tst_stationwindow.moc"
