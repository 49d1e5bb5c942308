// The station's window offscreen, on a station in process
// (tests/support/stationrig.h): each tile's state as the operator reads it,
// the operator's buttons, sound, each slot's log, a service's station
// attached read-only, and a record disk that hangs while boards flash.
// With UPDATER_PICTURES set to a folder, each state's picture is saved
// there (docs/pictures).

#include "attachedstation.h"
#include "livestation.h"
#include "setupwindow.h"
#include "brokerlink.h"
#include "slottile.h"
#include "supervisorwindow.h"
#include "stationrig.h"
#include "stationwindow.h"
#include "windowtranslation.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTableWidget>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTimer>

#include <atomic>

namespace {

// Saved where UPDATER_PICTURES says (the pictures in docs/), else nowhere.
void picture(QWidget &widget, const QString &name)
{
    const QByteArray folder = qgetenv("UPDATER_PICTURES");
    if (!folder.isEmpty())
        widget.grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Keys as someone types them into `widget`, `gapMs` apart on the events'
// own clock (a hand: about 100 ms; a keyboard scanner: a few), ending in
// Enter when `enter`.
void typeAt(QWidget *widget, const QString &text, int gapMs, bool enter)
{
    static quint64 clock = 1000000;
    const auto send = [widget](int key, const QString &typed) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, typed);
        press.setTimestamp(clock);
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, typed);
        release.setTimestamp(clock);
        QApplication::sendEvent(widget, &release);
    };
    clock += 1000; // a pause before
    for (const QChar c : text) {
        clock += quint64(gapMs);
        send(c.toUpper().unicode(), QString(c));
    }
    if (enter) {
        clock += quint64(gapMs);
        send(Qt::Key_Return, QStringLiteral("\r"));
    }
}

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
    void picture(const QString &name) { ::picture(window, name); }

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
    void setUpByPlugging();
    void setUpByUsbLocation();
    void setUpWithBoardsThenFlash();
    void setUpKeepsWhatItDoesNotShow();
    void scanField();
    void nothingDestructiveByDefault();
    void fitsASmallScreen();
    void aSupervisorsView();
    void aSupervisorCommands();
    void aLineOnOneScreen_data();
    void aLineOnOneScreen();
    void countersFromTheFirstBoard_data();
    void countersFromTheFirstBoard();
    void shiftFields();
    void scannerTypingIntoAShiftField();
    void forAScreenReader();
    void inTheUpdateWindowsLanguages_data();
    void inTheUpdateWindowsLanguages();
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
    RIG_COMPARE(w.rig, w.tile(0)->stateShown(), QStringLiteral("waiting"));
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
    RIG_VERIFY(w.rig, w.rig.idle() && good.updates() == 1);
    QVERIFY(sawFlashing);

    RIG_COMPARE(w.rig, w.tile(0)->stateShown(), QStringLiteral("PASS"));
    QVERIFY2(w.tile(0)->detailShown().contains(QLatin1String("remove the board")), qPrintable(w.tile(0)->detailShown()));
    QVERIFY2(w.tile(0)->boardShown().contains(QLatin1String("board SN-0042")), qPrintable(w.tile(0)->boardShown()));
    QCOMPARE(w.tile(1)->stateShown(), QStringLiteral("FAIL"));
    // One action in the operator's words; the engineer's cause in the log.
    QVERIFY2(w.tile(1)->detailShown().endsWith(QLatin1String(": re-seat the board, then press Retry")),
             qPrintable(w.tile(1)->detailShown()));
    QVERIFY2(w.live.log(1).join(QLatin1Char('\n')).contains(QLatin1String("no boot loader answered")),
             qPrintable(w.live.log(1).join(QLatin1Char('\n'))));
    QCOMPARE(w.rig.station->views().at(1).remedy, SlotView::Remedy::ReseatAndRetry);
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

    // The result stays, with the board it was, until the next board
    // arrives in that slot.
    system.pull(StationRig::slotPath(QStringLiteral("B")));
    w.rig.advance(10);
    RIG_VERIFY2(w.rig, w.tile(1)->detailShown().contains(QLatin1String("taken out")), qPrintable(w.tile(1)->detailShown()));
    QCOMPARE(w.tile(1)->stateShown(), QStringLiteral("FAIL"));
    QVERIFY2(w.tile(1)->detailShown().contains(QLatin1String("no boot loader answered")), qPrintable(w.tile(1)->detailShown()));
    QVERIFY2(w.tile(1)->boardShown().contains(QLatin1String("/dev/ttyUSB1")), qPrintable(w.tile(1)->boardShown()));
    w.picture(QStringLiteral("station-taken-out"));
    Board next;
    next.serial = QStringLiteral("SN-0043");
    next.hangsUpAtReboot = false;
    system.plug(&next, QStringLiteral("/dev/ttyUSB3"), StationRig::slotPath(QStringLiteral("B")));
    w.rig.advance(10);
    RIG_VERIFY(w.rig, next.updates() == 1 && w.rig.idle());
    RIG_COMPARE(w.rig, w.tile(1)->stateShown(), QStringLiteral("PASS"));
    QVERIFY2(w.tile(1)->boardShown().contains(QLatin1String("SN-0043")), qPrintable(w.tile(1)->boardShown()));
    QVERIFY(!w.tile(1)->detailShown().contains(QLatin1String("taken out")));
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
    RIG_VERIFY(w.rig, clicked && w.rig.idle());
    RIG_COMPARE(w.rig, w.tile(0)->stateShown(), QStringLiteral("FAIL"));
    QVERIFY2(w.tile(0)->detailShown().endsWith(QLatin1String(": press Retry, or take the board out")),
             qPrintable(w.tile(0)->detailShown()));
    RIG_COMPARE(w.rig, w.rig.recorded().size(), 1);
    QCOMPARE(w.rig.recorded().first().value(QLatin1String("message")).toString(), QStringLiteral("stopped by the operator"));
    QCOMPARE(board.updates(), 0);

    QPushButton *retry = w.button(0, "retry");
    QVERIFY(retry->isEnabled());
    retry->setFocus();
    QTest::keyClick(retry, Qt::Key_Space);
    RIG_VERIFY(w.rig, board.updates() == 1 && w.rig.idle());
    RIG_COMPARE(w.rig, w.tile(0)->stateShown(), QStringLiteral("PASS"));
    RIG_COMPARE(w.rig, w.rig.recorded().size(), 2);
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
    RIG_VERIFY(w.rig, w.rig.idle() && good.updates() == 1);
    RIG_COMPARE(w.rig, w.tile(1)->stateShown(), QStringLiteral("FAIL"));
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
    // It says it is read-only.
    QVERIFY2(attachedWindow.headerText().contains(QLatin1String("Read-only")), qPrintable(attachedWindow.headerText()));
    QVERIFY(!attachedWindow.tile(0)->isStale());

    // The station stops without withdrawing its table (killed): every tile
    // greys, and why is said in letters as large as a tile's state.
    const QString table = w.rig.folder.filePath(QStringLiteral("station.txt"));
    QFile file(table);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray text = file.readAll();
    file.close();
    PublishedTable published;
    QVERIFY(published.fromJson(text));
    published.pid = 999999; // no such process
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(published.toJson());
    file.close();
    QTRY_VERIFY(attachedWindow.tile(0)->isStale());
    QVERIFY(attachedWindow.tile(1)->isStale());
    QCOMPARE(attachedWindow.tile(0)->palette().color(QPalette::Window), QColor(0xc8, 0xc8, 0xc8));
    QCOMPARE(attachedWindow.tile(0)->stateShown(), w.tile(0)->stateShown()); // as it was last seen
    QVERIFY2(attachedWindow.headerText().contains(QLatin1String("is gone; last seen at")), qPrintable(attachedWindow.headerText()));
    auto *notice = attachedWindow.findChild<QLabel *>(QStringLiteral("notice"));
    QVERIFY(notice && QFontInfo(notice->font()).pixelSize() >= attachedWindow.tile(0)->statePixelSize());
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
    RIG_VERIFY(w.rig, first.updates() == 1 && second.updates() == 1 && w.rig.flasher.running() == 0);
    // The disk does not answer for as long as the station allows it.
    w.rig.system.clock.advanceTo(w.rig.system.now + Flasher::overdueMs);
    QVERIFY(!onBoardsThread);
    RIG_COMPARE(w.rig, w.tile(0)->stateShown(), QStringLiteral("PASS"));
    RIG_COMPARE(w.rig, w.tile(1)->stateShown(), QStringLiteral("PASS"));
    RIG_VERIFY(w.rig, w.window.headerText().contains(QLatin1String("Records cannot be written")));
    w.picture(QStringLiteral("station-records-wait"));
    diskBack.release(2);
    QVERIFY(w.rig.flasher.finishRecords(10000));
    RIG_VERIFY(w.rig, !w.window.headerText().contains(QLatin1String("Records cannot be written")));
    QCOMPARE(w.rig.recorded().size(), 2);
}

