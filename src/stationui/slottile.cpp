#include "slottile.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

SlotTile::SlotTile(const QString &slotName, bool controls, QWidget *parent)
    : QFrame(parent)
    , name(new QLabel(slotName, this))
    , state(new QLabel(this))
    , detail(new QLabel(this))
    , board(new QLabel(this))
{
    setObjectName(QStringLiteral("tile ") + slotName);
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    name->setObjectName(QStringLiteral("name"));
    state->setObjectName(QStringLiteral("state"));
    detail->setObjectName(QStringLiteral("detail"));
    board->setObjectName(QStringLiteral("board"));
    QFont nameFont = name->font();
    nameFont.setBold(true);
    name->setFont(nameFont);
    state->setAlignment(Qt::AlignCenter);
    // A longer state than the tile was sized for ("PASS, restarting" in
    // Spanish) takes a second line rather than widen every tile.
    state->setWordWrap(true);
    detail->setAlignment(Qt::AlignCenter);
    detail->setWordWrap(true);
    board->setAlignment(Qt::AlignCenter);
    board->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // What is not the state gives way: the board's line is cut (whole in
    // its tip), what to do wraps, so that a tile's width is its state's.
    board->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(2);
    // The buttons beside the slot's name: a row of their own would cost a
    // line of every tile.
    auto *top = new QHBoxLayout;
    top->setSpacing(4);
    top->addWidget(name, 1);
    layout->addLayout(top);
    layout->addWidget(state, 1);
    layout->addWidget(detail);
    layout->addWidget(board);
    if (controls) {
        stop = new QPushButton(tr("&Stop"), this);
        retry = new QPushButton(tr("&Retry"), this);
        stop->setObjectName(QStringLiteral("stop"));
        retry->setObjectName(QStringLiteral("retry"));
        // Clicked, never pressed by a key: a scanner's Enter or a label's
        // space must not stop or retry a board.
        for (QPushButton *button : {stop, retry}) {
            button->setFocusPolicy(Qt::NoFocus);
            button->setAutoDefault(false);
        }
        top->addWidget(stop);
        top->addWidget(retry);
        connect(stop, &QPushButton::clicked, this, &SlotTile::stopClicked);
        connect(retry, &QPushButton::clicked, this, &SlotTile::retryClicked);
        log = new QPushButton(tr("&Log"), this);
        log->setObjectName(QStringLiteral("log"));
        // A screen reader names the slot each button acts on.
        stop->setAccessibleName(tr("Stop slot %1").arg(slotName));
        retry->setAccessibleName(tr("Retry slot %1").arg(slotName));
        log->setAccessibleName(tr("Log of slot %1").arg(slotName));
        top->addWidget(log);
        connect(log, &QPushButton::clicked, this, &SlotTile::logClicked);
        for (QPushButton *button : {stop, retry, log})
            button->setToolTip(button->accessibleName());
    }
    setScale(24);
}

int SlotTile::statePixelSize() const
{
    return QFontInfo(state->font()).pixelSize();
}

void SlotTile::setSizes(const Sizes &sizes)
{
    const auto sized = [](QLabel *label, int pixels, bool bold) {
        QFont font = label->font();
        font.setPixelSize(pixels);
        font.setBold(bold);
        label->setFont(font);
    };
    sized(name, sizes.namePx, true);
    sized(state, sizes.statePx, true);
    sized(detail, sizes.detailPx, false);
    sized(board, sizes.detailPx, false);
    // Small tiles (many slots): their buttons as symbols, named in their
    // tips and to a screen reader; the words would be wider than the tile.
    const bool small = sizes.statePx < 24;
    // The board's serial number cannot be read from across the hall in a
    // small tile: it is in the tile's tip, and the line's room goes to
    // what to do.
    board->setHidden(small);
    layout()->setContentsMargins(small ? QMargins(4, 3, 4, 3) : QMargins(8, 6, 8, 6));
    const struct
    {
        QPushButton *button;
        QStyle::StandardPixmap symbol;
        QString words;
    } buttons[] = {{stop, QStyle::SP_MediaStop, tr("&Stop")},
                   {retry, QStyle::SP_BrowserReload, tr("&Retry")},
                   {log, QStyle::SP_FileDialogDetailedView, tr("&Log")}};
    for (const auto &b : buttons) {
        if (!b.button)
            continue;
        QFont font = b.button->font();
        font.setPixelSize(qMax(12, sizes.detailPx));
        b.button->setFont(font);
        b.button->setText(small ? QString() : b.words);
        b.button->setIcon(small ? style()->standardIcon(b.symbol) : QIcon());
    }
    // What to do takes two lines in a narrow tile: room for both, so that
    // its end (the action) is never cut off.
    detail->setMinimumHeight(2 * QFontMetrics(detail->font()).lineSpacing());
}

