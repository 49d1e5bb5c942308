/*
 * Shows a station's summary as a header, a notice line and a grid of tiles, and turns clicks,
 * scans and typed shift data into signals that carry a slot's index or a text. present() is the
 * way in: it rebuilds the tiles when the slots' names change, has their letters fitted to the
 * room, then hands a view to each tile. The notice has three sources (staleness, the owner's text,
 * the summary), kept apart and ranked in showNotice(). The scan and shift fields and the drain
 * button exist only with controls, so the methods that use them test for null first. Closing
 * passes through closeEvent(), which asks the owner unless `closing` is set.
 */
#include "stationwindow.h"

#include "slottile.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QComboBox>
#include <QLineEdit>
#include <QFontInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

StationWindow::StationWindow(bool controls, QWidget *parent)
    : QWidget(parent)
    , controls(controls)
    , title(new QLabel(this))
    , image(new QLabel(this))
    , counts(new QLabel(this))
    , notice(new QLabel(this))
    , grid(new QGridLayout)
{
    title->setObjectName(QStringLiteral("title"));
    image->setObjectName(QStringLiteral("image"));
    counts->setObjectName(QStringLiteral("counts"));
    notice->setObjectName(QStringLiteral("notice"));
    QFont big = title->font();
    big.setPointSize(big.pointSize() + 4);
    big.setBold(true);
    title->setFont(big);
    counts->setFont(big);
    // Wraps rather than losing its end (the slots) in a narrow window.
    counts->setWordWrap(true);
    image->setTextInteractionFlags(Qt::TextSelectableByMouse);
    notice->setWordWrap(true);
    notice->setAutoFillBackground(true);
    // The text colour is set along with the background, so the line stays readable under a dark
    // theme; without autoFillBackground the label would not paint this colour at all.
    QPalette warning = notice->palette();
    warning.setColor(QPalette::Window, QColor(0xf5, 0xc2, 0x42));
    warning.setColor(QPalette::WindowText, Qt::black);
    notice->setPalette(warning);
    notice->hide();

    auto *header = new QHBoxLayout;
    auto *who = new QVBoxLayout;
    who->addWidget(title);
    who->addWidget(image);
    header->addLayout(who, 1);
    header->addWidget(counts);
    if (controls) {
        drain = new QPushButton(tr("&Drain"), this);
        drain->setObjectName(QStringLiteral("drain"));
        drain->setToolTip(tr("Take no new board; close once the updates under way have finished"));
        // Clicked, never pressed by a key: a scanner's Enter or a label's
        // space must not drain the station.
        drain->setFocusPolicy(Qt::NoFocus);
        drain->setAutoDefault(false);
        // While the station drains the same button takes the drain back.
        connect(drain, &QPushButton::clicked, this, [this] {
            if (drainingShown)
                emit resumeRequested();
            else
                emit drainRequested();
        });
        header->addWidget(drain);
        // The scanner types into the field and ends with Enter.
        scan = new QLineEdit(this);
        scan->setObjectName(QStringLiteral("scan"));
        scan->setPlaceholderText(tr("Scan a label"));
        scan->setMaxLength(256);
        scanFor = new QComboBox(this);
        scanFor->setObjectName(QStringLiteral("scanFor"));
        scanFor->addItem(tr("for the next board"));
        // The list's first entry stands for the next board, so the index less one is the slot:
        // entry 0 gives -1, entry 1 gives slot 0. The choice is read before it is reset, and holds
        // for one scan; Enter on an empty field resets it too.
        connect(scan, &QLineEdit::returnPressed, this, [this] {
            const QString label = scan->text().trimmed();
            scan->clear();
            if (!label.isEmpty())
                emit scanEntered(label, scanFor->currentIndex() - 1);
            scanFor->setCurrentIndex(0);
        });
    }
    if (!controls) {
        readOnly = new QLabel(tr("Read-only: this window shows a station that runs elsewhere; it cannot stop, retry "
                                 "or drain it."),
                              this);
        readOnly->setObjectName(QStringLiteral("readOnly"));
        readOnly->setWordWrap(true);
    }
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(header);
    if (readOnly)
        layout->addWidget(readOnly);
    if (scan) {
        auto *scanRow = new QHBoxLayout;
        scanRow->addWidget(scan, 1);
        scanRow->addWidget(scanFor);
        // The start of a shift: who runs the line and what it makes, in
        // every record from then on.
        const auto field = [this, scanRow](QLineEdit *&edit, const char *name, const QString &label) {
            edit = new QLineEdit(this);
            edit->setObjectName(QLatin1String(name));
            edit->setPlaceholderText(label);
            edit->setToolTip(label);
            edit->setMaxLength(128);
            scanRow->addWidget(edit);
            // The filter sees a key before the field does, which lets eventFilter() keep the text
            // from before a scan and swallow its Enter.
            edit->installEventFilter(this);
            // Finishing any one of the three fields sends all three, so the receiver gets the
            // shift as a whole and need not merge parts.
            connect(edit, &QLineEdit::editingFinished, this, [this] {
                emit shiftChanged(operatorField->text().trimmed(), lotField->text().trimmed(),
                                  workOrderField->text().trimmed());
            });
        };
        field(operatorField, "operator", tr("Operator"));
        field(lotField, "lot", tr("Lot"));
        field(workOrderField, "workOrder", tr("Work order"));
        layout->addLayout(scanRow);
        // Focus given to the window itself goes on to the scan field; setRemote() takes this back
        // when it hides the field.
        setFocusProxy(scan);
        // Where a scanner's label lands from the start.
        scan->setFocus();
    }
    layout->addWidget(notice);
    // The tiles scroll when the screen is too small for them; the header,
    // its counts and its buttons stay in sight.
    area = new QScrollArea(this);
    area->setObjectName(QStringLiteral("tiles"));
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(area);
    content->setLayout(grid);
    area->setWidget(content);
    layout->addWidget(area, 1);
    grid->setSpacing(6);
    setWindowTitle(tr("NAVIRO2 station"));
}

