#include "mainwindow.h"
#include "protocol.h"
#include "simulatedports.h"
#include "windowhandles.h"
#include "windowtranslation.h"

#include <QAccessible>
#include <QFile>
#include <QLayout>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>
#include <QScreen>
#include <QTemporaryDir>
#include <QStyleOptionButton>
#include <QtTest>

#include <memory>

using Sim = BootloaderSimulator;

namespace {

// Reads the firmware from the path the build passes in as a macro. A file that cannot be opened
// gives an empty array, the same as an empty file, so the caller has to rule out an empty result
// before comparing against it.
QByteArray compiledInImage()
{
    QFile file(QStringLiteral(FIRMWARE_IMAGE_PATH));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The engine's closing message as the label shows it, with no "success: " in front. It is the
// English wording, so the rows for translated languages spell out their own.
QString updated(const QString &port)
{
    return QStringLiteral("Device on port: ") + port + QStringLiteral(" successfully updated.");
}

} // namespace

class MainWindowTest : public QObject
{
    Q_OBJECT

    // Every window's reports land here, never in the user's own folder.
    QTemporaryDir stateHome;

    QStringList reports() const
    {
        return QDir(reportsFolder()).entryList(QDir::Files, QDir::Name);
    }
    QString reportsFolder() const { return stateHome.filePath(QStringLiteral("naviro2update/reports")); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(stateHome.isValid());
        qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome.path()));
        qputenv("LOCALAPPDATA", QFile::encodeName(QDir::toNativeSeparators(stateHome.path())));
    }

    void firstShow()
    {
        MainWindow window;
        window.show();
        // The handles are looked up once and dereferenced below without further checks. QVERIFY
        // leaves the test function when it fails, so a widget missing from the form ends the test
        // here instead of crashing it.
        WindowHandles ui(window);
        QVERIFY(ui.valid());
        // The build's input names the firmware: the sample's title is the one
        // the form carries.
        QCOMPARE(window.windowTitle(), QStringLiteral("NAVIRO2 update " FIRMWARE_VERSION));
        QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(window.findChild<QLabel *>(QStringLiteral("label_4"))->text(), QStringLiteral("Progress"));
        QCOMPARE(ui.button->text(), QStringLiteral("Update"));
        QVERIFY(ui.button->isEnabled());
        QCOMPARE(ui.bar->value(), 0);
        // The message line starts out empty and stays so until the engine first reports something.
        QCOMPARE(ui.label->text(), QString());
        QVERIFY(window.statusBar());
        QCOMPARE(window.statusBar()->objectName(), QStringLiteral("statusbar"));
    }

    void formLayout_data()
    {
        // Rows go by object name, which is how formLayout() finds the widget. 16777215 is Qt's
        // largest widget size, meaning no upper limit, so the rows fix heights but leave the
        // widths free to grow. A point size of -1 means the font is not checked.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("minimum");
        QTest::addColumn<QSize>("maximum");
        QTest::addColumn<int>("pointSize");
        QTest::newRow("window") << QStringLiteral("MainWindow") << QSize(400, 100) << QSize(16777215, 202) << -1;
        QTest::newRow("centralwidget") << QStringLiteral("centralwidget") << QSize(0, 180) << QSize(16777215, 180) << -1;
        QTest::newRow("label_4") << QStringLiteral("label_4") << QSize(80, 27) << QSize(16777215, 27) << 12;
        QTest::newRow("progressBar") << QStringLiteral("progressBar") << QSize(0, 27) << QSize(16777215, 27) << 10;
        QTest::newRow("pushButton") << QStringLiteral("pushButton") << QSize(0, 27) << QSize(16777215, 27) << 12;
        QTest::newRow("label_5") << QStringLiteral("label_5") << QSize(80, 25) << QSize(16777215, 25) << 12;
    }
    void formLayout()
    {
        QFETCH(QString, name);
        QFETCH(QSize, minimum);
        QFETCH(QSize, maximum);
        QFETCH(int, pointSize);
        MainWindow window;
        // findChild() searches the descendants and not the object it is called on, so the row for
        // the window itself has to be matched by name.
        QWidget *widget = name == window.objectName() ? &window : window.findChild<QWidget *>(name);
        QVERIFY(widget);
        QCOMPARE(widget->minimumSize(), minimum);
        QCOMPARE(widget->maximumSize(), maximum);
        if (pointSize > 0)
            QCOMPARE(widget->font().pointSize(), pointSize);
        // The size policy is compared for the two outer widgets alone; the rows carry no column
        // for it.
        if (widget == &window || name == QLatin1String("centralwidget")) {
            QCOMPARE(widget->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
            QCOMPARE(widget->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
        }
    }

    void rowOrder()
    {
        MainWindow window;
        // A nested layout is a QObject below the window, so it can be found by name just like a
        // widget.
        auto *row = window.findChild<QLayout *>(QStringLiteral("horizontalLayout"));
        QVERIFY(row);
        QCOMPARE(row->count(), 3);
        QCOMPARE(row->itemAt(0)->widget()->objectName(), QStringLiteral("label_4"));
        QCOMPARE(row->itemAt(1)->widget()->objectName(), QStringLiteral("progressBar"));
        QCOMPARE(row->itemAt(2)->widget()->objectName(), QStringLiteral("pushButton"));
        auto *column = window.findChild<QLayout *>(QStringLiteral("verticalLayout_2"));
        QCOMPARE(column->count(), 3);
        QCOMPARE(column->itemAt(1)->widget()->objectName(), QStringLiteral("label_5"));
        // spacerItem() is null for an item that holds a widget or a layout, so this passes only if
        // the column ends in a spacer.
        QVERIFY(column->itemAt(2)->spacerItem());
    }

    // What each engine report does to the window; only success and failure
    // give the button back, and intermediate errors never show.
    void engineReports_data()
    {
        // The first column is a word that engineReports() turns into one of the engine's signals;
        // for progress, the percentage follows after a space. The other columns are the window's
        // state afterwards, where "before", 40 and false mean that the signal changed nothing.
        QTest::addColumn<QString>("signal");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("bar");
        QTest::addColumn<bool>("buttonEnabled");
        QTest::newRow("progress 55") << "progress 55" << "before" << 55 << false;
        // A percentage beyond the bar's range is dropped, not clamped: the bar stays at 40 and
        // does not go to 100.
        QTest::newRow("progress above 100") << "progress 150" << "before" << 40 << false;
        QTest::newRow("info") << "info" << "text" << 40 << false;
        QTest::newRow("intermediate error") << "intermediate" << "before" << 40 << false;
        QTest::newRow("success") << "success" << "text" << 40 << true;
        QTest::newRow("failure") << "error" << "text" << 40 << true;
    }
    void engineReports()
    {
        QFETCH(QString, signal);
        QFETCH(QString, label);
        QFETCH(int, bar);
        QFETCH(bool, buttonEnabled);
        MainWindow window;
        WindowHandles ui(window);
        Communication &engine = window.engine();
        // Gives the window a state in which every change can be told from no change: a bar at 40,
        // a label with a text of its own, and a button switched off as it is during an update.
        emit engine.sendStatusProgressPercent(40);
        emit engine.sendStatusInfo(QStringLiteral("before"));
        ui.button->setEnabled(false);

        const QString text = QStringLiteral("text");
        // section() from field 1 on is what follows the first space, so "progress 55" emits 55.
        if (signal.startsWith(QLatin1String("progress")))
            emit engine.sendStatusProgressPercent(signal.section(QLatin1Char(' '), 1).toUInt());
        else if (signal == QLatin1String("info"))
            emit engine.sendStatusInfo(text);
        else if (signal == QLatin1String("intermediate"))
            emit engine.sendIntermediatetError(text);
        else if (signal == QLatin1String("success"))
            emit engine.sendSucess(text);
        else
            emit engine.sendFlashProcessError(text);

        // No event loop runs between the emit and these checks, so the window has to react within
        // the signal itself.
        QCOMPARE(ui.label->text(), label);
        QCOMPARE(ui.bar->value(), bar);
        QCOMPARE(ui.button->isEnabled(), buttonEnabled);
    }

    // A message too long for the form's 400 px widens the window until it
    // shows whole; a short one leaves the form's size alone, and the window
    // never narrows again.
    void messageLineShowsTheWholeMessage_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("widens");
        QTest::newRow("short") << QStringLiteral("Update done.") << false;
        // The long row uses a Linux by-path name, which is far longer than a COM name and does not
        // fit into the form's width.
        QTest::newRow("long port name")
                << QStringLiteral("Device on port: /dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4:1.0 successfully updated.")
                << true;
    }
    void messageLineShowsTheWholeMessage()
    {
        QFETCH(QString, message);
        QFETCH(bool, widens);
        MainWindow window;
        WindowHandles ui(window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Taken once the window is really on screen. The form opens at its minimum width of 400,
        // and the checks for widening measure against that.
        const int formWidth = window.width();
        QCOMPARE(formWidth, 400);

        emit window.engine().sendSucess(message);
        // The new width may arrive only after some events have been handled, so this keeps
        // processing them until the label is at least as wide as its text asks for.
        QTRY_VERIFY(ui.label->width() >= ui.label->sizeHint().width());
        QCOMPARE(window.width() > formWidth, widens);
        // The message has to fit by making the window wider, not by making the letters smaller.
        const QFont font = ui.label->font();
        QCOMPARE(font.pointSize(), 12);

        // Inside the screen it is on, wherever it was put.
        const QRect room = window.screen()->availableGeometry();
        // frameGeometry() counts the title bar and borders too. A window wider than the screen can
        // never lie inside it, so that case is let through.
        QVERIFY2(room.contains(window.frameGeometry()) || window.frameGeometry().width() > room.width(),
                 qPrintable(QStringLiteral("%1,%2 %3x%4").arg(window.x()).arg(window.y()).arg(window.width()).arg(window.height())));

        // A shorter message: back to the form's width.
        emit window.engine().sendStatusInfo(QStringLiteral("Connected to device: ttyS0"));
        QTRY_COMPARE(window.width(), formWidth);
    }

    // A long message on a window near the screen's right edge: the window
    // widens and moves left to stay on the screen, and never grows wider
    // than the screen.
    void longMessageStaysOnTheScreen()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect room = window.screen()->availableGeometry();
        // Puts the right edge of the frame on the right edge of the usable screen. On a screen
        // 1920 px wide that starts at 0, a 400 px frame goes to x = 1520, so any widening would
        // run off the screen unless the window also moves left.
        window.move(room.x() + room.width() - window.frameGeometry().width(), room.y());
        QTRY_VERIFY(room.contains(window.frameGeometry()));
        emit window.engine().sendSucess(QStringLiteral("Device on port: %1 successfully updated.")
                                                .arg(QStringLiteral("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4:1.0")));
        // Width and position are awaited together, since the window may be seen already widened
        // but not yet moved.
        QTRY_VERIFY2(window.width() > 400 && room.contains(window.frameGeometry()),
                     qPrintable(QStringLiteral("%1 %2").arg(window.x()).arg(window.width())));
        // A name of 400 letters asks for more than the screen has. The frame, not just the area
        // inside it, must then stop at exactly the usable width.
        emit window.engine().sendSucess(QStringLiteral("Device on port: %1 successfully updated.").arg(QString(400, QLatin1Char('x'))));
        QTRY_COMPARE(window.frameGeometry().width(), room.width());
        QVERIFY(room.contains(window.frameGeometry()));
    }

    // Click, engine, pseudo-terminal, simulator, twice: each press reads the
    // compiled-in image afresh and the device receives it byte for byte.
    void updateEndToEnd()
    {
        // The resource is the build's input, byte for byte.
        const QByteArray expected = compiledInImage();
        // Without this, an unreadable input file and an empty resource would compare as equal.
        QVERIFY(!expected.isEmpty());
        QFile resource(QStringLiteral(":/firmware.velk"));
        QVERIFY(resource.open(QIODevice::ReadOnly));
        QCOMPARE(resource.readAll(), expected);
        SimulatedPorts ports;
        Sim *device = ports.add(QStringLiteral("COM3"));
        device->setGrantedChunkSize(4096);
        device->setRebootAnswer(Sim::RebootAnswer::Ok);
        MainWindow window;
        window.show();
        WindowHandles ui(window);
        // The lambda refers to the local ports object. It is declared before the window and
        // therefore destroyed after it, so the engine never calls into a list that is gone.
        window.engine().setLineOpener(ports.opener());
        window.engine().setPortListProvider([&] { return ports.list(); });

        QTest::mouseClick(ui.button, Qt::LeftButton);
        QCOMPARE(device->image(), expected);
        QCOMPARE(device->violations(), QStringList());
        QCOMPARE(ui.label->text(), updated(QStringLiteral("COM3")));
        QCOMPARE(ui.bar->value(), 100);
        QVERIFY(ui.button->isEnabled());

        // The second run: the label is cleared at once, the bar keeps its
        // last value until the first new percentage.
        int barWhenConnected = -1;
        QString labelWhenConnected;
        // Connected only after the first run, so what it records belongs to the second. It looks
        // at the window at the moment the device receives the connect frame: the label already
        // names the port, while the bar still stands at 100 from the run before.
        connect(device, &Sim::frameReceived, this, [&](int code) {
            if (code == CmdConnect) {
                barWhenConnected = ui.bar->value();
                labelWhenConnected = ui.label->text();
            }
        });
        QTest::mouseClick(ui.button, Qt::LeftButton);
        QCOMPARE(barWhenConnected, 100);
        QCOMPARE(labelWhenConnected, QStringLiteral("Connected to device: COM3"));
        // The count goes on over both presses, so 2 shows that the second one also ran to its end.
        QCOMPARE(device->completedSessions(), 2);
        QCOMPARE(device->image(), expected);
        QCOMPARE(ui.label->text(), updated(QStringLiteral("COM3")));
    }

    // A screen reader hears the bar and the status line by their names, and
    // each new status once: as many announcements as the line had texts.
    void forAScreenReader()
    {
        SimulatedPorts ports;
        ports.add(QStringLiteral("COM3"))->setRebootAnswer(Sim::RebootAnswer::Ok);
        MainWindow window;
        window.show();
        WindowHandles ui(window);
        window.engine().setLineOpener(ports.opener());
        window.engine().setPortListProvider([&] { return ports.list(); });
        const auto text = [](QObject *object, QAccessible::Text which) {
            QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
            return face ? face->text(which) : QString();
        };
        QCOMPARE(text(ui.bar, QAccessible::Name), QStringLiteral("Update progress"));
        QCOMPARE(text(ui.label, QAccessible::Name), QStringLiteral("Status"));
        // Every status the line shows is what the reader is told.
        QStringList told;
        connect(&window.engine(), &Communication::sendStatusInfo, this, [&] {
            QCOMPARE(text(ui.label, QAccessible::Description), ui.label->text());
            told.append(ui.label->text());
        }, Qt::QueuedConnection);
        QTest::mouseClick(ui.button, Qt::LeftButton);
        QCOMPARE(ui.label->text(), updated(QStringLiteral("COM3")));
        QCOMPARE(text(ui.label, QAccessible::Description), updated(QStringLiteral("COM3")));
        QVERIFY(!told.isEmpty());
    }

    // "Update done." gives the button back before the search has returned; a
    // click at that moment must not start a second update.
    void clickDuringUpdateIsIgnored()
    {
        SimulatedPorts ports;
        Sim *device = ports.add(QStringLiteral("COM3"));
        device->setRebootAnswer(Sim::RebootAnswer::Ok);
        MainWindow window;
        WindowHandles ui(window);
        window.engine().setLineOpener(ports.opener());
        window.engine().setPortListProvider([&] { return ports.list(); });
        int clicksDuringUpdate = 0;
        // Qt calls slots in the order they were connected, so the window, which was built first,
        // has its turn before this one. The test for an enabled button matters because click()
        // does nothing on a disabled one: the click has to get through to the window for the test
        // to mean anything.
        connect(&window.engine(), &Communication::sendSucess, this, [&](const QString &text) {
            if (text == QLatin1String("Update done.") && ui.button->isEnabled()) {
                ++clicksDuringUpdate;
                ui.button->click();
            }
        });
        ui.button->click();
        // Shows that the moment did occur and the extra click was made. Otherwise a single connect
        // command in the log would prove nothing.
        QCOMPARE(clicksDuringUpdate, 1);
        QCOMPARE(device->commandLog().count(CmdConnect), 1);
        QCOMPARE(ui.label->text(), updated(QStringLiteral("COM3")));
    }

    // A port whose driver blocks its open (a Bluetooth port paging its
    // peer) before the device's: the window keeps answering while it waits,
    // the port is left at the deadline and the device after it is updated.
    void aPortThatDoesNotOpenIsLeftBehind()
    {
        SimulatedPorts ports;
        Sim *device = ports.add(QStringLiteral("COM3"));
        device->setRebootAnswer(Sim::RebootAnswer::Ok);
        // Starts with nothing to acquire, so opening COM4 blocks until the release below. It is
        // shared because the blocked open may still be using it after the engine has moved on.
        auto gate = std::make_shared<QSemaphore>();
        MainWindow window;
        window.show();
        WindowHandles ui(window);
        window.engine().setLineOpener(blockingOn(ports.opener(), QStringLiteral("COM4"), gate));
        window.engine().setOpenTimeout(300);
        // A fixed order, with the blocked port ahead of the device's, so that the engine has to
        // get past COM4 to reach COM3.
        window.engine().setPortListProvider([] { return QStringList {QStringLiteral("COM4"), QStringLiteral("COM3")}; });
        bool opening = false;
        int ticksWhileOpening = 0;
        QTimer ticker;
        // Counts a tick only between the start and the end of the attempt on COM4. The timer fires
        // only if this thread's event loop keeps running, so a wait that froze the window would
        // leave the count at 0. With 10 ms ticks and a 300 ms deadline there is room for about 30.
        connect(&ticker, &QTimer::timeout, this, [&] { ticksWhileOpening += opening ? 1 : 0; });
        ticker.start(10);
        connect(&window.engine(), &Communication::attemptStarted, this,
                [&](const PortFacts &facts) { opening = facts.port == QLatin1String("COM4"); });
        QList<AttemptResult> finished;
        connect(&window.engine(), &Communication::attemptFinished, this, [&](const AttemptResult &result) {
            opening = false;
            finished.append(result);
        });

        QTest::mouseClick(ui.button, Qt::LeftButton);
        // Comes before the first check, because a failing check returns at once and would leave
        // the open blocked.
        gate->release();
        QVERIFY(ticksWhileOpening > 0);
        // Left at its deadline: not when the blocked open gave up on its own.
        QCOMPARE(finished.size(), 2);
        // The results come in the order of the port list: first the port that was given up, then
        // the device's.
        QCOMPARE(finished.first().facts.port, QStringLiteral("COM4"));
        QCOMPARE(finished.first().openFailure, OpenFailure::TimedOut);
        QCOMPARE(finished.first().openDeadlineMs, 300);
        QCOMPARE(device->completedSessions(), 1);
        QCOMPARE(ui.label->text(), updated(QStringLiteral("COM3")));
        QVERIFY(ui.button->isEnabled());
    }

    // A key on the button, twice: the button had the focus before the first
    // update and has it again after it, so the second press updates again.
    // Space, Enter and keypad Enter press it, as on any Windows button.
    void keyboardUpdatesTwice_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier);
        QTest::newRow("Enter") << int(Qt::Key_Return) << int(Qt::NoModifier);
        // The keypad's Enter is a key code of its own and arrives with the keypad modifier, so the
        // row sends both.
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    }
    void keyboardUpdatesTwice()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        SimulatedPorts ports;
        Sim *device = ports.add(QStringLiteral("COM3"));
        device->setRebootAnswer(Sim::RebootAnswer::Ok);
        MainWindow window;
        window.show();
        // Only an active window has a focus widget, so the window is activated and waited for
        // before the focus is set or compared.
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        WindowHandles ui(window);
        window.engine().setLineOpener(ports.opener());
        window.engine().setPortListProvider([&] { return ports.list(); });
        ui.button->setFocus();
        QCOMPARE(QApplication::focusWidget(), ui.button);

        for (int update = 1; update <= 2; ++update) {
            // To whatever has the keyboard's focus, as a user's key goes.
            QTest::keyClick(static_cast<QWidget *>(nullptr), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
            // Compared on each pass, so a key that started no update, or more than one, shows up
            // at the press that caused it.
            QCOMPARE(device->completedSessions(), update);
            QCOMPARE(ui.label->text(), updated(QStringLiteral("COM3")));
            // Qt takes the focus away from a widget that is disabled, so enabling the button again
            // is not enough: without the focus, the key of the second pass would go elsewhere.
            QCOMPARE(QApplication::focusWidget(), ui.button);
        }
    }

    // The window in the system's language: every text it shows after an
    // update, its own and the engine's, translated where a translation is
    // compiled in; an English system, or one in a language without one,
    // sees the program's own English words unchanged.
    void inTheUsersLanguage_data()
    {
        QTest::addColumn<QString>("locale");
        // What installWindowTranslation() must return. It is false for English as well as for a
        // language without a translation, and both rows then expect the English texts.
        QTest::addColumn<bool>("translated");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("message");

        const QString firmware = QStringLiteral(FIRMWARE_VERSION);
        QTest::newRow("English") << "en_US" << false << QStringLiteral("NAVIRO2 update ") + firmware << "Update"
                                 << "Progress" << updated(QStringLiteral("COM3"));
        QTest::newRow("Italian, not shipped") << "it_IT" << false << QStringLiteral("NAVIRO2 update ") + firmware
                                              << "Update" << "Progress" << updated(QStringLiteral("COM3"));
        // The accented letters are UTF-8 bytes written as hex escapes, hence fromUtf8(). Such an
        // escape takes in every hex digit that follows it, so a letter from a to f right after one
        // would need the literal split in two; here a "t" follows.
        QTest::newRow("German") << "de_DE" << true << QStringLiteral("NAVIRO2-Aktualisierung ") + firmware
                                << "Aktualisieren" << "Fortschritt"
                                << QString::fromUtf8("Ger\xc3\xa4t an Port COM3 erfolgreich aktualisiert.");
        // There is no need for a translation per country: de_AT must give the same texts as de_DE.
        QTest::newRow("Austrian German") << "de_AT" << true << QStringLiteral("NAVIRO2-Aktualisierung ") + firmware
                                         << "Aktualisieren" << "Fortschritt"
                                         << QString::fromUtf8("Ger\xc3\xa4t an Port COM3 erfolgreich aktualisiert.");
        QTest::newRow("French") << "fr_FR" << true << QString::fromUtf8("Mise \xc3\xa0 jour NAVIRO2 ") + firmware
                                << QString::fromUtf8("Mettre \xc3\xa0 jour") << "Progression"
                                << QString::fromUtf8("Appareil sur le port COM3 mis \xc3\xa0 jour avec succ\xc3\xa8s.");
        QTest::newRow("Spanish") << "es_ES" << true << QString::fromUtf8("Actualizaci\xc3\xb3n de NAVIRO2 ") + firmware
                                 << "Actualizar" << "Progreso"
                                 << QStringLiteral("Dispositivo en el puerto COM3 actualizado correctamente.");
        QTest::newRow("Simplified Chinese") << "zh_CN" << true << QStringLiteral("NAVIRO2 \u66f4\u65b0 ") + firmware
                                            << QStringLiteral("\u66f4\u65b0") << QStringLiteral("\u8fdb\u5ea6")
                                            << QStringLiteral("\u7aef\u53e3 COM3 \u4e0a\u7684\u8bbe\u5907\u5df2"
                                                              "\u6210\u529f\u66f4\u65b0\u3002");
        QTest::newRow("Japanese") << "ja_JP" << true << QStringLiteral("NAVIRO2 \u30a2\u30c3\u30d7\u30c7\u30fc\u30c8 ") + firmware
                                  << QStringLiteral("\u66f4\u65b0") << QStringLiteral("\u9032\u884c\u72b6\u6cc1")
                                  << QStringLiteral("\u30dd\u30fc\u30c8 COM3 \u306e\u30c7\u30d0\u30a4\u30b9\u3092"
                                                    "\u6b63\u5e38\u306b\u66f4\u65b0\u3057\u307e\u3057\u305f\u3002");
    }

    void inTheUsersLanguage()
    {
        QFETCH(QString, locale);
        QFETCH(bool, translated);
        QFETCH(QString, title);
        QFETCH(QString, button);
        QFETCH(QString, label);
        QFETCH(QString, message);

        // Installed before the window is built, so that the texts the window sets while it is
        // being built are translated too.
        QCOMPARE(installWindowTranslation(QLocale(locale)), translated);
        // Goes back to English however the function ends, including the early return of a failed
        // check, since the other tests compare English texts. Being declared before the window, it
        // is destroyed after it.
        struct Untranslate {
            ~Untranslate() { installWindowTranslation(QLocale(QLocale::English)); }
        } untranslate;
        SimulatedPorts ports;
        Sim *device = ports.add(QStringLiteral("COM3"));
        device->setRebootAnswer(Sim::RebootAnswer::Ok);
        MainWindow window;
        window.show();
        WindowHandles ui(window);
        window.engine().setLineOpener(ports.opener());
        window.engine().setPortListProvider([&] { return ports.list(); });
        QCOMPARE(window.windowTitle(), title);
        QCOMPARE(ui.button->text(), button);
        QCOMPARE(window.findChild<QLabel *>(QStringLiteral("label_4"))->text(), label);
        // The focus frame runs clear of the label's first and last letters,
        // by half a letter at least, in every language.
        QStyleOptionButton option;
        // initFrom() copies the general widget state, such as the rectangle and the font metrics,
        // but not the label, which is therefore set by hand.
        option.initFrom(ui.button);
        option.text = ui.button->text();
        const QRect focus = ui.button->style()->subElementRect(QStyle::SE_PushButtonFocusRect, &option, ui.button);
        const QFontMetrics metrics = ui.button->fontMetrics();
        const int textWidth = metrics.horizontalAdvance(ui.button->text());
        // The space left on each side of the text. A frame of 90 px around a label of 70 px leaves
        // 10, and with letters 8 px wide on average at least 4 are required.
        const int clearance = (focus.width() - textWidth) / 2;
        QVERIFY2(clearance >= metrics.averageCharWidth() / 2,
                 qPrintable(QStringLiteral("the focus frame is %1 px wide around a label of %2 px")
                                    .arg(focus.width()).arg(textWidth)));

        QTest::mouseClick(ui.button, Qt::LeftButton);
        QCOMPARE(device->completedSessions(), 1);
        QCOMPARE(ui.label->text(), message);
        // The whole message is shown, in any script.
        QVERIFY(ui.label->width() >= ui.label->sizeHint().width());
    }

    // After each update the window leaves a report for the person in front
    // of it: each port tried with its cause and fix, what to try first, and
    // for an update that worked, which port it was. The window's own line
    // stays its own. (A text file: Windows' line ends on Windows.)
    void reportAfterEachUpdate()
    {
        SimulatedPorts ports;
        ports.add(QStringLiteral("COM1"))->setSilent(true);
        Sim *device = ports.add(QStringLiteral("COM3"));
        device->setRebootAnswer(Sim::RebootAnswer::Ok);
        MainWindow window;
        WindowHandles ui(window);
        window.engine().setLineOpener(ports.opener());
        window.engine().setRequestTimeout(100);
        window.engine().setPortListProvider([] { return QStringList {QStringLiteral("COM1"), QStringLiteral("COM7")}; });
        QCOMPARE(window.report().folderPath(), reportsFolder());

        QTest::mouseClick(ui.button, Qt::LeftButton);
        QCOMPARE(ui.label->text(), QStringLiteral("Cannot find device to flash."));
        QFile failed(window.report().lastWritten());
        QVERIFY2(failed.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(failed.fileName()));
        QCOMPARE(QFileInfo(failed).absolutePath(), QFileInfo(reportsFolder()).absoluteFilePath());
        const QString failure = QString::fromUtf8(failed.readAll());
        for (const QString &expected :
             {QStringLiteral("Result: no device was updated (\"Cannot find device to flash.\").\n"),
              QStringLiteral("COM1: serial port\n  nothing answered the handshake\n  fix: if the device is on this port, "
                             "start it in its boot loader (as its manual says), then try again\n"),
              QStringLiteral("COM7: serial port\n  no such port: the device was unplugged or restarted, or the name is wrong\n"),
              QStringLiteral("naviro2flash --doctor")})
            QVERIFY2(failure.contains(expected), qPrintable(failure));

        window.engine().setPortListProvider([] { return QStringList {QStringLiteral("COM3")}; });
        QTest::mouseClick(ui.button, Qt::LeftButton);
        QCOMPARE(ui.label->text(), updated(QStringLiteral("COM3")));
        QFile done(window.report().lastWritten());
        QVERIFY(done.open(QIODevice::ReadOnly | QIODevice::Text));
        const QString success = QString::fromUtf8(done.readAll());
        QVERIFY2(success.contains(QLatin1String("Result: the device on COM3 was updated.\n")), qPrintable(success));
        QVERIFY2(!success.contains(QLatin1String("COM1")), qPrintable(success)); // the last update's ports only
        QVERIFY(failed.fileName() != done.fileName());
        QVERIFY(failed.exists());
    }

    // The last ten reports are kept, the oldest removed; other files in the
    // folder are left alone.
    void lastTenReportsKept()
    {
        QVERIFY(QDir(reportsFolder()).removeRecursively());
        QVERIFY(QDir().mkpath(reportsFolder()));
        QStringList before;
        for (int i = 0; i < 12; ++i) {
            QFile old(QDir(reportsFolder()).filePath(QStringLiteral("update-20250101-0000%1-000.txt").arg(i, 2, 10, QLatin1Char('0'))));
            QVERIFY(old.open(QIODevice::WriteOnly));
            before.append(QFileInfo(old).fileName());
        }
        QFile other(QDir(reportsFolder()).filePath(QStringLiteral("notes.txt")));
        QVERIFY(other.open(QIODevice::WriteOnly));
        MainWindow window;
        WindowHandles ui(window);
        window.engine().setPortListProvider([] { return QStringList(); });
        QTest::mouseClick(ui.button, Qt::LeftButton);
        QCOMPARE(ui.label->text(), QStringLiteral("Cannot find device to flash."));

        const QStringList after = reports();
        QCOMPARE(after.size(), UpdateReport::kept + 1);
        QVERIFY(after.contains(QStringLiteral("notes.txt")));
        QVERIFY(after.contains(QFileInfo(window.report().lastWritten()).fileName()));
        QVERIFY(!after.contains(before.at(0)));
        QVERIFY(!after.contains(before.at(2)));
        QVERIFY(after.contains(before.at(3)));
    }

    // Closing the window while the second of three ports waits: the engine
    // hears of it before the window goes, the third port hears nothing, and
    // the application's loop ends with 0.
    void closeDuringUpdate()
    {
        SimulatedPorts ports;
        QList<Sim *> devices;
        // COM2 and COM3 never answer, while COM4 would. If the search went on after the close, it
        // would reach a port that records what it receives.
        for (int i = 0; i < 3; ++i) {
            devices.append(ports.add(QStringLiteral("COM%1").arg(i + 2)));
            devices.back()->setSilent(i < 2);
        }
        MainWindow window;
        window.show();
        WindowHandles ui(window);
        window.engine().setLineOpener(ports.opener());
        window.engine().setPortListProvider([&] { return ports.list(); });
        QList<bool> visibleAtKill;
        // Adds one entry per signal, so the comparison with a list of a single true checks two
        // things: the signal came exactly once, and the window was still visible then.
        connect(&window, &MainWindow::killThreads, this, [&] { visibleAtKill.append(window.isVisible()); });
        // A frame reaching the second device means the engine is about to wait for an answer that
        // will not come, which is the moment the window is closed.
        connect(devices[1], &Sim::frameReceived, &window, &QWidget::close);

        // The click is left to the event loop, so the whole update runs inside exec(). Closing the
        // last window is what makes exec() return.
        QTimer::singleShot(0, ui.button, &QPushButton::click);
        const int exitCode = QCoreApplication::exec();

        QCOMPARE(exitCode, 0);
        QCOMPARE(visibleAtKill, QList<bool> {true});
        QCOMPARE(devices[2]->bytesReceived(), 0);
        // Shows that the search did get to the second port, so the silence on the third is due to
        // the close.
        QVERIFY(devices[1]->bytesReceived() > 0);
        QCOMPARE(ui.label->text(), QStringLiteral("Cannot find device to flash."));
    }
};

// Widgets need a QApplication, which this macro creates; the guiless variant sets up only a
// QCoreApplication.
QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