// Engineering plugs a board into each slot in turn: each port that appears
// becomes the next slot at its stable place (its by-path link where it has
// one), a port already a slot is not taken twice, the engineer's own adapter
// is none, and the file saved is the one naviro2flash --watch --config reads,
// locked to the image's SHA-256.
void TestStationWindow::setUpByPlugging()
{
#ifdef Q_OS_WIN
    QSKIP("a slot's place on Windows is its COM name: no by-path links to follow");
#endif
    QTemporaryDir folder;
    QDir root(folder.path());
    QVERIFY(root.mkpath(QStringLiteral("nodes")) && root.mkpath(QStringLiteral("by-path")));
    const auto node = [&](const QString &name) {
        QFile file(root.filePath(QStringLiteral("nodes/") + name));
        file.open(QIODevice::WriteOnly);
        return file.fileName();
    };
    const QString usb0 = node(QStringLiteral("ttyUSB0")), usb1 = node(QStringLiteral("ttyUSB1")),
                  acm0 = node(QStringLiteral("ttyACM0")), own = node(QStringLiteral("ttyUSB9"));
    const QString place1 = root.filePath(QStringLiteral("by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0"));
    const QString place2 = root.filePath(QStringLiteral("by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0"));
    QVERIFY(QFile::link(QStringLiteral("../nodes/ttyUSB0"), place1));
    QVERIFY(QFile::link(QStringLiteral("../nodes/ttyUSB1"), place2));
    const QString imagePath = root.filePath(QStringLiteral("A00.01.41.velk"));
    QFile imageFile(imagePath);
    QVERIFY(imageFile.open(QIODevice::WriteOnly));
    imageFile.write(testImage(3000));
    imageFile.close();

    FakeSystem system;
    system.make(own, nullptr);
    const QString path = root.filePath(QStringLiteral("station.conf"));
    SetupWindow setup(path, system, root.filePath(QStringLiteral("by-path")));
    QString error;
    QVERIFY2(setup.load(&error), qPrintable(error));
    QVERIFY(!setup.findChild<QPushButton *>(QStringLiteral("save"))->isEnabled());
    setup.look();
    QVERIFY(setup.setup().slotSettings.isEmpty());

    system.make(usb0, nullptr);
    setup.look();
    QVERIFY2(setup.status().contains(QLatin1String("slot B")), qPrintable(setup.status()));
    system.nodes.remove(usb0); // out, and the next board into the next slot
    system.make(usb1, nullptr);
    setup.look();
    system.make(usb0, nullptr); // slot A's socket again: no new slot
    setup.look();
    system.make(acm0, nullptr); // no by-path link: its node
    setup.look();
    setup.resize(700, 460);
    picture(setup, QStringLiteral("station-setup"));
    const QList<SlotSetting> made = setup.setup().slotSettings;
    QCOMPARE(made.size(), 3);
    QCOMPARE(made.at(0).name, QStringLiteral("A"));
    QCOMPARE(made.at(0).path, place1);
    QCOMPARE(made.at(1).path, place2);
    QCOMPARE(made.at(2).path, acm0);

    setup.findChild<QLineEdit *>(QStringLiteral("station"))->setText(QStringLiteral("line 3"));
    setup.findChild<QLineEdit *>(QStringLiteral("image"))->setText(imagePath);
    setup.findChild<QLineEdit *>(QStringLiteral("sha256"))->setText(QString(64, QLatin1Char('0')));
    QVERIFY(!setup.save(&error)); // not the image's SHA-256
    QVERIFY2(error.contains(QLatin1String("not the one given")), qPrintable(error));
    setup.findChild<QLineEdit *>(QStringLiteral("sha256"))->clear();
    QTest::mouseClick(setup.findChild<QPushButton *>(QStringLiteral("save")), Qt::LeftButton);
    QVERIFY2(setup.status().startsWith(QLatin1String("Saved")), qPrintable(setup.status()));

    StationSetup saved;
    QVERIFY2(StationSetup::read(path, &saved, &error), qPrintable(error));
    QCOMPARE(saved.station, QStringLiteral("line 3"));
    QCOMPARE(saved.slotSettings.size(), 3);
    QCOMPARE(saved.slotSettings.at(1).path, place2);
    QCOMPARE(saved.approvedSha256,
             QStringList {QString::fromLatin1(QCryptographicHash::hash(testImage(3000), QCryptographicHash::Sha256).toHex())});
}

