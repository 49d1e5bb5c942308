#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>

#include "textsink.h"

#include <cstdio>

// Where the messages for a person go. Progress and successes go to `out`
// (stdout, or stderr when stdout carries JSON) and -q silences them; failures
// and errors go to stderr, always. On a terminal each port being updated has
// one live line (percent, rate, time left) redrawn in place under the other
// lines; anywhere else, or with TERM=dumb, no escape sequence is written.
// Writes are best effort and never wait (see OutputQueue): a closed, paused
// or stalled stream never stops an update.
class Console : public TextSink
{
public:
    Console(std::FILE *out, bool quiet, bool verbose);

    void line(const QString &text) override;
    void detail(const QString &text) override;   // -v only
    void failure(const QString &text) override;  // stderr, never quiet
    void progress(const QString &port, qint64 acknowledged, qint64 total) override;
    void portDone(const QString &port) override;
    // A station's table in place of the per-port lines; drawn only where
    // the live lines are (a terminal, not -q).
    void setBlock(const QStringList &block) override;
    void redraw();
    // How many rows a block may take on this terminal without scrolling
    // (a block taller than that cannot be redrawn in place).
    int blockRows() const override;
    void bell() override;
    bool isLive() const override { return live; }

    // Before a Console exists: "naviro2flash: <text>" on stderr.
    static void error(const QString &text);
    // Text written at once, outside the queue (--help, --version, --list):
    // on Unix in the locale's encoding, on Windows as UTF-8, or UTF-16 to a
    // console.
    static void print(std::FILE *stream, const QString &text);
    static bool canDraw(std::FILE *stream);
    // Started where nobody typed its command: on Windows the only process
    // on its console, as Explorer starts a console program that is
    // double-clicked (the console closes with it). Never elsewhere.
    static bool startedOnItsOwn();
    // Waits for a line on standard input (Enter); false at its end (the
    // window closed, Ctrl-C, no input at all).
    static bool waitForEnter();

private:
    struct LiveLine
    {
        QString port;
        QElapsedTimer clock;
        qint64 firstBytes = -1;
        QString text;
    };
    int takeErase();
    QByteArray drawn();
    QString clip(const QString &text) const;

    std::FILE *out;
    int outFd;
    bool quiet;
    bool verbose;
    bool live;
    QList<LiveLine> lines;
    QStringList block;
    int drawnLines = 0;
    QElapsedTimer sinceDraw;
};