QList<SlotTile::Sizes> SlotTile::ladder()
{
    return {{28, 44, 18}, {26, 40, 17}, {24, 36, 16}, {22, 32, 15}, {20, 28, 14},
            {18, 24, 13}, {16, 21, 12}, {14, 18, 12}, {12, 16, 12}};
}

bool SlotTile::fits(const Sizes &sizes, const QSize &box)
{
    setSizes(sizes);
    using Phase = SlotView::Phase;
    const QMargins margins = layout()->contentsMargins();
    const int inner = box.width() - margins.left() - margins.right() - 2 * frameWidth();
    const QFontMetrics stateMetrics(state->font());
    for (Phase phase : {Phase::Flashing, Phase::Passed, Phase::Failed, Phase::Waiting, Phase::CheckingIn, Phase::NeedsScan}) {
        SlotView view;
        view.phase = phase;
        view.percent = 100;
        if (stateMetrics.horizontalAdvance(stateText(view)) > inner)
            return false;
    }
    int nameRow = QFontMetrics(name->font()).horizontalAdvance(name->text());
    int rowHeight = QFontMetrics(name->font()).height();
    for (QPushButton *button : {stop, retry, log}) {
        if (!button)
            continue;
        nameRow += 4 + button->sizeHint().width();
        rowHeight = qMax(rowHeight, button->sizeHint().height());
    }
    if (nameRow > inner)
        return false;
    // What to do for the common endings, wrapped as the tile will wrap it.
    const QFontMetrics detailMetrics(detail->font());
    int detailHeight = 2 * detailMetrics.lineSpacing();
    SlotView failed;
    failed.phase = Phase::Failed;
    failed.failedAt = QStringLiteral("00:00:00");
    failed.remedy = SlotView::Remedy::ReseatAndRetry;
    SlotView passed;
    passed.phase = Phase::Passed;
    passed.passedAt = QStringLiteral("00:00:00");
    SlotView checking;
    checking.phase = Phase::CheckingIn;
    for (const SlotView &view : {failed, passed, checking})
        detailHeight = qMax(detailHeight, detailMetrics.boundingRect(QRect(0, 0, inner, 100000), Qt::TextWordWrap | Qt::AlignCenter,
                                                                      detailText(view, 0)).height());
    const int spacing = layout()->spacing();
    int height = margins.top() + rowHeight + spacing + stateMetrics.lineSpacing() + spacing + detailHeight + margins.bottom()
            + 2 * frameWidth();
    if (!board->isHidden())
        height += spacing + detailMetrics.lineSpacing();
    return height <= box.height();
}

void SlotTile::setStale(bool on)
{
    if (stale == on)
        return;
    stale = on;
    present(shown, shownImageSize);
}

void SlotTile::setScale(int statePointSize)
{
    QFont font = state->font();
    font.setPointSize(statePointSize);
    font.setBold(true);
    state->setFont(font);
}

namespace {
// An empty slot that keeps its last board's result in sight.
bool keepsResult(const SlotView &view)
{
    // Only the Waiting phase can show an old result. As soon as the slot enters another phase,
    // that phase's own text and colour take over, even if lastResult is still filled.
    return view.phase == SlotView::Phase::Waiting && !view.lastResult.isEmpty();
}
} // namespace