// Engineering sets four slots up by plugging boards (simulated boot loaders
// behind the port list the station reads): a board put into a socket that
// is a slot already is refused in words, a board pulled during the set-up
// leaves its slot and shows as gone, and the file saved is a station that
// then flashes a board in each of the four sockets.
void TestStationWindow::setUpWithBoardsThenFlash()
{
#ifdef Q_OS_WIN
    QSKIP("a slot's place on Windows is its location path: no by-path links to follow");
#endif
    QTemporaryDir folder;
    QDir root(folder.path());
    QVERIFY(root.mkpath(QStringLiteral("nodes")) && root.mkpath(QStringLiteral("by-path")));
    QStringList nodes, places;
    for (int i = 0; i < 5; ++i) {
        QFile file(root.filePath(QStringLiteral("nodes/ttyUSB%1").arg(i)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        nodes.append(file.fileName());
        places.append(root.filePath(QStringLiteral("by-path/pci-0000:00:14.0-usb-0:1.%1:1.0-port0").arg(i + 1)));
        QVERIFY(QFile::link(QStringLiteral("../nodes/ttyUSB%1").arg(i), places.last()));
    }
    FakeSystem system;
    Board boards[5];
    // The system's by-path links, as the fake follows them.
    for (int i = 0; i < 5; ++i)
        system.links.insert(places.at(i), nodes.at(i));
    const QString path = root.filePath(QStringLiteral("station.conf"));
    SetupWindow setup(path, system, root.filePath(QStringLiteral("by-path")));
    const auto *table = setup.findChild<QTableWidget *>(QStringLiteral("slots"));
    QVERIFY(table);

    system.make(nodes.at(0), &boards[0]);
    setup.look();
    system.make(nodes.at(1), &boards[1]);
    setup.look();
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(1, 1)->text(), nodes.at(1));

    // Pulled: slot B stays, its board shown as gone.
    system.nodes.remove(nodes.at(1));
    setup.look();
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(1, 1)->text(), QStringLiteral("no board"));
    QVERIFY2(setup.status().contains(QLatin1String("slot C")), qPrintable(setup.status()));

    // Into slot A's socket again: refused, said, nothing added.
    system.nodes.remove(nodes.at(0));
    setup.look();
    system.make(nodes.at(0), &boards[0]);
    setup.look();
    QCOMPARE(table->rowCount(), 2);
    QVERIFY2(setup.status().contains(QLatin1String("slot A, which is set up already")) && setup.status().contains(QLatin1String("slot C")),
             qPrintable(setup.status()));

    system.make(nodes.at(2), &boards[2]);
    setup.look();
    system.make(nodes.at(3), &boards[3]);
    setup.look();
    QVERIFY2(setup.status().contains(QLatin1String("slot E")), qPrintable(setup.status()));
    QString error;
    QVERIFY2(setup.save(&error), qPrintable(error));

    StationSetup saved;
    QVERIFY2(StationSetup::read(path, &saved, &error), qPrintable(error));
    QCOMPARE(saved.slotSettings.size(), 4);
    StationRig rig(saved.slotSettings);
    QVERIFY(rig.start());
    Board fresh[4];
    for (int i = 0; i < 4; ++i)
        rig.system.plug(&fresh[i], nodes.at(i), saved.slotSettings.at(i).path);
    rig.station->look();
    RIG_VERIFY(rig, rig.recorded().size() == 4 && rig.idle());
    QStringList flashed;
    for (const QJsonObject &record : rig.recorded()) {
        QCOMPARE(record.value(QLatin1String("result")).toString(), QStringLiteral("updated"));
        flashed.append(record.value(QLatin1String("slot")).toString());
    }
    flashed.sort();
    QCOMPARE(flashed, (QStringList {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D")}));
    for (const Board &board : fresh)
        QCOMPARE(board.updates(), 1);
}

// On Windows a slot is the USB socket's location path, which stays when
// another board in that socket comes up as another COM port (an adapter
// with its own serial number gets a COM number of its own); the COM name is
// shown beside it. A port whose place Windows does not tell (Wine's) is a
// slot by its COM name. The station then flashes whatever COM port is at
// the slot's place.
void TestStationWindow::setUpByUsbLocation()
{
    QTemporaryDir folder;
    const QString socket1 = QStringLiteral("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)");
    const QString socket2 = QStringLiteral("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(2)");
    FakeSystem system;
    system.make(QStringLiteral("COM1"), nullptr); // the engineer's own adapter
    system.places.insert(QStringLiteral("COM1"), QStringLiteral("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)"));
    SetupWindow setup(QDir(folder.path()).filePath(QStringLiteral("station.conf")), system, folder.path());
    setup.look();
    QVERIFY(setup.setup().slotSettings.isEmpty());

    system.make(QStringLiteral("COM3"), nullptr);
    system.places.insert(QStringLiteral("COM3"), socket1);
    setup.look();
    system.nodes.remove(QStringLiteral("COM3"));
    system.make(QStringLiteral("COM4"), nullptr); // the next board, in the next socket
    system.places.insert(QStringLiteral("COM4"), socket2);
    setup.look();
    system.make(QStringLiteral("COM7"), nullptr); // another board in the first socket
    system.places.insert(QStringLiteral("COM7"), socket1);
    setup.look();
    system.make(QStringLiteral("COM9"), nullptr); // no place told
    setup.look();
    const QList<SlotSetting> made = setup.setup().slotSettings;
    QCOMPARE(made.size(), 3);
    QCOMPARE(made.at(0).path, socket1);
    QCOMPARE(made.at(1).path, socket2);
#ifdef Q_OS_WIN
    QCOMPARE(made.at(2).path, QStringLiteral("COM9"));
#else
    QCOMPARE(made.at(2).path, FakeSystem::listed(QStringLiteral("COM9"))); // as the system lists it
#endif
    const auto *table = setup.findChild<QTableWidget *>();
    QVERIFY(table);
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("\\\\.\\COM7")); // what is in the socket now

    StationRig rig(QList<SlotSetting> {{QStringLiteral("A"), socket1}});
    QVERIFY(rig.start());
    Board board;
    rig.system.plug(&board, QStringLiteral("COM12"));
    rig.system.places.insert(QStringLiteral("COM12"), socket1);
    rig.station->look();
    RIG_VERIFY(rig, board.updates() == 1 && rig.idle());
    const QList<QJsonObject> records = rig.recorded();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().value(QLatin1String("result")).toString(), QStringLiteral("updated"));
    QCOMPARE(records.first().value(QLatin1String("slot")).toString(), QStringLiteral("A"));
}

// A station file changed with --setup keeps what the window does not show:
// the restart window, the image's label (while the image stays), who runs
// the line and what it makes.
void TestStationWindow::setUpKeepsWhatItDoesNotShow()
{
    QTemporaryDir folder;
    const QDir root(folder.path());
    const QString imagePath = root.filePath(QStringLiteral("fw.velk"));
    QFile imageFile(imagePath);
    QVERIFY(imageFile.open(QIODevice::WriteOnly));
    imageFile.write(testImage(3000));
    imageFile.close();
    const QString path = root.filePath(QStringLiteral("station.conf"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("station = line 3\nimage = " + imagePath.toUtf8() + "\nimage-label = A00.01.41 hot-fix\n"
               "restart-window = 12\noperator = Anna K\nlot = L-2026-51\nwork-order = WO 4711\n"
               "check-in = /opt/mes/in --line 3\ncheck-out = /opt/mes/out\nhook-timeout = 20\n"
               "slot = A=/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0\n");
    file.close();
    FakeSystem system;
    SetupWindow setup(path, system, root.path());
    QString error;
    QVERIFY2(setup.load(&error), qPrintable(error));
    QVERIFY2(setup.save(&error), qPrintable(error));
    StationSetup saved;
    QVERIFY2(StationSetup::read(path, &saved, &error), qPrintable(error));
    QCOMPARE(saved.restartWindow, QStringLiteral("12"));
    QCOMPARE(saved.imageLabel, QStringLiteral("A00.01.41 hot-fix"));
    QCOMPARE(saved.operatorName, QStringLiteral("Anna K"));
    QCOMPARE(saved.lot, QStringLiteral("L-2026-51"));
    QCOMPARE(saved.workOrder, QStringLiteral("WO 4711"));
    QCOMPARE(saved.checkIn, QStringLiteral("/opt/mes/in --line 3"));
    QCOMPARE(saved.checkOut, QStringLiteral("/opt/mes/out"));
    QCOMPARE(saved.hookTimeout, QStringLiteral("20"));
    QCOMPARE(saved.slotSettings.size(), 1);

    // Another image: the label was the old one's.
    setup.findChild<QLineEdit *>(QStringLiteral("image"))->clear();
    QVERIFY2(setup.save(&error), qPrintable(error));
    QVERIFY2(StationSetup::read(path, &saved, &error), qPrintable(error));
    QVERIFY(saved.image.isEmpty() && saved.imageLabel.isEmpty());
    QCOMPARE(saved.restartWindow, QStringLiteral("12"));
}

void TestStationWindow::inTheUpdateWindowsLanguages_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("waiting");
    QTest::addColumn<QString>("stop");
    QTest::newRow("en") << "en_US" << "waiting" << "&Stop";
    QTest::newRow("de") << "de_DE" << "wartet" << "&Stopp";
    QTest::newRow("fr") << "fr_FR" << "en attente" << "&Arrêter";
    QTest::newRow("es") << "es_ES" << "esperando" << "&Detener";
    QTest::newRow("ja") << "ja_JP" << "待機中" << "停止(&S)";
    QTest::newRow("zh_CN") << "zh_CN" << "等待中" << "停止(&S)";
}

// The station's window speaks the update window's languages, from the
// system's UI language; English where none is compiled in.
void TestStationWindow::inTheUpdateWindowsLanguages()
{
    QFETCH(QString, language);
    QFETCH(QString, waiting);
    QFETCH(QString, stop);
    const auto english = qScopeGuard([] { installWindowTranslation(QLocale(QStringLiteral("en_US")), QStringLiteral("naviro2station")); });
    QVERIFY(installWindowTranslation(QLocale(language), QStringLiteral("naviro2station")));
    WindowRig w({QStringLiteral("A"), QStringLiteral("B")});
    QVERIFY(w.start());
    RIG_COMPARE(w.rig, w.tile(0)->stateShown(), waiting);
    QCOMPARE(w.button(0, "stop")->text(), stop);
    // Pictures where this machine has the fonts to draw them.
    if (!language.startsWith(QLatin1String("ja")) && !language.startsWith(QLatin1String("zh")))
        w.picture(QStringLiteral("station-") + language.left(2));
}

// A barcode scanner types into the scan field and ends with Enter: the label
// goes to the board that waits for it, or to the slot chosen beside the
// field; each tile shows its board's label.
// A line operator's keys, and a scanner's, at every place the focus can
// be: none drains the station or stops or retries a board. The focus starts
// in the scan field, where a scanned label lands. Closing asks, and Enter,
// Space or Escape there keeps the station running.
void TestStationWindow::nothingDestructiveByDefault()
{
    WindowRig w({QStringLiteral("A"), QStringLiteral("B")});
    QVERIFY(w.start());
    Board board;
    w.rig.system.plug(&board, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    w.rig.station->look();
    RIG_VERIFY(w.rig, w.rig.idle() && w.rig.recorded().size() == 1);
    RIG_VERIFY(w.rig, w.button(0, "retry")->isEnabled());
    QApplication::setActiveWindow(&w.window);
    auto *scan = w.window.findChild<QLineEdit *>(QStringLiteral("scan"));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(scan));

    QSignalSpy drained(&w.window, &StationWindow::drainRequested);
    QSignalSpy stopped(&w.window, &StationWindow::stopRequested);
    QSignalSpy retried(&w.window, &StationWindow::retryRequested);
    QSignalSpy scanned(&w.window, &StationWindow::scanEntered);
    // A scanner in keyboard mode: a label with a space in it, then Enter.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("SN 1000"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(scanned.count(), 1);
    QCOMPARE(scanned.first().at(0).toString(), QStringLiteral("SN 1000"));
    // Space and Enter wherever Tab leads.
    QSet<QWidget *> visited;
    for (int step = 0; step < 40; ++step) {
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus);
        visited.insert(focus);
        if (!qobject_cast<QPushButton *>(focus) || focus->objectName() != QLatin1String("log")) {
            QTest::keyClick(focus, Qt::Key_Space);
            QTest::keyClick(focus, Qt::Key_Return);
        }
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    QVERIFY(visited.size() > 1);
    QCOMPARE(drained.count(), 0);
    QCOMPARE(stopped.count(), 0);
    QCOMPARE(retried.count(), 0);

    // A click drains; while the station drains the same button takes it back.
    auto *drain = w.window.findChild<QPushButton *>(QStringLiteral("drain"));
    QVERIFY(drain);
    QTest::mouseClick(drain, Qt::LeftButton);
    QCOMPARE(drained.count(), 1);
    RIG_VERIFY(w.rig, drain->text() == QStringLiteral("R&esume"));
    QSignalSpy resumed(&w.window, &StationWindow::resumeRequested);
    QTest::mouseClick(drain, Qt::LeftButton);
    QCOMPARE(resumed.count(), 1);

    // The close question: each key keeps the station running.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space, Qt::Key_Escape}) {
        QTimer::singleShot(0, &w.window, [key] {
            QWidget *box = QApplication::activeModalWidget();
            if (box)
                QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, key);
        });
        QVERIFY2(!w.window.confirmClose(3), QByteArray::number(int(key), 16).constData());
    }
    // Only the button that says what it does stops them, in English's
    // own plural forms.
    QVERIFY(installWindowTranslation(QLocale(QStringLiteral("en_US")), QStringLiteral("naviro2station")));
    QString said;
    QTimer::singleShot(0, &w.window, [&said] {
        QWidget *box = QApplication::activeModalWidget();
        auto *stopAll = box ? box->findChild<QPushButton *>(QStringLiteral("stopAndClose")) : nullptr;
        if (!stopAll)
            return;
        said = stopAll->text();
        stopAll->click();
    });
    QVERIFY(w.window.confirmClose(3));
    QCOMPARE(said, QStringLiteral("Stop 3 updates and close"));
    QCOMPARE(StationWindow::tr("Stop %n update(s) and close", nullptr, 1), QStringLiteral("Stop 1 update and close"));
    QVERIFY(w.window.confirmClose(0)); // nothing under way: nothing to ask
}