void StationWindow::setShift(const RecordOrigin &who, bool operatorLocked, bool lotLocked, bool workOrderLocked)
{
    if (!operatorField)
        return;
    // setText() does not raise editingFinished, so filling the fields from here emits no
    // shiftChanged().
    const QList<QPair<QLineEdit *, QPair<QString, bool>>> fields {{operatorField, {who.operatorName, operatorLocked}},
                                                                  {lotField, {who.lot, lotLocked}},
                                                                  {workOrderField, {who.workOrder, workOrderLocked}}};
    for (const auto &field : fields) {
        field.first->setText(field.second.first);
        // The set-up's word holds: engineering locked it.
        field.first->setReadOnly(field.second.second);
    }
}

int StationWindow::columnsFor(int count)
{
    // Up to three tiles stand in one row. No tiles still gives one column, which keeps the
    // divisions by the column count valid.
    if (count <= 3)
        return qMax(1, count);
    // As few empty places as can be, in a grid from square to twice as wide
    // as tall (in tiles), the squarer first.
    int best = count;
    int bestEmpty = count;
    // Seven tiles start at 3 columns (3 rows, 2 places empty); 4 columns need 2 rows and leave 1
    // empty, which is better; 5 columns are more than twice 2 rows and end the search, so the
    // answer is 4. The strict comparison below keeps the squarer grid when two leave as many
    // empty.
    for (int columns = int(std::ceil(std::sqrt(double(count)))); columns <= count; ++columns) {
        const int rows = (count + columns - 1) / columns;
        if (columns > 2 * rows)
            break;
        const int empty = columns * rows - count;
        if (empty < bestEmpty) {
            best = columns;
            bestEmpty = empty;
        }
    }
    return best;
}

