/*
 * Turns what a running station says into pictures, logs and sound, and the window's buttons into
 * calls on the station. A change starts a short alarm; when it fires, refresh() takes one summary,
 * hands it to the window and compares each slot's phase with the picture before to decide what to
 * ring. Text comes in two ways, as slot events with an index and as lines that start with a slot's
 * path, and both end in appendLog(). Nothing is connected until attach() is called.
 */
#include "livestation.h"

#include "slottile.h"
#include "stationwindow.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <QTime>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(stationWindowLog, "naviro2station.window", QtWarningMsg)

LiveStation::LiveStation(StationWindow &window, QObject *parent)
    : QObject(parent)
    , window(window)
    , ringer(&LiveStation::systemRing)
{
    running.start();
}

LiveStation::~LiveStation()
{
    const double seconds = double(running.elapsed()) / 1000.0;
    qCInfo(stationWindowLog, "pictures drawn: %d in %.1f s", pictures, seconds);
}

void LiveStation::attach(Station *attached)
{
    station = attached;
    settings = station->slotSettings();
    redraw = station->timers().make(this);
    redraw->setInterval(200);
    connect(redraw, &Alarm::timeout, this, &LiveStation::refresh);
    connect(station, &Station::changed, this, [this] {
        // An alarm already running is left alone: started again on each change, it would put the
        // picture off for as long as changes keep coming.
        if (!redraw->isActive())
            redraw->start();
    });
    connect(station, &Station::updateStarted, this, [this](int index) { logs.remove(index); });
    connect(station, &Station::slotEvent, this, [this](int index, const QString &text, bool) { appendLog(index, text); });
    connect(&window, &StationWindow::stopRequested, station, &Station::stopSlot);
    connect(&window, &StationWindow::retryRequested, station, &Station::retrySlot);
    connect(&window, &StationWindow::scanEntered, station, [attached](const QString &label, int slotIndex) {
        attached->scan(label, slotIndex);
    });
    connect(&window, &StationWindow::drainRequested, station, &Station::drain);
    connect(&window, &StationWindow::resumeRequested, station, &Station::resume);
    connect(&window, &StationWindow::shiftChanged, station, &Station::setWho);
    connect(&window, &StationWindow::logRequested, this, [this](int index) {
        auto *dialog = new QDialog(&window);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setObjectName(QStringLiteral("log"));
        dialog->setWindowTitle(tr("Slot %1: log").arg(settings.value(index).name));
        // The text is copied as the dialog opens; later lines do not appear in it.
        auto *text = new QPlainTextEdit(log(index).join(QLatin1Char('\n')), dialog);
        text->setReadOnly(true);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
        connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
        auto *layout = new QVBoxLayout(dialog);
        layout->addWidget(text);
        layout->addWidget(buttons);
        dialog->resize(640, 360);
        dialog->show();
    });
    refresh();
}

void LiveStation::refresh()
{
    if (!station)
        return;
    const StationSummary summary = station->summary();
    window.present(summary);
    ++pictures;
    // Sound on a new result: the operator looks at the fixture, not here.
    for (int i = 0; i < summary.views.size(); ++i) {
        const SlotView::Phase phase = summary.views.at(i).phase;
        // A slot with no picture before counts as Waiting, so a result already there in the first
        // picture rings too.
        const SlotView::Phase before = lastPhases.value(i, SlotView::Phase::Waiting);
        if (phase != before && phase == SlotView::Phase::Passed)
            ringer(1);
        else if (phase != before && phase == SlotView::Phase::Failed)
            ringer(3);
    }
    lastPhases.clear();
    for (const SlotView &view : summary.views)
        lastPhases.append(view.phase);
}

void LiveStation::appendLog(int index, const QString &text)
{
    QStringList &lines = logs[index];
    lines.append(QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")) + text);
    // Each call adds one line, so taking one away is enough: the 401st pushes out the oldest.
    if (lines.size() > maxLogLines)
        lines.removeFirst();
}

// The flasher's lines begin with the port, which is a slot's path.
void LiveStation::note(const QString &text)
{
    // With a slot at /dev/ttyACM1, "/dev/ttyACM1: done" puts "done" in that slot's log. The colon
    // in the prefix keeps a line of /dev/ttyACM10 out of it. A line that fits no slot is dropped.
    for (int i = 0; i < settings.size(); ++i) {
        const QString prefix = settings.at(i).path + QStringLiteral(": ");
        if (text.startsWith(prefix)) {
            appendLog(i, text.mid(prefix.size()));
            return;
        }
    }
}

void LiveStation::line(const QString &text)
{
    note(text);
}

void LiveStation::detail(const QString &text)
{
    note(text);
}

void LiveStation::failure(const QString &text)
{
    note(text);
}

void LiveStation::systemRing(int times)
{
    // Three rings sound at 0, 300 and 600 ms. The timers return at once, so the window goes on
    // drawing meanwhile.
    for (int i = 0; i < times; ++i)
        QTimer::singleShot(i * 300, qApp, [] { QApplication::beep(); });
}