// The stations of a line as their broker has them: a block of tiles each,
// in the order of their topics; one whose will says it died, or that stops
// speaking, is greyed with the time it was last heard.
void TestStationWindow::aSupervisorsView()
{
    BrokerSettings settings;
    QString pattern, error;
    QVERIFY2(BrokerSettings::parseWatch(QStringLiteral("mqtt://127.0.0.1:1/plant/+"), QString(), QString(), &settings, &pattern, &error),
             qPrintable(error));
    QCOMPARE(pattern, QStringLiteral("plant/+"));
    BrokerLink link(settings); // never started: the test says what the broker would
    SupervisorWindow window(link, pattern);
    const auto stateOf = [](const QString &station, int slotCount, bool online) {
        PublishedTable table;
        table.pid = 4711;
        table.head = QStringList {station};
        table.summary.station = station;
        for (int i = 0; i < slotCount; ++i) {
            SlotView view;
            view.slot = SetupWindow::slotName(i);
            table.summary.views.append(view);
            table.slotRows.append(view.slot);
            table.urgency.append(0);
        }
        QJsonObject state = QJsonDocument::fromJson(table.toJson()).object();
        state.insert(QStringLiteral("online"), online);
        return QJsonDocument(state).toJson(QJsonDocument::Compact);
    };
    window.heard(QStringLiteral("plant/line4/state"), stateOf(QStringLiteral("line 4"), 2, true));
    window.heard(QStringLiteral("plant/line3/state"), stateOf(QStringLiteral("line 3"), 4, true));
    window.heard(QStringLiteral("plant/line3/event"), "{}"); // no state: no block
    QCOMPARE(window.blockCount(), 2);
    QCOMPARE(window.block(QStringLiteral("plant/line3"))->tileCount(), 4);
    QCOMPARE(window.block(QStringLiteral("plant/line4"))->tileCount(), 2);
    QVERIFY(!window.block(QStringLiteral("plant/line3"))->tile(0)->isStale());

    window.heard(QStringLiteral("plant/line3/state"), R"({"online": false, "ended": "unexpectedly", "version": 1})");
    QVERIFY(window.block(QStringLiteral("plant/line3"))->tile(0)->isStale());
    QCOMPARE(window.block(QStringLiteral("plant/line3"))->tileCount(), 4); // as it was last seen
    QVERIFY(!window.block(QStringLiteral("plant/line4"))->tile(0)->isStale());
    window.resize(1100, 820);
    picture(window, QStringLiteral("station-supervisor"));
    window.lookForSilence(QDateTime::currentDateTimeUtc().addMSecs(PublishedTable::silentAfterMs + 1000));
    QVERIFY(window.block(QStringLiteral("plant/line4"))->tile(0)->isStale());
    // Heard again: live again.
    window.heard(QStringLiteral("plant/line4/state"), stateOf(QStringLiteral("line 4"), 2, true));
    QVERIFY(!window.block(QStringLiteral("plant/line4"))->tile(0)->isStale());
    QVERIFY(BrokerSettings::parseWatch(QStringLiteral("mqtt://127.0.0.1:1/plant/#"), QString(), QString(), &settings, &pattern, &error));
    QCOMPARE(pattern, QStringLiteral("plant/#"));
    QVERIFY(!BrokerSettings::parseWatch(QStringLiteral("mqtt://127.0.0.1:1/plant/a#"), QString(), QString(), &settings, &pattern, &error));
    QVERIFY(!BrokerSettings::parseWatch(QStringLiteral("mqtt://127.0.0.1:1"), QString(), QString(), &settings, &pattern, &error));
}

