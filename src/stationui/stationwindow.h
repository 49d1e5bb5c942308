#pragma once

#include "station.h"

#include <QWidget>

class QComboBox;
class QGridLayout;
class QLineEdit;
class QLabel;
class QPushButton;
class QScrollArea;
class SlotTile;

// The station's window: a header (who the station is, the image it sends,
// its counts) over one tile per slot, in a grid that fits the screen from
// 1 to 48 slots. It shows StationSummary values and asks for the
// operator's actions by signal; it decides nothing itself.
class StationWindow : public QWidget
{
    Q_OBJECT

public:
    // Closes the window for good (closeRequested() is not asked).
    void allowClose() { closing = true; }
    // `controls`: Stop, Retry, Log and Drain (a station of this process);
    // without them the window only shows (a service's station, attached).
    explicit StationWindow(bool controls, QWidget *parent = nullptr);

    void present(const StationSummary &summary);
    // The shift's fields (who runs the line, the lot, the work order) as
    // the station starts with them; a field the set-up gives is locked.
    void setShift(const RecordOrigin &who, bool operatorLocked, bool lotLocked, bool workOrderLocked);
    // A line over the tiles when the station cannot be shown or must say
    // something first (attached to a station that has stopped).
    void setNotice(const QString &text);
    // The station shown has stopped or stops answering (`why`, with since
    // when), or answers again (empty): every tile greys, and the why is
    // shown as large as a tile's state.
    void setStale(const QString &why);

    // A station commanded through its broker (a supervisor's block): the
    // tiles' Stop and Retry and Drain stay, nothing is scanned or typed
    // here, and the window never asks to close.
    void setRemote();

    // Asks whether to stop `running` updates and close; false (keep
    // running) unless the operator clicks to stop them. True at once when
    // none runs.
    bool confirmClose(int running);

    // A keyboard scanner types a label faster than a hand can: keys this
    // close together (ms) ending in Enter, in a shift's field, are a label.
    static constexpr int scannerKeyGapMs = 30;
    static constexpr int shortestScannedLabel = 3;

    SlotTile *tile(int index) const { return tiles.value(index); }
    int tileCount() const { return int(tiles.size()); }
    QString headerText() const;
    // Columns for `count` tiles: about as many rows as columns, wider than
    // tall, as screens are.
    static int columnsFor(int count);

Q_SIGNALS:
    void stopRequested(int index);
    void retryRequested(int index);
    void logRequested(int index);
    void drainRequested();
    // Drain clicked again while the station drains.
    void resumeRequested();
    // A label scanned (typed and Enter, as a barcode scanner does) for the
    // next board that arrives (slotIndex -1) or for a slot's next board.
    void scanEntered(const QString &label, int slotIndex);
    // The operator changed a shift's field (each one trimmed).
    void shiftChanged(const QString &operatorName, const QString &lot, const QString &workOrder);
    // The window's close button: whoever runs the station decides.
    void closeRequested();


protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void makeTiles(const QList<SlotView> &views);
    void fitTiles();
    void showNotice();

    const bool controls;
    QLabel *title;
    QLabel *image;
    QLabel *counts;
    QLabel *notice;
    QLabel *readOnly = nullptr; // a window without controls says so
    QString staleWhy;
    bool drainingShown = false;
    QPushButton *drain = nullptr;
    QLineEdit *scan = nullptr;
    QComboBox *scanFor = nullptr;
    QLineEdit *operatorField = nullptr;
    QLineEdit *lotField = nullptr;
    QLineEdit *workOrderField = nullptr;
    QGridLayout *grid;
    QScrollArea *area = nullptr;
    int gridColumns = 1;
    int gridRows = 1;
    int fittedStep = -1; // the ladder's step the tiles have
    QList<SlotTile *> tiles;
    QStringList tileNames;
    // A burst of keys into a shift's field: the field's text before it,
    // the burst's own, and when its last key came.
    struct Burst
    {
        QObject *field = nullptr;
        QString before;
        QString typed;
        quint64 lastKeyAt = 0;
    } burst;
    QString summaryNotice; // what the station's state says first
    QString ownNotice;     // setNotice()'s
    bool closing = false;
};
