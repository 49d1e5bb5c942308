#include "slottile.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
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
    detail->setAlignment(Qt::AlignCenter);
    detail->setWordWrap(true);
    board->setAlignment(Qt::AlignCenter);
    board->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(name);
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
        auto *buttons = new QHBoxLayout;
        buttons->addWidget(stop);
        buttons->addWidget(retry);
        connect(stop, &QPushButton::clicked, this, &SlotTile::stopClicked);
        connect(retry, &QPushButton::clicked, this, &SlotTile::retryClicked);
        log = new QPushButton(tr("&Log"), this);
        log->setObjectName(QStringLiteral("log"));
        // A screen reader names the slot each button acts on.
        stop->setAccessibleName(tr("Stop slot %1").arg(slotName));
        retry->setAccessibleName(tr("Retry slot %1").arg(slotName));
        log->setAccessibleName(tr("Log of slot %1").arg(slotName));
        buttons->addWidget(log);
        connect(log, &QPushButton::clicked, this, &SlotTile::logClicked);
        layout->addLayout(buttons);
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
    // What to do takes two lines in a narrow tile: room for both, so that
    // its end (the action) is never cut off.
    detail->setMinimumHeight(2 * QFontMetrics(detail->font()).lineSpacing());
}

SlotTile::Sizes SlotTile::sizesFor(int rows)
{
    // Read from two metres: the slot's name and its state first, then what
    // to do. Fewer rows, larger letters.
    if (rows <= 2)
        return {28, 44, 18};
    if (rows <= 4)
        return {22, 32, 15};
    return {14, 18, 12};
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
    return view.phase == SlotView::Phase::Waiting && !view.lastResult.isEmpty();
}
} // namespace

QString SlotTile::stateText(const SlotView &view)
{
    using Phase = SlotView::Phase;
    if (keepsResult(view))
        return view.lastResult == QLatin1String("PASS") ? tr("PASS") : tr("FAIL");
    switch (view.phase) {
    case Phase::Waiting: return tr("waiting");
    case Phase::OutOfResources: return tr("waiting for the system");
    case Phase::Skipped:
    case Phase::HeldElsewhere: return tr("set aside");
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
    // Where the operator looks after a scan: the empty slots, any of which
    // the next board may go into (or the one it was scanned for).
    if (view.phase == SlotView::Phase::Waiting && !view.nextLabel.isEmpty())
        return tr("the next board takes label %1").arg(view.nextLabel);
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
    if (stateNow == state->text() && detailNow == detail->text() && boardNow == board->text() && controlsSame)
        return;
    state->setText(stateNow);
    detail->setText(detailNow);
    board->setText(boardNow);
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
    return board->text();
}
