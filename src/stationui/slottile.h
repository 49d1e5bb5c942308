#pragma once

#include "station.h"

#include <QFrame>

class QLabel;
class QPushButton;

// One slot as an operator sees it from a step away: its name, its state in
// large text on its colour, which board it is, and the hand on it (Stop,
// Retry, its log).
class SlotTile : public QFrame
{
    Q_OBJECT

public:
    explicit SlotTile(const QString &name, bool controls, QWidget *parent = nullptr);

    // `imageSize` lets an update under way say how long it has left.
    void present(const SlotView &view, qint64 imageSize);
    // The size of the state's text: the grid gives small tiles small text.
    void setScale(int statePointSize);
    // Letters by the grid's rows, in pixels: the slot's name, its state,
    // and the lines under it.
    struct Sizes
    {
        int namePx;
        int statePx;
        int detailPx;
    };
    void setSizes(const Sizes &sizes);
    // From the largest letters down: a tile of the first of these that
    // fits its place is read from furthest away.
    static QList<Sizes> ladder();
    // Whether a tile with `sizes` fits `box`: its common states on one line
    // (a rarer, longer one wraps), its name row, what to do as the common
    // causes need it, the board's line. Sets the sizes on this tile to
    // measure them.
    bool fits(const Sizes &sizes, const QSize &box);
    int statePixelSize() const;
    // The station behind the tile has stopped or stopped answering: the
    // tile is shown grey, as it was last seen.
    void setStale(bool stale);
    bool isStale() const { return stale; }

    // What the tile says, in words and colour, for a view.
    static QString stateText(const SlotView &view);
    static QString detailText(const SlotView &view, qint64 imageSize);
    static QString boardText(const SlotView &view);
    static QColor colour(const SlotView &view);

    QString stateShown() const;
    QString detailShown() const;
    QString boardShown() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

Q_SIGNALS:
    void stopClicked();
    void retryClicked();
    void logClicked();

private:
    void showBoard();

    QLabel *name;
    QLabel *state;
    QLabel *detail;
    QLabel *board;
    QPushButton *stop = nullptr;
    QPushButton *retry = nullptr;
    QPushButton *log = nullptr;
    bool stale = false;
    SlotView shown;
    qint64 shownImageSize = 0;
    QString boardFull; // the board's line before it is cut to the tile
};