// With commands, a supervisor's Stop, Retry and Drain go to the station's
// command topic, each with an id; the station's answer is shown where the
// block's notice is, and a command nobody answers (the broker dropped it)
// is said to have had none.
void TestStationWindow::aSupervisorCommands()
{
    BrokerSettings settings;
    QString pattern, error;
    QVERIFY(BrokerSettings::parseWatch(QStringLiteral("mqtt://127.0.0.1:1/plant/+"), QString(), QString(), &settings, &pattern, &error));
    BrokerLink link(settings);
    SupervisorWindow window(link, pattern, true);
    QSignalSpy sent(&window, &SupervisorWindow::commandSent);
    PublishedTable table;
    table.pid = 4711;
    table.head = QStringList {QStringLiteral("line 3")};
    for (const char *name : {"A", "B"}) {
        SlotView view;
        view.slot = QLatin1String(name);
        view.state = SlotState::State::Flashing;
        view.phase = SlotView::Phase::Flashing;
        table.summary.views.append(view);
        table.slotRows.append(view.slot);
        table.urgency.append(2);
    }
    QJsonObject state = QJsonDocument::fromJson(table.toJson()).object();
    state.insert(QStringLiteral("online"), true);
    window.heard(QStringLiteral("plant/line3/state"), QJsonDocument(state).toJson());
    StationWindow *block = window.block(QStringLiteral("plant/line3"));
    QVERIFY(block);
    QVERIFY(!block->findChild<QLineEdit *>(QStringLiteral("scan"))->isVisibleTo(block)); // nothing is scanned here

    QPushButton *stop = block->tile(1)->findChild<QPushButton *>(QStringLiteral("stop"));
    QVERIFY(stop && stop->isEnabled());
    stop->click();
    QCOMPARE(sent.count(), 1);
    QCOMPARE(sent.first().at(0).toString(), QStringLiteral("plant/line3/command"));
    const QJsonObject order = QJsonDocument::fromJson(sent.first().at(1).toByteArray()).object();
    QCOMPARE(order.value(QLatin1String("command")).toString(), QStringLiteral("stop"));
    QCOMPARE(order.value(QLatin1String("slot")).toString(), QStringLiteral("B"));
    const QString id = order.value(QLatin1String("id")).toString();
    QVERIFY(!id.isEmpty());
    window.heard(QStringLiteral("plant/line3/reply"),
                 QJsonDocument(QJsonObject {{QStringLiteral("id"), id}, {QStringLiteral("accepted"), false},
                                            {QStringLiteral("reason"), QStringLiteral("slot B has no update under way")}})
                         .toJson());
    QVERIFY2(block->headerText().contains(QLatin1String("stop B refused: slot B has no update under way")), qPrintable(block->headerText()));

    block->findChild<QPushButton *>(QStringLiteral("drain"))->click();
    QCOMPARE(sent.count(), 2);
    QCOMPARE(QJsonDocument::fromJson(sent.last().at(1).toByteArray()).object().value(QLatin1String("command")).toString(),
             QStringLiteral("drain"));
    window.lookForSilence(QDateTime::currentDateTimeUtc().addMSecs(PublishedTable::silentAfterMs + 1000));
    window.heard(QStringLiteral("plant/line3/state"), QJsonDocument(state).toJson()); // it speaks; the command had no answer
    QVERIFY2(block->headerText().contains(QLatin1String("drain: no answer from the station")), qPrintable(block->headerText()));
}

