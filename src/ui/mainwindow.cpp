#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QFile>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    connect(&communication, &Communication::sendStatusProgressPercent, this, &MainWindow::on_ProgressUpdate);
    connect(&communication, &Communication::sendSucess, this, &MainWindow::on_Success);
    connect(&communication, &Communication::sendFlashProcessError, this, &MainWindow::on_Error);
    connect(&communication, &Communication::sendStatusInfo, this, &MainWindow::on_InfoUpdate);
    communication.connectToWindow(this);
    ui->progressBar->setValue(0);
    ui->label_5->setText(QString());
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
    ui->label_5->setText(info);
}

void MainWindow::on_Success(const QString &info)
{
    ui->label_5->setText(info);
    ui->pushButton->setEnabled(true);
}

void MainWindow::on_Error(const QString &error)
{
    ui->label_5->setText(error);
    ui->pushButton->setEnabled(true);
}

bool MainWindow::loadFirmware()
{
    QFile file;
    file.setFileName(QStringLiteral(":/firmware.velk"));
    // An empty image is as useless as a missing one, and the engine would
    // return from it without a word, leaving the button disabled for good.
    if (!file.open(QIODevice::ReadOnly) || file.size() == 0) {
        ui->label_5->setText(tr("Invalid file."));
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
