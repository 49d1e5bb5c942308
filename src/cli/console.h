#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <cstdio>

// Where the messages for a person go. On a terminal each port being updated
// has one live line (percent, rate, time left) redrawn in place under the
// milestone lines; anywhere else only the milestone lines are written, never
// a carriage return.
class Console
{
public:
    Console(std::FILE *stream, bool quiet);

    void milestone(const QString &line);
    void progress(const QString &port, uint percent, qint64 imageSize);
    void portDone(const QString &port);
    // Errors go to stderr whatever else is chosen, and are never quiet.
    static void error(const QString &line);

private:
    struct LiveLine
    {
        QString port;
        QElapsedTimer clock;
        int firstPercent = -1;
        QString text;
    };
    void erase();
    void draw();

    std::FILE *stream;
    bool quiet;
    bool live;
    QList<LiveLine> lines;
    int drawnLines = 0;
    QElapsedTimer sinceDraw;
};
