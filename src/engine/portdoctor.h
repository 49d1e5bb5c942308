#pragma once

#include "diagnosis.h"
#include "portsearch.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

// What a look at one port found: what it is, how its handshake went (or why
// it was not tried) and, where that is not the boot loader, the cause and
// the fix.
struct PortFinding
{
    PortLookup::ListedPort port;
    QString driver;          // Linux: the tty's driver
    QStringList notes;       // facts worth knowing that stop nothing (a slow latency timer)
    bool tried = false;      // a handshake was attempted (never on a radio link)
    AttemptResult result;
    Diagnosis::Advice advice;
};

struct DoctorReport
{
    QList<PortFinding> ports;
    QList<Diagnosis::Advice> machine; // what is wrong outside any port (an adapter without a port)
    QStringList answeredOn;           // the ports whose boot loader answered
    bool interrupted = false;

    bool bootLoaderFound() const { return !answeredOn.isEmpty(); }
    // What to do next, in one paragraph.
    QString verdict() const;
};

// A port's finding as a few lines for a person: its name and what it is,
// then the handshake or the cause and its fix, each indented.
QString findingText(const PortFinding &finding);
// The machine's findings and the verdict, to follow the ports' lines.
QString reportSummaryText(const DoctorReport &report);

// `port` as the system describes it beyond a handshake: its driver, a slow
// latency timer.
PortFinding describedFinding(const PortLookup::ListedPort &port, const QString &sysRoot = QStringLiteral("/sys"));
// `port`'s finding for an attempt on it that ended as `result`.
PortFinding examinedFinding(const PortLookup::ListedPort &port, const AttemptResult &result,
                            const Diagnosis::PortContext &context, const QString &sysRoot = QStringLiteral("/sys"));
// The USB serial adapters this system shows without a port, with what to do.
QList<Diagnosis::Advice> strandedAdvice(const QList<Diagnosis::StrandedAdapter> &stranded);
QList<Diagnosis::StrandedAdapter> systemStrandedAdapters(const QString &sysRoot = QStringLiteral("/sys"));

// Looks at every serial port for the boot loader without updating anything:
// each port but a radio link is opened and sent the handshake, and nothing
// follows it; what the system tells about each port and about adapters
// that have none is gathered beside. Where the ports, the lines and the
// system's facts come from is set from outside, so that tests play them.
class PortDoctor : public QObject
{
    Q_OBJECT

public:
    using ContextReader = std::function<Diagnosis::PortContext(const PortFacts &, PortLookup::PortKind)>;
    using StrandedReader = std::function<QList<Diagnosis::StrandedAdapter>()>;

    explicit PortDoctor(QObject *parent = nullptr);

    void setPortLister(PortSearch::PortLister lister) { portLister = std::move(lister); }
    void setLineOpener(LineOpener opener) { search.session().setLineOpener(std::move(opener)); }
    void setContextReader(ContextReader reader) { contextReader = std::move(reader); }
    void setStrandedReader(StrandedReader reader) { strandedReader = std::move(reader); }
    void setSysRoot(const QString &root) { sysRoot = root; }
    UpdateSession &session() { return search.session(); }

    bool start();
    void stop() { search.stop(); }

Q_SIGNALS:
    void portExamined(const PortFinding &finding);
    void finished(const DoctorReport &report);

private:
    void onAttemptFinished(const AttemptResult &result);
    void onRunFinished(const RunResult &run);

    PortSearch search;
    PortSearch::PortLister portLister;
    ContextReader contextReader;
    StrandedReader strandedReader;
    QString sysRoot = QStringLiteral("/sys");
    QList<PortLookup::ListedPort> listed;
    DoctorReport report;
};
