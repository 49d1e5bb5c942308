// naviro2update-demo: the real window and engine, pointed at the ports given
// on the command line instead of the system's, with Update pressed for the
// user. Prints every message the window shows and every value of the bar;
// exits 0 when the window reports a successful update.

#include "mainwindow.h"
#include "windowtranslation.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Runs one update in the real window against the given ports."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("port"), QStringLiteral("A serial port to try, in order. Repeatable."), QStringLiteral("path")});
    parser.addOption({QStringLiteral("screenshot"), QStringLiteral("Save a picture of the window after the update."), QStringLiteral("file")});
    parser.process(app);
    const QStringList ports = parser.values(QStringLiteral("port"));
    const QString screenshot = parser.value(QStringLiteral("screenshot"));
    // As the program does: the system's language where one is compiled in.
    installWindowTranslation(QLocale());

    MainWindow window;
    window.engine().setPortListProvider([ports] { return ports; });
    auto *label = window.findChild<QLabel *>(QStringLiteral("label_5"));
    auto *bar = window.findChild<QProgressBar *>(QStringLiteral("progressBar"));
    auto *button = window.findChild<QPushButton *>(QStringLiteral("pushButton"));

    // Connected after the window's own slots, so the label already shows the
    // text when it is printed.
    QString shown;
    auto printLabel = [&] {
        if (label->text() == shown)
            return;
        shown = label->text();
        std::printf("message: %s\n", qPrintable(shown));
        std::fflush(stdout);
    };
    Communication &engine = window.engine();
    QObject::connect(&engine, &Communication::sendStatusInfo, &window, printLabel);
    QObject::connect(&engine, &Communication::sendSucess, &window, printLabel);
    QObject::connect(&engine, &Communication::sendFlashProcessError, &window, printLabel);
    // In tens: a line per chunk would bury the messages.
    int shownTens = -1;
    QObject::connect(bar, &QProgressBar::valueChanged, &window, [&shownTens](int value) {
        if (value / 10 == shownTens)
            return;
        shownTens = value / 10;
        std::printf("progress: %d%%\n", value);
        std::fflush(stdout);
    });

    // From the engine's own result, not the label's words, which are the
    // user's language.
    bool succeeded = false;
    QObject::connect(&engine, &Communication::runFinished, &window, [&](const RunResult &result) {
        succeeded = result.updated && ports.contains(result.decisive.facts.port);
    });
    bool screenshotFailed = false;
    QTimer::singleShot(0, &window, [&] {
        button->click(); // returns when the search is over
        printLabel();
        const int settleMs = screenshot.isEmpty() ? 0 : 300;
        QTimer::singleShot(settleMs, &window, [&] {
            if (!screenshot.isEmpty()) {
                const QPixmap picture = window.screen()->grabWindow(window.winId());
                if (!picture.save(screenshot)) {
                    std::fprintf(stderr, "could not save %s\n", qPrintable(screenshot));
                    screenshotFailed = true;
                }
            }
            window.close();
        });
    });
    window.show();
    const int rc = app.exec();
    std::printf("result: %s\n", succeeded ? "updated" : "not updated");
    return rc == 0 && succeeded && !screenshotFailed ? 0 : 1;
}
