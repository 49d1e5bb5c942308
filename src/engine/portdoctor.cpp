/*
 * Turns a handshake-only port search into a report that a person can read. PortDoctor lists the
 * ports, hands the wired ones to its PortSearch, and builds one finding for each attempt as the
 * search signals it. When the run ends, the Bluetooth links and the adapters without a port are
 * added and the finished report is emitted. The free functions above the class build the findings
 * and word them, without touching the doctor's state. The port list taken in start() is shared by
 * both slots, so it must stay unchanged until the run has ended.
 */
#include "portdoctor.h"

namespace {

const QString indent = QStringLiteral("  ");

QString kindText(PortLookup::PortKind kind)
{
    switch (kind) {
    case PortLookup::PortKind::Usb: return QStringLiteral("USB serial port");
    case PortLookup::PortKind::Builtin: return QStringLiteral("built-in serial port");
    case PortLookup::PortKind::Bluetooth: return QStringLiteral("Bluetooth link");
    case PortLookup::PortKind::Virtual: return QStringLiteral("a program's port, no device");
    // Leaves the switch for the general wording below; with no default label, a compiler can warn
    // when a new kind has no text.
    case PortLookup::PortKind::Unknown: break;
    }
    return QStringLiteral("serial port");
}

// Joins only the facts that are known, so an empty one leaves no stray comma. A USB port may read
// "ttyUSB0 (/dev/ttyUSB0): USB serial port, USB id 0403:6001".
QString describePort(const PortFinding &finding)
{
    const PortLookup::ListedPort &port = finding.port;
    QStringList facts {kindText(port.kind)};
    if (!port.usbId.isEmpty())
        facts.append(QStringLiteral("USB id %1").arg(port.usbId));
    // The manufacturer stands in only when there is no description.
    const QString name = port.description.isEmpty() ? port.manufacturer : port.description;
    if (!name.isEmpty())
        facts.append(name);
    if (!port.serialNumber.isEmpty())
        facts.append(QStringLiteral("serial number %1").arg(port.serialNumber));
    // A built-in port's driver ("serial8250", "port") tells a person nothing.
    if (!finding.driver.isEmpty() && port.kind == PortLookup::PortKind::Usb)
        facts.append(QStringLiteral("driver %1").arg(finding.driver));
    // Windows' device path ("\\.\COM3") is the name again, in other words.
    const QString where = port.location.isEmpty() || port.location == port.name
                    || PortLookup::windowsPortKey(port.location) == PortLookup::windowsPortKey(port.name)
            ? QString()
            : QStringLiteral(" (%1)").arg(port.location);
    return port.name + where + QStringLiteral(": ") + facts.join(QStringLiteral(", "));
}

// The first fix worth trying when no boot loader answered: an adapter
// without its port, then a port that could not be opened, then anything
// else with a fix.
QString firstFix(const DoctorReport &report)
{
    for (const Diagnosis::Advice &advice : report.machine)
        if (!advice.fix.isEmpty())
            return advice.fix;
    for (const PortFinding &finding : report.ports)
        if (finding.tried && finding.result.cause == AttemptCause::OpenFailed && !finding.advice.fix.isEmpty())
            return QStringLiteral("%1: %2").arg(finding.port.name, finding.advice.fix);
    for (const PortFinding &finding : report.ports)
        if (finding.tried && finding.result.bootLoaderAnswered && !finding.advice.fix.isEmpty())
            return QStringLiteral("%1: %2").arg(finding.port.name, finding.advice.fix);
    return QString();
}

} // namespace

