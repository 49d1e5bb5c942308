/*
 * A click on the button loads the built-in firmware, hands it to the engine and starts the update;
 * the engine's signals then drive the slots that move the bar, show messages and give the button
 * back.
 */
#pragma once

#include "communication.h"
#include "updatereport.h"

#include <QByteArray>
#include <QMainWindow>

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Lets tools and tests point the engine at ports of their own.
    Communication &engine() { return communication; }
    // Where each update's report goes.
    UpdateReport &report() { return updateReport; }

Q_SIGNALS:
    void killThreads();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private Q_SLOTS:
    void on_pushButton_clicked();
    void on_ProgressUpdate(uint progress_percentages);
    void on_InfoUpdate(const QString &info);
    void on_Success(const QString &info);
    void on_Error(const QString &error);

private:
    bool loadFirmware();
    void showMessage(const QString &text);
    void giveButtonBack();

    Ui::MainWindow *ui;
    Communication communication;
    // Must stay below `communication`, which it refers to: members are built in this order and
    // destroyed in reverse.
    UpdateReport updateReport {communication};
    QByteArray firmwareImage;
    // Negative until the first showEvent() measures it; showMessage() does not resize before that.
    int messageMargin = -1;
    int formWidth = 0;
};