// Forty-eight slots on a 1366 x 768 screen: the window can be made that
// small, the tiles scroll, and the header with its counts and Drain stays
// in sight.
void TestStationWindow::fitsASmallScreen()
{
    StationWindow window(true);
    StationSummary summary;
    for (int i = 0; i < 48; ++i) {
        SlotView view;
        view.slot = QStringLiteral("S%1").arg(i + 1);
        summary.views.append(view);
    }
    window.present(summary);
    window.resize(1366, 768);
    window.show();
    QVERIFY2(window.minimumSizeHint().width() <= 1366 && window.minimumSizeHint().height() <= 768,
             qPrintable(QStringLiteral("%1 x %2").arg(window.minimumSizeHint().width()).arg(window.minimumSizeHint().height())));
    QCOMPARE(window.size(), QSize(1366, 768));
    for (const char *name : {"counts", "drain", "scan"}) {
        auto *widget = window.findChild<QWidget *>(QLatin1String(name));
        QVERIFY(widget);
        const QRect where(widget->mapTo(&window, QPoint(0, 0)), widget->size());
        QVERIFY2(window.rect().contains(where), name);
    }
    QVERIFY(window.findChild<QScrollArea *>(QStringLiteral("tiles")));
}

// A line in mid-shift, as engineering sets it up: boards flashing, passed,
// failed with what to do, empty slots, one checking in.
static StationSummary midShift(int slotCount)
{
    StationSummary summary;
    summary.station = QStringLiteral("line 3");
    summary.imageLabel = QStringLiteral("A00.01.41");
    summary.imageSha256 = QStringLiteral("5d41402abc4b2a76b9719d911017c592");
    summary.imageSize = 250000;
    summary.passed = 147;
    summary.failed = 3;
    summary.runningMs = 3600000;
    for (int i = 0; i < slotCount; ++i) {
        SlotView view;
        view.slot = SetupWindow::slotName(i);
        view.serialNumber = QStringLiteral("NV2-%1").arg(40710 + i);
        view.node = QStringLiteral("/dev/ttyUSB%1").arg(i);
        switch (i % 6) {
        case 0:
        case 3:
            view.state = SlotState::State::Flashing;
            view.phase = SlotView::Phase::Flashing;
            view.percent = 10 + (i * 7) % 80;
            view.rateKBps = 41.3;
            break;
        case 1:
            view.state = SlotState::State::Done;
            view.phase = SlotView::Phase::Passed;
            view.passedAt = QStringLiteral("14:02:%1").arg(10 + i % 50);
            break;
        case 2:
            view.phase = SlotView::Phase::Waiting;
            view.serialNumber.clear();
            view.node.clear();
            break;
        case 4:
            view.state = SlotState::State::Done;
            view.phase = SlotView::Phase::Failed;
            view.failedAt = QStringLiteral("14:01:55");
            view.cause = QStringLiteral("the boot loader refused the chunk 41 (status 1)");
            view.remedy = SlotView::Remedy::ReseatAndRetry;
            break;
        case 5:
            view.state = SlotState::State::Flashing;
            view.phase = SlotView::Phase::CheckingIn;
            break;
        }
        summary.views.append(view);
    }
    return summary;
}