void StationWindow::makeTiles(const QList<SlotView> &views)
{
    // Deleting a tile also takes it out of the grid layout, so the new ones start from an empty
    // grid.
    for (SlotTile *tile : qAsConst(tiles))
        delete tile;
    tiles.clear();
    tileNames.clear();
    gridColumns = columnsFor(int(views.size()));
    gridRows = (int(views.size()) + gridColumns - 1) / qMax(1, gridColumns);
    // No step of the ladder is -1, so fitTiles() cannot take its short way and has to give sizes
    // to all the new tiles.
    fittedStep = -1;
    for (int i = 0; i < views.size(); ++i) {
        auto *tile = new SlotTile(views.at(i).slot, controls, this);
        grid->addWidget(tile, i / gridColumns, i % gridColumns);
        // The tile's place is captured by value and goes out as the slot's index. It stays right
        // because present() makes new tiles whenever the names or their order change.
        connect(tile, &SlotTile::stopClicked, this, [this, i] { emit stopRequested(i); });
        connect(tile, &SlotTile::retryClicked, this, [this, i] { emit retryRequested(i); });
        connect(tile, &SlotTile::logClicked, this, [this, i] { emit logRequested(i); });
        tiles.append(tile);
        tileNames.append(views.at(i).slot);
    }
    if (scanFor) {
        // Entry 0, the next board, stays. The slots are added again in tile order, since a scan's
        // slot index is worked out from the place in this list.
        while (scanFor->count() > 1)
            scanFor->removeItem(1);
        for (const SlotView &view : views)
            scanFor->addItem(tr("for slot %1").arg(view.slot));
    }
    fitTiles();
}

// The largest letters with which every tile fits the room the window has
// for them (an operator reads them from a step away); below the smallest
// readable ones the tiles scroll.
void StationWindow::fitTiles()
{
    // This also comes before the divisions below: without views makeTiles() leaves gridRows at 0.
    if (tiles.isEmpty())
        return;
    const QMargins margins = grid->contentsMargins();
    // The viewport is measured as if no scroll bars were shown; otherwise a bar that appears would
    // shrink the room, change the fit and could make the letters jump back and forth.
    const QSize room = area->maximumViewportSize() - QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
    // The gaps between the tiles come off before the room is shared: 1206 pixels with 4 columns
    // and a spacing of 6 leave 1188, so 297 for a tile.
    const int tileWidth = (room.width() - (gridColumns - 1) * grid->horizontalSpacing()) / gridColumns;
    const int tileHeight = (room.height() - (gridRows - 1) * grid->verticalSpacing()) / gridRows;
    const QList<SlotTile::Sizes> ladder = SlotTile::ladder();
    int step = 0;
    // The first tile is measured on behalf of all. The last step is taken without a test, as there
    // is nothing smaller to fall back on; the scroll area takes over from there.
    while (step + 1 < ladder.size() && !tiles.first()->fits(ladder.at(step), QSize(tileWidth, tileHeight)))
        ++step;
    // fits() leaves the sizes it tried on the first tile, and when no tested step fits those are
    // the ones before the last step. So the first tile gets its sizes again even when the step has
    // not changed; the others still have theirs.
    if (step == fittedStep) {
        tiles.first()->setSizes(ladder.at(step));
        return;
    }
    fittedStep = step;
    for (SlotTile *tile : qAsConst(tiles))
        tile->setSizes(ladder.at(step));
}

void StationWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitTiles();
}

