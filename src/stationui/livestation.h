#pragma once

#include "station.h"
#include "textsink.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QStringList>

#include <functional>

class StationWindow;

// A station of this process in the window: what the station says becomes
// tiles, each slot's log and sound; the operator's buttons become the
// station's Stop, Retry and Drain. The window shows what the station says
// and nothing else: what a board gets and what is recorded is the station's.
class LiveStation : public QObject, public TextSink
{
    Q_OBJECT

public:
    LiveStation(StationWindow &window, QObject *parent = nullptr);
    // Says how many pictures it drew (the category naviro2station.window
    // at info level: QT_LOGGING_RULES="naviro2station.window.info=true").
    ~LiveStation() override;
    int picturesDrawn() const { return pictures; }
    // Before the station starts: its lines come here (it was made with this
    // as its TextSink).
    void attach(Station *station);

    // Rings `times` times: one for a PASS, three for a FAIL.
    using Ring = std::function<void(int times)>;
    void setRing(Ring ring) { ringer = std::move(ring); }
    // Each slot's log: the lines naviro2flash -v prints for its last board.
    QStringList log(int index) const { return logs.value(index); }
    static constexpr int maxLogLines = 400;

    // TextSink: the station's and the flasher's lines.
    void line(const QString &text) override;
    void detail(const QString &text) override;
    void failure(const QString &text) override;

private:
    void refresh();
    void note(const QString &text);
    void appendLog(int index, const QString &text);
    static void systemRing(int times);

    StationWindow &window;
    Station *station = nullptr;
    QList<SlotSetting> settings;
    QHash<int, QStringList> logs;
    QList<SlotView::Phase> lastPhases;
    Alarm *redraw = nullptr; // on the station's clock; at most five pictures a second, however busy the slots
    Ring ringer;
    int pictures = 0;
    QElapsedTimer running;
};