void TestStationWindow::aLineOnOneScreen_data()
{
    QTest::addColumn<int>("slotCount");
    QTest::addColumn<QString>("language");
    // Read from two metres: the least the slot's name, its state and what
    // to do may be, in pixels of the window.
    QTest::addColumn<int>("namePx");
    QTest::addColumn<int>("statePx");
    QTest::addColumn<int>("detailPx");
    QTest::newRow("8") << 8 << "en_US" << 20 << 28 << 12;
    QTest::newRow("16") << 16 << "en_US" << 20 << 28 << 12;
    QTest::newRow("48") << 48 << "en_US" << 12 << 16 << 12;
    QTest::newRow("16 de") << 16 << "de_DE" << 20 << 28 << 12;
    QTest::newRow("48 de") << 48 << "de_DE" << 12 << 16 << 12;
}

// On a 1366 x 768 screen (at 100 %, and at 200 % where the test runs with
// QT_SCALE_FACTOR=2) every tile of a line is on screen whole, its name and
// state unclipped and large enough to read from two metres, the counts and
// Drain in sight; the pictures in docs/ are these.
void TestStationWindow::aLineOnOneScreen()
{
    QFETCH(int, slotCount);
    QFETCH(QString, language);
    QFETCH(int, namePx);
    QFETCH(int, statePx);
    QFETCH(int, detailPx);
    const auto english = qScopeGuard([] { installWindowTranslation(QLocale(QStringLiteral("en_US")), QStringLiteral("naviro2station")); });
    QVERIFY(installWindowTranslation(QLocale(language), QStringLiteral("naviro2station")));
    StationWindow window(true);
    window.present(midShift(slotCount));
    window.resize(1366, 768);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.size(), QSize(1366, 768));
    // Saved first: a picture of a window that does not fit shows why.
    const qreal scale = window.devicePixelRatioF();
    picture(window, QStringLiteral("station-%1-slots%2%3")
                            .arg(slotCount)
                            .arg(language.startsWith(QLatin1String("en")) ? QString() : QLatin1Char('-') + language.left(2))
                            .arg(scale > 1.5 ? QStringLiteral("-200") : QString()));
    const auto *area = window.findChild<QScrollArea *>(QStringLiteral("tiles"));
    QVERIFY(area);
    const QRect seen(area->viewport()->mapTo(&window, QPoint(0, 0)), area->viewport()->size());
    for (int i = 0; i < slotCount; ++i) {
        SlotTile *tile = window.tile(i);
        const QRect where(tile->mapTo(&window, QPoint(0, 0)), tile->size());
        QVERIFY2(seen.contains(where), qPrintable(QStringLiteral("tile %1 at %2,%3 %4x%5 outside %6x%7")
                                                      .arg(i).arg(where.x()).arg(where.y()).arg(where.width())
                                                      .arg(where.height()).arg(seen.width()).arg(seen.height())));
        const QPair<const char *, int> least[] = {{"name", namePx}, {"state", statePx}, {"detail", detailPx}};
        for (const auto &part : least) {
            auto *label = tile->findChild<QLabel *>(QLatin1String(part.first));
            QVERIFY(label);
            QVERIFY2(QFontInfo(label->font()).pixelSize() >= part.second,
                     qPrintable(QStringLiteral("%1 %2 px").arg(QLatin1String(part.first)).arg(QFontInfo(label->font()).pixelSize())));
            if (qstrcmp(part.first, "detail") == 0)
                continue; // what to do wraps
            QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->width(),
                     qPrintable(QStringLiteral("tile %1: \"%2\" cut to %3 px").arg(i).arg(label->text()).arg(label->width())));
        }
    }
    for (const char *name : {"counts", "drain", "scan"}) {
        auto *widget = window.findChild<QWidget *>(QLatin1String(name));
        QVERIFY(widget);
        const QRect where(widget->mapTo(&window, QPoint(0, 0)), widget->size());
        QVERIFY2(window.rect().contains(where), name);
    }
}

// The yield and the pace from the first board on, not after a minute.
void TestStationWindow::countersFromTheFirstBoard_data()
{
    QTest::addColumn<int>("passed");
    QTest::addColumn<int>("failed");
    QTest::addColumn<qint64>("runningMs");
    QTest::addColumn<QString>("shown");
    QTest::newRow("none yet") << 0 << 0 << qint64(5000) << "PASS 0   FAIL 0   yield –   – boards/h";
    QTest::newRow("the first board, 20 s in") << 1 << 0 << qint64(20000) << "PASS 1   FAIL 0   yield 100 %   180 boards/h";
    QTest::newRow("a shift") << 147 << 3 << qint64(3600000) << "PASS 147   FAIL 3   yield 98 %   150 boards/h";
}

void TestStationWindow::countersFromTheFirstBoard()
{
    QFETCH(int, passed);
    QFETCH(int, failed);
    QFETCH(qint64, runningMs);
    QFETCH(QString, shown);
    StationWindow window(false);
    StationSummary summary;
    summary.passed = passed;
    summary.failed = failed;
    summary.runningMs = runningMs;
    window.present(summary);
    QVERIFY2(window.headerText().contains(shown), qPrintable(window.headerText()));
}