void StationWindow::present(const StationSummary &summary)
{
    QStringList names;
    for (const SlotView &view : summary.views)
        names.append(view.slot);
    // The comparison covers the number, names and order of the slots. After it there is one tile
    // for each view, which the indexing below relies on; with the same names the tiles are kept
    // and just updated.
    if (names != tileNames)
        makeTiles(summary.views);
    for (int i = 0; i < summary.views.size(); ++i)
        tiles.at(i)->present(summary.views.at(i), summary.imageSize);

    title->setText(summary.station);
    setWindowTitle(tr("%1 - NAVIRO2 station").arg(summary.station));
    image->setText(tr("image %1, SHA-256 %2").arg(summary.imageLabel, summary.imageSha256.left(12)));
    const double hours = double(summary.runningMs) / 3600000.0;
    // A board that found no device, was interrupted or was refused counts as FAIL and lowers the
    // yield. With 45 passed and 5 of these there are 50 boards: a yield of 90 %, and after 9000000
    // ms (2.5 hours) 20 boards an hour.
    const int notPassed = summary.failed + summary.noDevice + summary.interrupted + summary.refused;
    const int boards = summary.passed + notPassed;
    // From the first board on: the yield (passed of those tried) and the
    // boards an hour at the pace so far.
    const QString yield = boards > 0 ? tr("yield %1 %").arg(qRound(100.0 * summary.passed / boards)) : tr("yield –");
    const QString rate = boards > 0 && hours > 0 ? tr("%1 boards/h").arg(qRound(double(boards) / hours)) : tr("– boards/h");
    // Each arg() searches the text that the one before it made, the inserted yield included. Its
    // percent sign must therefore not be followed directly by a digit, or a later value would land
    // there.
    counts->setText(tr("PASS %1   FAIL %2   %3   slots %4 of %5")
                            .arg(summary.passed)
                            .arg(notPassed)
                            .arg(yield + QStringLiteral("   ") + rate)
                            .arg(summary.present())
                            .arg(summary.views.size()));
    // The button follows what the station reports, not the click: until a summary says that it
    // drains, another click asks for the drain again.
    if (drain && drainingShown != summary.draining) {
        drainingShown = summary.draining;
        drain->setText(drainingShown ? tr("R&esume") : tr("&Drain"));
        drain->setToolTip(drainingShown ? tr("Take the drain back: new boards are taken again")
                                        : tr("Take no new board; close once the updates under way have finished"));
    }
    // The first case that applies is the one shown, so a station that drains while its records are
    // blocked tells of the records. The last branch clears the text, or an old reason would stay.
    if (!summary.recordsBlockedBy.isEmpty())
        summaryNotice = tr("Records cannot be written (%1): %2 wait; no new board is taken until they are written.")
                                .arg(summary.recordsBlockedBy)
                                .arg(summary.recordsWaiting);
    else if (!summary.restartNeeded.isEmpty())
        summaryNotice = tr("Restart the station: %1. No new board is taken until then.").arg(summary.restartNeeded);
    else if (summary.draining)
        summaryNotice = tr("Draining: no new board is taken; the station closes when the updates under way have finished.");
    else if (!summary.outsideNotice.isEmpty())
        summaryNotice = summary.outsideNotice;
    else if (summary.undelivered > 0)
        summaryNotice = tr("%n record(s) wait for delivery to the factory's system (the check-out).", nullptr,
                           summary.undelivered);
    else if (!summary.labelsWaiting.isEmpty())
        summaryNotice = tr("%n label(s) waiting for their boards:", nullptr, int(summary.labelsWaiting.size()))
                + QLatin1Char(' ') + summary.labelsWaiting.join(QStringLiteral(", "));
    else
        summaryNotice.clear();
    showNotice();
}

void StationWindow::setStale(const QString &why)
{
    staleWhy = why;
    for (SlotTile *tile : qAsConst(tiles))
        tile->setStale(!why.isEmpty());
    // The notice grows to the tiles' state text if that is larger. It starts from its present
    // font, so while the station stays stale the size can grow but not shrink; an empty `why`
    // brings it back to the title's font.
    QFont font = notice->font();
    if (!why.isEmpty() && !tiles.isEmpty())
        font.setPixelSize(qMax(QFontInfo(font).pixelSize(), tiles.first()->statePixelSize()));
    else
        font = title->font();
    font.setBold(true);
    notice->setFont(font);
    showNotice();
}

void StationWindow::setRemote()
{
    // Without controls these pointers are null, hence the test. The casts give the list one type.
    for (QWidget *field : {static_cast<QWidget *>(scan), static_cast<QWidget *>(scanFor), static_cast<QWidget *>(operatorField),
                           static_cast<QWidget *>(lotField), static_cast<QWidget *>(workOrderField)})
        if (field)
            field->hide();
    setFocusProxy(nullptr);
    // With this set closeEvent() accepts at once and closeRequested() is not emitted.
    closing = true;
}

void StationWindow::setNotice(const QString &text)
{
    ownNotice = text;
    showNotice();
}

void StationWindow::showNotice()
{
    // Staleness goes before the owner's notice, and that before the summary's. Each text is kept
    // while another covers it, so clearing one brings back the next without a new summary.
    const QString text = !staleWhy.isEmpty() ? staleWhy : ownNotice.isEmpty() ? summaryNotice : ownNotice;
    notice->setText(text);
    notice->setVisible(!text.isEmpty());
}