QString SlotTile::stateText(const SlotView &view)
{
    using Phase = SlotView::Phase;
    // Comes before the switch, which would otherwise answer "waiting" for this slot. Any kept
    // result other than PASS reads as FAIL.
    if (keepsResult(view))
        return view.lastResult == QLatin1String("PASS") ? tr("PASS") : tr("FAIL");
    // There is no default, so a compiler that checks enum switches can point out a phase without a
    // text. The empty string after the switch covers a value outside the enum.
    switch (view.phase) {
    case Phase::Waiting: return tr("waiting");
    case Phase::OutOfResources: return tr("waiting for the system");
    case Phase::Skipped:
    case Phase::HeldElsewhere: return tr("set aside");
    // A negative percent means that no progress is known yet; 0 already counts as progress and
    // reads "flashing 0 %".
    case Phase::Flashing: return view.percent < 0 ? tr("flashing") : tr("flashing %1 %").arg(view.percent);
    case Phase::Asking: return tr("PASS, asking");
    case Phase::Restarting: return tr("PASS, restarting");
    case Phase::Passed: return tr("PASS");
    case Phase::Restarted: return tr("PASS, restarted");
    case Phase::Failed: return tr("FAIL");
    case Phase::CheckingIn: return tr("checking in");
    case Phase::NeedsScan: return tr("scan the label");
    }
    return QString();
}

QString SlotTile::detailText(const SlotView &view, qint64 imageSize)
{
    using Phase = SlotView::Phase;
    // Where the operator looks after a scan: the empty slots, any of which
    // the next board may go into (or the one it was scanned for).
    if (view.phase == Phase::Waiting && !view.nextLabel.isEmpty())
        return tr("put in the next board: it takes label %1").arg(view.nextLabel);
    if (keepsResult(view))
        return view.lastCause.isEmpty() ? tr("at %1; taken out, put in the next board").arg(view.lastAt)
                                        : tr("at %1: %2; taken out, put in the next board").arg(view.lastAt, view.lastCause);
    switch (view.phase) {
    case Phase::Waiting: return tr("put a board in");
    case Phase::OutOfResources: return tr("out of %1; the board waits").arg(view.cause);
    case Phase::Skipped: return tr("same port as another slot; not flashed");
    case Phase::HeldElsewhere: return tr("another station's board (%1); not flashed").arg(view.cause);
    case Phase::Flashing: {
        if (view.percent < 0 || view.rateKBps <= 0)
            return tr("asking the boot loader");
        const qint64 left = qMax<qint64>(0, imageSize * (100 - view.percent) / 100);
        const int seconds = int(double(left) / 1000.0 / view.rateKBps + 0.5);
        return tr("%1:%2 left, %3 kB/s")
                .arg(seconds / 60)
                .arg(seconds % 60, 2, 10, QLatin1Char('0'))
                .arg(view.rateKBps, 0, 'f', 1);
    }
    case Phase::Asking: return tr("passed at %1; the board came back and is asked").arg(view.passedAt);
    case Phase::Restarting: return tr("passed at %1").arg(view.passedAt);
    case Phase::Passed:
    case Phase::Restarted:
        return view.passedAt.isEmpty() ? tr("remove the board")
                                        : tr("passed at %1; remove the board").arg(view.passedAt);
    case Phase::Failed: {
        // One action in the operator's words; the engineer's cause is in Log.
        QString action;
        switch (view.remedy) {
        case SlotView::Remedy::ReseatAndRetry: action = tr("re-seat the board, then press Retry"); break;
        case SlotView::Remedy::Retry: action = tr("press Retry, or take the board out"); break;
        case SlotView::Remedy::SetAside: action = tr("set the board aside; put in the next one"); break;
        case SlotView::Remedy::CallEngineering: action = tr("call engineering: the reason is in Log"); break;
        case SlotView::Remedy::None: return tr("at %1: %2; remove the board").arg(view.failedAt, view.cause);
        }
        return tr("at %1: %2").arg(view.failedAt, action);
    }
    case Phase::CheckingIn: return tr("the factory's system is asked whether to flash it");
    case Phase::NeedsScan: return tr("the board waits, unflashed, for its label");
    }
    return QString();
}

QString SlotTile::boardText(const SlotView &view)
{
    // A slot that waits with no kept result has no board to describe, whatever the view's fields
    // hold. With a kept result the line goes on naming the board it belongs to.
    if (view.phase == SlotView::Phase::Waiting && !keepsResult(view))
        return QString();
    QStringList parts;
    if (!view.scanned.isEmpty())
        parts.append(tr("label %1").arg(view.scanned));
    if (!view.serialNumber.isEmpty())
        parts.append(tr("board %1").arg(view.serialNumber));
    if (!view.usbId.isEmpty())
        parts.append(tr("USB %1").arg(view.usbId));
    if (!view.node.isEmpty())
        parts.append(view.node);
    // The general board text is a fallback, used only when label, serial number, USB id and node
    // are all empty.
    if (parts.isEmpty() && !view.board.isEmpty())
        parts.append(view.board);
    return parts.join(QStringLiteral(" · "));
}