void TestStationWindow::scanField()
{
    WindowRig w({QStringLiteral("A"), QStringLiteral("B")});
    w.rig.station->setRequireScan(true);
    QVERIFY(w.start());
    auto *scan = w.window.findChild<QLineEdit *>(QStringLiteral("scan"));
    auto *scanFor = w.window.findChild<QComboBox *>(QStringLiteral("scanFor"));
    QVERIFY(scan && scanFor);
    Board waiting;
    w.rig.system.plug(&waiting, QStringLiteral("/dev/ttyUSB1"), StationRig::slotPath(QStringLiteral("B")));
    w.rig.station->look();
    RIG_COMPARE(w.rig, w.tile(1)->stateShown(), SlotTile::tr("scan the label"));
    QCOMPARE(waiting.bootLoaderHandshakes(), 0);

    QTest::keyClicks(scan, QStringLiteral("LBL-0009"));
    QTest::keyClick(scan, Qt::Key_Return);
    QVERIFY(scan->text().isEmpty());
    RIG_VERIFY(w.rig, w.rig.idle() && w.rig.recorded().size() == 1);
    QCOMPARE(w.rig.recorded().first().value(QLatin1String("scanned")).toString(), QStringLiteral("LBL-0009"));
    RIG_VERIFY(w.rig, w.tile(1)->boardShown().contains(QStringLiteral("LBL-0009")));

    // For slot A's next board, chosen beside the field.
    QCOMPARE(scanFor->count(), 3);
    scanFor->setCurrentIndex(1);
    QTest::keyClicks(scan, QStringLiteral("FOR-A"));
    QTest::keyClick(scan, Qt::Key_Enter);
    QCOMPARE(scanFor->currentIndex(), 0); // back to the next board for the next scan
    QVERIFY(w.rig.station->scansWaiting().isEmpty());
    Board next;
    w.rig.system.plug(&next, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    w.rig.station->look();
    RIG_VERIFY(w.rig, w.rig.idle() && w.rig.recorded().size() == 2);
    QCOMPARE(w.rig.recorded().last().value(QLatin1String("scanned")).toString(), QStringLiteral("FOR-A"));
    QCOMPARE(w.rig.recorded().last().value(QLatin1String("slot")).toString(), QStringLiteral("A"));
}

// At the start of a shift the operator enters the lot and the work order;
// the operator's name the set-up gives is locked. Every record from then
// on carries them.
void TestStationWindow::shiftFields()
{
    WindowRig w({QStringLiteral("A")});
    QVERIFY(w.start());
    RecordOrigin given = w.rig.flasher.recordOrigin();
    given.operatorName = QStringLiteral("Anna K");
    w.rig.flasher.setWho(given.operatorName, QString(), QString());
    w.window.setShift(given, true, false, false);
    auto *operatorField = w.window.findChild<QLineEdit *>(QStringLiteral("operator"));
    auto *lot = w.window.findChild<QLineEdit *>(QStringLiteral("lot"));
    auto *workOrder = w.window.findChild<QLineEdit *>(QStringLiteral("workOrder"));
    QVERIFY(operatorField && lot && workOrder);
    QCOMPARE(operatorField->text(), QStringLiteral("Anna K"));
    QVERIFY(operatorField->isReadOnly());
    QVERIFY(!lot->isReadOnly());

    typeAt(lot, QStringLiteral(" L-2026-52 "), 120, true);
    typeAt(workOrder, QStringLiteral("WO 4712"), 120, true);
    QCOMPARE(w.rig.flasher.recordOrigin().lot, QStringLiteral("L-2026-52"));
    QCOMPARE(w.rig.flasher.recordOrigin().workOrder, QStringLiteral("WO 4712"));
    Board board;
    w.rig.system.plug(&board, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    w.rig.station->look();
    RIG_VERIFY(w.rig, w.rig.idle() && w.rig.recorded().size() == 1);
    const QJsonObject record = w.rig.recorded().first();
    QCOMPARE(record.value(QLatin1String("operator")).toString(), QStringLiteral("Anna K"));
    QCOMPARE(record.value(QLatin1String("lot")).toString(), QStringLiteral("L-2026-52"));
    QCOMPARE(record.value(QLatin1String("work_order")).toString(), QStringLiteral("WO 4712"));
}

// A keyboard scanner's label typed while the focus is in a shift's field
// reaches the scan field's board; the field keeps what the operator typed.
void TestStationWindow::scannerTypingIntoAShiftField()
{
    WindowRig w({QStringLiteral("A"), QStringLiteral("B")});
    QVERIFY(w.start());
    auto *operatorField = w.window.findChild<QLineEdit *>(QStringLiteral("operator"));
    QVERIFY(operatorField);
    QSignalSpy scanned(&w.window, &StationWindow::scanEntered);
    QSignalSpy shift(&w.window, &StationWindow::shiftChanged);
    typeAt(operatorField, QStringLiteral("Anna"), 110, false);
    typeAt(operatorField, QStringLiteral("SN-1000"), 4, true);
    QCOMPARE(scanned.count(), 1);
    QCOMPARE(scanned.first().at(0).toString(), QStringLiteral("SN-1000"));
    QCOMPARE(operatorField->text(), QStringLiteral("Anna"));
    QCOMPARE(w.rig.station->scansWaiting(), QStringList {QStringLiteral("SN-1000")});
    // Shown where the operator looks: every empty tile the board may go to.
    w.window.present(w.rig.station->summary());
    QCOMPARE(w.tile(0)->detailShown(), QStringLiteral("put in the next board: it takes label SN-1000"));
    QCOMPARE(w.tile(1)->detailShown(), QStringLiteral("put in the next board: it takes label SN-1000"));
    // The operator's own Enter is the operator's.
    typeAt(operatorField, QStringLiteral(" K"), 110, true);
    QCOMPARE(scanned.count(), 1);
    QCOMPARE(operatorField->text(), QStringLiteral("Anna K"));
    QVERIFY(shift.count() >= 1);
    QCOMPARE(shift.last().at(0).toString(), QStringLiteral("Anna K"));
}

// A screen reader hears which slot each button acts on, and a flashing
// board's progress in steps of ten, not every redraw.
void TestStationWindow::forAScreenReader()
{
    WindowRig w({QStringLiteral("A"), QStringLiteral("C")});
    QVERIFY(w.start());
    const auto nameOf = [](QObject *object) {
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
        return face ? face->text(QAccessible::Name) : QString();
    };
    QCOMPARE(nameOf(w.button(1, "stop")), QStringLiteral("Stop slot C"));
    QCOMPARE(nameOf(w.button(1, "retry")), QStringLiteral("Retry slot C"));
    QCOMPARE(nameOf(w.button(1, "log")), QStringLiteral("Log of slot C"));

    // Every name a tile takes while its board flashes.
    QStringList spoken;
    connect(&w.rig.flasher, &Flasher::progress, &w.window, [&](FlashJob *, qint64, qint64) {
        w.window.present(w.rig.station->summary());
        const QString now = w.tile(0)->accessibleName();
        if (spoken.isEmpty() || spoken.last() != now)
            spoken.append(now);
    });
    Board board;
    w.rig.system.plug(&board, QStringLiteral("/dev/ttyUSB0"), StationRig::slotPath(QStringLiteral("A")));
    w.rig.station->look();
    RIG_VERIFY(w.rig, w.rig.idle() && board.updates() == 1);
    QVERIFY2(spoken.size() <= 12, qPrintable(spoken.join(QLatin1Char('\n'))));
    int progressNames = 0;
    for (const QString &name : qAsConst(spoken)) {
        QVERIFY2(!name.contains(QLatin1String("kB/s")), qPrintable(name));
        const QRegularExpressionMatch percent = QRegularExpression(QStringLiteral("flashing, (\\d+) %")).match(name);
        if (percent.hasMatch()) {
            ++progressNames;
            QVERIFY2(percent.captured(1).toInt() % 10 == 0, qPrintable(name));
        }
    }
    QVERIFY(progressNames > 0);
}

QTEST_MAIN(TestStationWindow)
#include "tst_stationwindow.moc"