QString StationWindow::headerText() const
{
    // isHidden() tells whether the notice itself was hidden; isVisible() would also be false while
    // the whole window is not yet shown. A part that is absent leaves an empty line.
    return QStringList {title->text(), image->text(), counts->text(), readOnly ? readOnly->text() : QString(),
                        !notice->isHidden() ? notice->text() : QString()}
            .join(QLatin1Char('\n'));
}

// A scanner's label typed into a shift's field (the operator's name, the
// lot) would become that field's text and no board's label: keys that come
// as fast as a scanner's, ending in Enter, leave the field as it was and go
// to the scan field's board.
bool StationWindow::eventFilter(QObject *watched, QEvent *event)
{
    auto *field = qobject_cast<QLineEdit *>(watched);
    if (!field || event->type() != QEvent::KeyPress || field->isReadOnly())
        return QWidget::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    const quint64 at = key->timestamp();
    // The times are unsigned, so a key stamped earlier than the last one has to be ruled out
    // before the subtraction, which would wrap to a huge gap.
    const bool quick = burst.field == field && at >= burst.lastKeyAt && at - burst.lastKeyAt <= scannerKeyGapMs;
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        // The Enter has to come as fast as the letters. AB12 with 10 ms between keys gathers four
        // letters and is a label; typed by hand at 150 ms, each letter starts a new burst and the
        // Enter goes to the field as usual.
        const bool scanned = quick && burst.typed.size() >= shortestScannedLabel;
        const QString label = burst.typed.trimmed();
        const QString before = burst.before;
        // Reset before the signal, with the needed texts copied out first, so the next key starts
        // a fresh burst whatever the receiver does.
        burst = Burst();
        if (!scanned || label.isEmpty())
            return QWidget::eventFilter(watched, event);
        // The scanned letters have already reached the field, so its earlier text is put back.
        // Swallowing the Enter below keeps the field from ending its edit, and so from sending the
        // shift, on a scan.
        field->setText(before);
        emit scanEntered(label, scanFor ? scanFor->currentIndex() - 1 : -1);
        if (scanFor)
            scanFor->setCurrentIndex(0);
        return true;
    }
    const QString text = key->text();
    if (text.isEmpty() || !text.at(0).isPrint()) {
        burst = Burst();
        return QWidget::eventFilter(watched, event);
    }
    if (!quick) {
        burst.field = field;
        // The key has not reached the field yet, so this is the text without any of the burst's
        // letters.
        burst.before = field->text();
        burst.typed.clear();
    }
    burst.typed += text;
    burst.lastKeyAt = at;
    return QWidget::eventFilter(watched, event);
}

bool StationWindow::confirmClose(int running)
{
    if (running <= 0)
        return true;
    // Enter, Space or Escape (a scanner's Enter among them) keeps the
    // station running: stopping boards is a choice made by hand.
    QMessageBox question(QMessageBox::Question, tr("Close the station"),
                         tr("%n update(s) under way would be stopped and recorded as interrupted.", nullptr, running),
                         QMessageBox::NoButton, this);
    QPushButton *keep = question.addButton(tr("Keep running"), QMessageBox::RejectRole);
    QPushButton *stopAll = question.addButton(tr("Stop %n update(s) and close", nullptr, running), QMessageBox::DestructiveRole);
    stopAll->setObjectName(QStringLiteral("stopAndClose"));
    keep->setObjectName(QStringLiteral("keepRunning"));
    question.setDefaultButton(keep);
    question.setEscapeButton(keep);
    question.exec();
    // Only a click on the stop button counts as consent; any other way out of the question keeps
    // the station running.
    const bool close = question.clickedButton() == stopAll;
    // The focus goes back to the scan field, so that the next label lands there.
    if (!close && scan)
        scan->setFocus();
    return close;
}

void StationWindow::closeEvent(QCloseEvent *event)
{
    // A window without a station of its own (attached, or one that could
    // not start) just closes.
    if (closing || !controls || tiles.isEmpty()) {
        event->accept();
        return;
    }
    // The window stays open for now. An owner that agrees calls allowClose() and closes it again,
    // and that second event is accepted above.
    event->ignore();
    emit closeRequested();
}
