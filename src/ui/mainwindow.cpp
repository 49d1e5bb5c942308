#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QProxyStyle>

#include <QCloseEvent>
#include <QFile>
#include <QScreen>

namespace {

// The system's buttons, a letter wider on each side: the style's own size
// leaves the focus frame on the first and last letters of a longer label
// (German, French, Spanish).
class RoomyButtonStyle : public QProxyStyle
{
public:
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override
    {
        QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
        if (type == CT_PushButton && widget)
            result.rwidth() += 2 * widget->fontMetrics().averageCharWidth();
        return result;
    }
};

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    // The form carries the sample firmware's title; the build names the
    // firmware actually compiled in.
    setWindowTitle(tr("NAVIRO2 update %1").arg(QStringLiteral(FIRMWARE_VERSION)));
    connect(&communication, &Communication::sendStatusProgressPercent, this, &MainWindow::on_ProgressUpdate);
    connect(&communication, &Communication::sendSucess, this, &MainWindow::on_Success);
    connect(&communication, &Communication::sendFlashProcessError, this, &MainWindow::on_Error);
    connect(&communication, &Communication::sendStatusInfo, this, &MainWindow::on_InfoUpdate);
    communication.connectToWindow(this);
    ui->progressBar->setValue(0);
    ui->label_5->setText(QString());
    // A screen reader names the bar and the line by what they are; the
    // line's text is its description, announced once when it changes.
    ui->progressBar->setAccessibleName(tr("Update progress"));
    ui->label_5->setAccessibleName(tr("Status"));
    // Enter and keypad Enter press the focused button, as Windows users
    // expect (Qt leaves that to dialogs unless the button asks for it).
    ui->pushButton->setAutoDefault(true);
    auto *roomy = new RoomyButtonStyle;
    roomy->setParent(ui->pushButton);
    ui->pushButton->setStyle(roomy);
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::on_pushButton_clicked()
{
    // The engine's own "Update done." enables the button before its search
    // has returned; a click then must not start a second, nested update.
    if (communication.isUpdateRunning())
        return;
    ui->label_5->setText(QString());
    if (!loadFirmware())
        return;
    communication.setFirmware(firmwareImage);
    ui->pushButton->setEnabled(false);
    communication.startUpdate();
}

void MainWindow::on_ProgressUpdate(uint progress_percentages)
{
    ui->progressBar->setValue(int(progress_percentages));
}

void MainWindow::on_InfoUpdate(const QString &info)
{
    showMessage(info);
}

void MainWindow::on_Success(const QString &info)
{
    showMessage(info);
    giveButtonBack();
}

void MainWindow::on_Error(const QString &error)
{
    showMessage(error);
    giveButtonBack();
}

// Disabling the focused button took the focus away from it, and nothing else
// in the window takes focus: without it back, the next Space or Enter would
// do nothing until Tab.
void MainWindow::giveButtonBack()
{
    ui->pushButton->setEnabled(true);
    ui->pushButton->setFocus(Qt::OtherFocusReason);
}

// The message line is one line of a fixed height; a message longer than the
// window is wide would lose its end (a long port name is enough). The window
// widens to show it whole, up to the screen's width, moving left where it
// would leave the screen, and narrows again to its form's width for a
// shorter message.
void MainWindow::showMessage(const QString &text)
{
    // Setting the description is what tells assistive technology; the
    // engine says some texts more than once, which is no news.
    if (text != ui->label_5->accessibleDescription())
        ui->label_5->setAccessibleDescription(text);
    ui->label_5->setText(text);
    // Measured against the window's room around the label rather than the
    // label's current width, which lags behind a resize still under way.
    if (messageMargin < 0 || !isVisible())
        return;
    int target = qMax(formWidth, ui->label_5->sizeHint().width() + messageMargin);
    const QScreen *shownOn = screen();
    // The frame's borders are the window manager's, around the window.
    const int frameExtra = frameGeometry().width() - width();
    if (shownOn)
        target = qMin(target, shownOn->availableGeometry().width() - frameExtra);
    if (target != width())
        resize(target, height());
    if (!shownOn)
        return;
    const QRect room = shownOn->availableGeometry();
    const int frameLeft = frameGeometry().x();
    if (frameLeft + target + frameExtra > room.x() + room.width())
        move(qMax(room.x(), room.x() + room.width() - target - frameExtra), y());
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // The layout is in place by now: what the window is wider than its label,
    // and the width it narrows back to.
    if (messageMargin < 0) {
        messageMargin = width() - ui->label_5->width();
        formWidth = width();
    }
    if (!ui->label_5->text().isEmpty())
        showMessage(ui->label_5->text());
}

bool MainWindow::loadFirmware()
{
    QFile file;
    file.setFileName(QStringLiteral(":/firmware.velk"));
    // An empty image is as useless as a missing one, and the engine would
    // return from it without a word, leaving the button disabled for good.
    if (!file.open(QIODevice::ReadOnly) || file.size() == 0) {
        showMessage(tr("Invalid file."));
        return false;
    }
    firmwareImage = file.readAll();
    file.close();
    return true;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    emit killThreads();
    QMainWindow::closeEvent(event);
}
