#pragma once

#include "slotrecorder.h"
#include "stationsetup.h"

#include <QTimer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

// naviro2station --setup FILE: engineering makes the station file by
// plugging a board into each slot in turn; the port that appears becomes
// that slot, at its stable place. The station's name, the image (with the
// SHA-256 it must have) and the record file are typed in. Saved whole.
class SetupWindow : public QWidget
{
    Q_OBJECT

public:
    SetupWindow(const QString &path, StationSystem &system = StationSystem::host(),
                const QString &byPathFolder = QStringLiteral("/dev/serial/by-path"), QWidget *parent = nullptr);

    // Starts from what the file holds, if it exists; false with the reason
    // when it exists and cannot be read.
    bool load(QString *error);
    // Looks for a port that appeared (the timer does it twice a second).
    void look();
    bool save(QString *error);

    StationSetup setup() const;
    QString status() const;
    // The slots' names in order: A, B, … Z, then 27, 28, …
    static QString slotName(int index);

private:
    void showSlots();
    void showBoards();
    void removeLast();

    QString path;
    StationSetup loaded; // as the file was, for what the window does not show
    StationSystem &system;
    SlotRecorder recorder;
    QList<SlotSetting> slotList;
    QLineEdit *station;
    QLineEdit *image;
    QLineEdit *sha256;
    QLineEdit *record;
    QTableWidget *table;
    QLabel *statusLabel;
    QPushButton *removeButton;
    QPushButton *saveButton;
    QTimer timer;
};
