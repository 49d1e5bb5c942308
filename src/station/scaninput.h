#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;
class QFileSystemWatcher;
class QFile;

// Labels from a barcode scanner that something else writes down: one per
// line, from a FIFO, a file that grows, or standard input ("-"). A FIFO or
// a pipe wakes the event loop when a line comes, a file when it changes (and
// once a second besides, for changes nobody reports). A FIFO stays open for
// the next writer after one leaves.
class ScanInput : public QObject
{
    Q_OBJECT

public:
    explicit ScanInput(QObject *parent = nullptr);
    ~ScanInput() override;
    // A regular file is read from its end: what it held before is not a
    // label of a board to come. False, with the reason.
    bool open(const QString &path, QString *error);

    // A label longer than this is no label (a file of something else).
    static constexpr int longestLabel = 256;

Q_SIGNALS:
    void scanned(const QString &label);
    // Nothing more will come (standard input closed, or a read failed).
    void ended(const QString &why);
    // A line that is not taken as a label, with why.
    void refused(const QString &why);
    // The file read was replaced, and the new one is read from its start.
    void followed(const QString &what);

private:
    void readMore();
    void drain();
    void followReplacement();
    static QString notALabel(const QByteArray &line);
    void take(const QByteArray &bytes);
    void end(const QString &why);

    QString path;
    int fd = -1;
    bool ownsFd = false;
    bool regular = false;
    QSocketNotifier *notifier = nullptr;
    QFileSystemWatcher *watcher = nullptr;
    QByteArray partial;
};