QColor SlotTile::colour(const SlotView &view)
{
    using Phase = SlotView::Phase;
    // Lighter than while the board is in: the result is the last board's.
    if (keepsResult(view))
        return view.lastResult == QLatin1String("PASS") ? QColor(0xb8, 0xe8, 0xb8) : QColor(0xf6, 0xb0, 0xb0);
    // The colours group the phases by what they ask of the operator: grey for an empty slot, blue
    // for work under way, green for every form of passed, red for failed, amber for a board that
    // is not being flashed and waits or is set aside.
    switch (view.phase) {
    case Phase::Waiting: return QColor(0xe0, 0xe0, 0xe0);
    case Phase::Flashing:
    case Phase::CheckingIn: return QColor(0x9c, 0xc8, 0xf0);
    case Phase::Asking:
    case Phase::Restarting:
    case Phase::Passed:
    case Phase::Restarted: return QColor(0x7c, 0xd6, 0x7c);
    case Phase::Failed: return QColor(0xf0, 0x6c, 0x6c);
    case Phase::NeedsScan:
    case Phase::OutOfResources:
    case Phase::Skipped:
    case Phase::HeldElsewhere: return QColor(0xf5, 0xc2, 0x42);
    }
    return QColor();
}

void SlotTile::present(const SlotView &view, qint64 imageSize)
{
    // Forty-eight tiles at ten pictures a second: only what changed is
    // set, so that an unchanged tile is neither laid out nor painted again.
    shown = view;
    shownImageSize = imageSize;
    // A stopped station's tiles are grey from across the hall: what they
    // say is how it was, not how it is.
    const QColor background = stale ? QColor(0xc8, 0xc8, 0xc8) : colour(view);
    const QColor text = stale ? QColor(0x60, 0x60, 0x60) : QColor(Qt::black);
    if (palette().color(QPalette::Window) != background || palette().color(QPalette::WindowText) != text) {
        QPalette colours = palette();
        colours.setColor(QPalette::Window, background);
        // Dark text on every state's colour, whatever the system's theme.
        colours.setColor(QPalette::WindowText, text);
        setPalette(colours);
    }
    const QString stateNow = stateText(view);
    const QString detailNow = detailText(view, imageSize);
    const QString boardNow = boardText(view);
    const bool controlsSame = !stop
            || (stop->isEnabled() == (view.state == SlotState::State::Flashing)
                && retry->isEnabled() == Station::canRetry(view));
    if (stateNow == state->text() && detailNow == detail->text() && boardNow == boardFull && controlsSame)
        return;
    state->setText(stateNow);
    detail->setText(detailNow);
    boardFull = boardNow;
    showBoard();
    // For assistive technology the state, and an update's progress in
    // steps of ten: not every percent and rate the screen shows (ten name
    // changes a second while a board flashes).
    const QString spoken = view.phase == SlotView::Phase::Flashing && view.percent >= 0
            ? tr("%1: flashing, %2 %").arg(name->text()).arg(view.percent / 10 * 10)
            : name->text() + QStringLiteral(": ") + stateNow + (detailNow.isEmpty() ? QString() : QStringLiteral(", ") + detailNow);
    if (accessibleName() != spoken)
        setAccessibleName(spoken);
    if (stop)
        stop->setEnabled(view.state == SlotState::State::Flashing);
    if (retry)
        retry->setEnabled(Station::canRetry(view));
}

// Reads the label, not a view, so it tells what the last present() left there and is empty before
// the first one.
QString SlotTile::stateShown() const
{
    return state->text();
}

QString SlotTile::detailShown() const
{
    return detail->text();
}

QString SlotTile::boardShown() const
{
    return boardFull;
}

void SlotTile::showBoard()
{
    const QString shown = board->fontMetrics().elidedText(boardFull, Qt::ElideMiddle, qMax(0, board->width()));
    if (board->text() != shown)
        board->setText(shown);
    board->setToolTip(shown == boardFull ? QString() : boardFull);
    setToolTip(board->isHidden() ? boardFull : QString());
}

void SlotTile::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    showBoard();
}