QString DoctorReport::verdict() const
{
    // Tested first, so a port that answered counts even if the run was then stopped. With COM3 and
    // COM5 in the list, the text names both and the command takes COM3; constFirst() needs the
    // non-empty list this test ensures.
    if (bootLoaderFound())
        return QStringLiteral("The boot loader answers on %1: naviro2flash --port %2 updates it (or the update "
                              "window, with this device the only one connected).")
                .arg(answeredOn.join(QStringLiteral(", ")), answeredOn.constFirst());
    // Must come before the verdicts below: a list cut short cannot show that no boot loader is
    // there.
    if (interrupted)
        return QStringLiteral("Stopped before every port was looked at.");
    // An update's report: a boot loader that answered and an update that
    // did not finish is not "no boot loader".
    for (const PortFinding &finding : ports) {
        if (!finding.tried || !finding.result.bootLoaderAnswered || finding.result.updated())
            continue;
        // The percent sign before the colon is printed as it is, since only a percent sign with a
        // digit after it marks a place for arg().
        QString said = QStringLiteral("A boot loader answered on %1, and the update stopped at %2 %: %3")
                               .arg(finding.port.name)
                               .arg(finding.result.percent())
                               .arg(finding.advice.cause);
        if (!finding.advice.fix.isEmpty())
            said += QStringLiteral(". Try this first: ") + finding.advice.fix;
        return said;
    }
    // Asked before the empty list is: an adapter without a port leaves no port to list but may
    // have a fix, which helps more than advice to connect a device.
    const QString fix = firstFix(*this);
    if (!fix.isEmpty())
        return QStringLiteral("No boot loader answered. Try this first: %1").arg(fix);
    if (ports.isEmpty())
        return QStringLiteral("No serial port found: connect the device by its USB cable (a data cable; a "
                              "charging cable has no data lines) and try again.");
    return QStringLiteral("No boot loader answered on any port: start the device in its boot loader (as its manual "
                          "says), connect it, and try again.");
}

QString findingText(const PortFinding &finding)
{
    QString text = describePort(finding) + QLatin1Char('\n');
    for (const QString &note : finding.notes)
        text += indent + note + QLatin1Char('\n');
    // Written whatever the advice holds, so a finding that comes straight from describedFinding()
    // needs its cause filled in first, as onRunFinished() does.
    text += indent + finding.advice.cause + QLatin1Char('\n');
    if (!finding.advice.fix.isEmpty())
        text += indent + QStringLiteral("fix: ") + finding.advice.fix + QLatin1Char('\n');
    return text;
}

QString reportSummaryText(const DoctorReport &report)
{
    QString text;
    for (const Diagnosis::Advice &advice : report.machine) {
        text += advice.cause + QLatin1Char('\n');
        if (!advice.fix.isEmpty())
            text += indent + QStringLiteral("fix: ") + advice.fix + QLatin1Char('\n');
    }
    return text + report.verdict() + QLatin1Char('\n');
}

// Leaves `tried` false and the advice empty; the caller supplies both where they apply.
PortFinding describedFinding(const PortLookup::ListedPort &port, const QString &sysRoot)
{
    PortFinding finding;
    finding.port = port;
#ifdef Q_OS_LINUX
    finding.driver = Diagnosis::driverOf(port.name, sysRoot);
    const int latency = Diagnosis::latencyTimerMs(port.name, sysRoot);
    // The same limit as in latencyTimerWarning(): 16 ms earns a note, 1 or 2 ms does not, nor does
    // a negative value.
    if (latency > 2)
        finding.notes.append(QStringLiteral("latency timer %1 ms (naviro2flash asks the driver for 1 ms while it updates)")
                                     .arg(latency));
#elif defined(Q_OS_WIN)
    Q_UNUSED(sysRoot)
    const QString warning = PortLookup::latencyTimerWarning(port.name, PortLookup::latencyTimerMs(port.name));
    if (!warning.isEmpty())
        finding.notes.append(warning);
#else
    Q_UNUSED(sysRoot)
#endif
    return finding;
}

PortFinding examinedFinding(const PortLookup::ListedPort &port, const AttemptResult &result,
                            const Diagnosis::PortContext &context, const QString &sysRoot)
{
    PortFinding finding = describedFinding(port, sysRoot);
    finding.tried = true;
    finding.result = result;
    finding.advice = Diagnosis::advise(result, context);
    return finding;
}

QList<Diagnosis::StrandedAdapter> systemStrandedAdapters(const QString &sysRoot)
{
#ifdef Q_OS_WIN
    Q_UNUSED(sysRoot)
    return Diagnosis::adaptersWithProblems();
#else
    return Diagnosis::strandedAdapters(sysRoot);
#endif
}

QList<Diagnosis::Advice> strandedAdvice(const QList<Diagnosis::StrandedAdapter> &stranded)
{
    bool windows = false;
#ifdef Q_OS_WIN
    windows = true;
#endif
    // brltty, a braille display service, is known to claim some USB serial adapters on Linux. The
    // processes are looked through only when an adapter is stranded, and once for the whole list.
    const bool brltty = !windows && !stranded.isEmpty() && HostChecks::processRuns(QStringLiteral("brltty"));
    QList<Diagnosis::Advice> advice;
    for (const Diagnosis::StrandedAdapter &adapter : stranded)
        advice.append(Diagnosis::adviseStranded(adapter, brltty, windows));
    return advice;
}

PortDoctor::PortDoctor(QObject *parent)
    : QObject(parent)
    , search(this)
{
    // Nothing of it is sent: the session needs an image to start.
    search.setImage(QByteArray(1, '\0'));
    search.session().setHandshakeOnly(true);
    connect(&search, &PortSearch::attemptFinished, this, &PortDoctor::onAttemptFinished);
    connect(&search, &PortSearch::runFinished, this, &PortDoctor::onRunFinished);
}

bool PortDoctor::start()
{
    // A second start would clear the report and the port list that the running search's slots
    // still use.
    if (search.isRunning())
        return false;
    report = DoctorReport();
    // Kept whole, Bluetooth links included: the attempts' results bring only a name to look up
    // here, and onRunFinished() reports the links from it. With ttyUSB0, ttyUSB1 and rfcomm0
    // listed, the search gets the first two and the report ends with rfcomm0.
    listed = portLister ? portLister() : PortLookup::systemPorts();
    QStringList tried;
    for (const PortLookup::ListedPort &port : qAsConst(listed))
        if (port.kind != PortLookup::PortKind::Bluetooth)
            tried.append(port.name);
    search.setPorts(tried);
    return search.start();
}

void PortDoctor::onAttemptFinished(const AttemptResult &result)
{
    // Starts with the name alone, so an attempt on a port that is not in the list still gives a
    // finding.
    PortLookup::ListedPort port;
    port.name = result.facts.port;
    for (const PortLookup::ListedPort &candidate : qAsConst(listed))
        if (candidate.name == result.facts.port)
            port = candidate;
    const Diagnosis::PortContext context = contextReader ? contextReader(result.facts, port.kind)
                                                         : Diagnosis::contextOf(result.facts, port.kind);
    const PortFinding finding = examinedFinding(port, result, context, sysRoot);
    // Only this cause enters the port in the list that bootLoaderFound() and the verdict go by.
    if (result.cause == AttemptCause::Answered)
        report.answeredOn.append(port.name);
    report.ports.append(finding);
    emit portExamined(finding);
}

// An interrupted run ends here too, and still gets its Bluetooth and adapter findings.
void PortDoctor::onRunFinished(const RunResult &run)
{
    report.interrupted = run.interrupted;
    // Radio links were left alone: said after the wired ports.
    for (const PortLookup::ListedPort &port : qAsConst(listed)) {
        if (port.kind != PortLookup::PortKind::Bluetooth)
            continue;
        PortFinding finding = describedFinding(port, sysRoot);
        finding.advice.cause = QStringLiteral("a Bluetooth link: not opened (opening it calls its peer); the "
                                              "device is wired by USB");
        report.ports.append(finding);
        emit portExamined(finding);
    }
    // Filled in before the signal below, because verdict() takes its first fix from these entries.
    report.machine = strandedAdvice(strandedReader ? strandedReader() : systemStrandedAdapters(sysRoot));
    emit finished(report);
}
