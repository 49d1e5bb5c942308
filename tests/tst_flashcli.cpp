// naviro2flash from the outside: options, causes, exit codes, what reaches
// which device, records. The devices are simulated boot loaders in this
// process.

#include "flashprocess.h"
#include "recordedengine.h"
#include "terminalscreen.h"
#include "testimage.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QSerialPort>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "nativename.h"

#include "signingkey.h"

#include <csignal>
#include <cwchar>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using Sim = BootloaderSimulator;
// The test tables keep their cells as QVariant, so an enum used with addColumn and QFETCH has to
// be declared as a metatype first. The macro specializes a Qt template and must therefore stand at
// global scope, before the anonymous namespace opens.
Q_DECLARE_METATYPE(Sim::FaultKind)
Q_DECLARE_METATYPE(Sim::Phase)

namespace {

// Reads the image from its file in the build, not out of the program, so the tests have something
// independent to compare a device's content with. A file that cannot be opened gives an empty
// array.
QByteArray compiledInImage()
{
    // FIRMWARE_IMAGE_PATH comes from the build as a string literal, which is why it can be wrapped
    // in QStringLiteral directly.
    QFile file(QStringLiteral(FIRMWARE_IMAGE_PATH));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The lines of what a run printed, less the slow-answer warning: whether
// the simulator's answers come within 8 ms depends on how busy this machine
// is, not on the run (answersHeldByALatencyTimer reads that warning itself).
QList<QByteArray> linesOf(const QByteArray &text)
{
    // Splitting an empty text gives one empty element, not none. Skipping empty lines makes a
    // silent run compare equal to an empty list, which the quiet tests rely on. A warning is
    // dropped only when both fragments are in the same line, so any other warning still counts and
    // fails a test that expects a fixed number of lines.
    QList<QByteArray> lines;
    for (const QByteArray &line : text.trimmed().split('\n'))
        if (!line.isEmpty() && !(line.contains(": warning: ") && line.contains(": the device's answers took ")))
            lines.append(line);
    return lines;
}

// naviro2flash run by strace with `arguments` (strace's, then the program
// and its own). LeakSanitizer cannot work under a tracer, and says so by
// failing.
void underStrace(FlashProcess &flash, const QString &strace, const QStringList &arguments)
{
    // setProcessEnvironment replaces the whole environment of the child, so the copy starts from
    // the system's. Starting from an empty one would lose PATH and the locale.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The option is appended to whatever the caller's ASAN_OPTIONS already holds: the last setting
    // of a flag wins, and the others stay in force. With the variable unset the result is
    // ":detect_leaks=0", where the leading colon is just a separator.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    // Nothing is started here. The program is now strace and the tested program is one of its
    // arguments, so the caller has to call process.start() itself and not the start() that takes
    // an argument list.
    flash.process.setProcessEnvironment(environment);
    flash.process.setProgram(strace);
    flash.process.setArguments(arguments);
}

// What a failing attempt is made of in the cause table.
enum class Setup { SilentDevice, MissingPort, HeldThroughALink, HeldExclusively, HeldWithFlock, LockFile, Unpermitted, Fault };

} // namespace

// Setup lives in the anonymous namespace, yet its declaration has to come after that namespace is
// closed, for the same reason as the two at the top. It must also come before the first addColumn
// or QFETCH that uses the type.
Q_DECLARE_METATYPE(Setup)

class FlashCliTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // All tests write into the one temporary folder of the test object, and the default name is
    // the same each time. A second call without a name overwrites the first image, so a test that
    // needs two images at once must name them. An empty return value means that the file could not
    // be opened or not be written in full.
    QString writeImage(const QByteArray &bytes, const QString &name = QStringLiteral("image.bin"))
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            return QString();
        return path;
    }

    // A file that does not exist reads as no records. Tests use this both ways: to poll for a
    // record while the program still runs, and to check that a stopped run recorded nothing.
    QList<QJsonObject> recordsIn(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? FlashProcess::jsonLines(file.readAll()) : QList<QJsonObject>();
    }

private Q_SLOTS:
    // Several --port are a search in the given order, as the window's: the
    // first device updated ends it, a port not named hears nothing, and the
    // port passed over is named with its reason on stderr.
    void searchOverTheGivenPortsOnly()
    {
        // A bare pseudo-terminal with nothing behind it. The program can open it and write to it,
        // and the test later reads back from it exactly what the program sent.
        PtyPair silent;
        QVERIFY(silent.open());
        // The chunk size differs from the default one used by the other two devices. It is the
        // boot loader's answer to the handshake that decides how the image is cut up, and the
        // image must arrive whole at any size.
        auto device = openDevice(4096);
        auto later = openDevice();
        auto notNamed = openDevice();
        QVERIFY(device && later && notNamed);

        FlashProcess flash;
        // Four options name three ports. The silent one comes first, so the search must pass over
        // it before it reaches the device, and again last, where a second attempt would show as a
        // second connect frame in its pseudo-terminal.
        flash.start({QStringLiteral("--port"), silent.slavePath(), QStringLiteral("--port"), device->portPath(),
                     QStringLiteral("--port"), later->portPath(), QStringLiteral("--port"), silent.slavePath()});
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 0);
        QCOMPARE(device->image(), compiledInImage());
        QCOMPARE(device->violations(), QStringList());
        QCOMPARE(later->bytesReceived(), 0);
        QCOMPARE(notNamed->bytesReceived(), 0);
        // Named twice, tried once.
        QCOMPARE(silent.readAvailable(), Protocol::wireForm(Protocol::connectFrame().toBase64()));

        // The result line goes to stdout and the passed-over port to stderr, even though the run
        // as a whole succeeds. The time at the end of the result line varies, so only its
        // beginning is compared.
        const QList<QByteArray> out = linesOf(flash.out);
        QCOMPARE(out.size(), 1);
        QVERIFY2(out.first().startsWith(device->portPath().toUtf8() + ": updated, " + QByteArray::number(compiledInImage().size()) + " bytes in "), out.first().constData());
        QCOMPARE(linesOf(flash.err), QList<QByteArray> {"naviro2flash: " + silent.slavePath().toUtf8() + ": no boot loader answered"});
        QVERIFY2(!flash.out.contains('\r') && !flash.out.contains('\x1b'), "no redraws when stdout is not a terminal");
    }

    // Each way an attempt fails: its cause word, the one line on stderr that
    // names the port (kept under -q), the exit code, and the record.
    void failureCauses_data()
    {
        // The fault and phase columns matter to Setup::Fault rows alone. The line column holds the
        // beginning of the message after the program's name and the port, since some messages go
        // on with text that the table leaves out.
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<Sim::FaultKind>("fault");
        QTest::addColumn<Sim::Phase>("phase");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("acknowledged");

        // These two fill the fault and phase columns of the rows that do not inject anything.
        // NoAnswer is also a real fault: the "silent mid-transfer" row uses the same constant with
        // Setup::Fault, and there it does take effect.
        const auto none = Sim::FaultKind::NoAnswer;
        const auto connect = Sim::Phase::Connect;
        // Exit code 4 goes with the result "no-device", where no boot loader made itself known on
        // the port. Once one has, any later failure is exit code 1 with the result "failed",
        // whatever the cause.
        QTest::newRow("nothing answers") << Setup::SilentDevice << none << connect << 4 << "no-device" << "no-answer"
                                         << "no boot loader answered" << 0;
        QTest::newRow("no such port") << Setup::MissingPort << none << connect << 4 << "no-device" << "open-failed"
                                      << "cannot open the port: no such port" << 0;
        QTest::newRow("held by another run through another path")
                << Setup::HeldThroughALink << none << connect << 4 << "no-device" << "open-failed"
                << "cannot open the port: busy (another program holds it)" << 0;
        // Other programs that hold the port their own way; as root too, and
        // their hold is left as it was.
        QTest::newRow("held exclusively (TIOCEXCL) by another program")
                << Setup::HeldExclusively << none << connect << 4 << "no-device" << "open-failed"
                << "cannot open the port: busy (another program holds it)" << 0;
        QTest::newRow("held with flock by another program")
                << Setup::HeldWithFlock << none << connect << 4 << "no-device" << "open-failed"
                << "cannot open the port: busy (another program holds it)" << 0;
        QTest::newRow("locked by a live process (an ASCII lock file)")
                << Setup::LockFile << none << connect << 4 << "no-device" << "open-failed"
                << "cannot open the port: busy (another program holds it)" << 0;
        // The expected text stops inside the parenthesis, because the comparison is made with the
        // beginning of the line. What follows the group's name in the real message is not checked.
        QTest::newRow("permission denied") << Setup::Unpermitted << none << connect << 4 << "no-device" << "open-failed"
                                           << "cannot open the port: permission denied (add your user to the 'dialout' group" << 0;
        // A well-formed answer with another identity counts as no boot loader, hence exit code 4.
        // Compare the next row, where the identity is right and the same phase gives exit code 1.
        QTest::newRow("not the boot loader") << Setup::Fault << Sim::FaultKind::WrongIdentity << connect << 4 << "no-device"
                                             << "bad-answer" << "wrong or malformed answer to the handshake" << 0;
        // The right identity with a refusing status is a boot loader that said no.
        QTest::newRow("handshake refused") << Setup::Fault << Sim::FaultKind::BadStatus << connect << 1 << "failed"
                                           << "refused" << "the boot loader refused the handshake (status 1)" << 0;
        QTest::newRow("file refused") << Setup::Fault << Sim::FaultKind::BadStatus << Sim::Phase::FileInfo << 1 << "failed"
                                      << "refused" << "the boot loader refused the file info (status 1)" << 0;
        // The fault is planned for chunk index 2, and the message counts from one, so it says
        // chunk 3. Chunks 1 and 2 were acknowledged before it: 2 * 1024 = 2048 bytes.
        QTest::newRow("garbled chunk answer") << Setup::Fault << Sim::FaultKind::BadChecksum << Sim::Phase::Data << 1
                                              << "failed" << "bad-answer" << "wrong or malformed answer to the chunk 3" << 2048;
        // The percentage is cut, not rounded: 2048 * 100 / 5000 is 40.96 and shows as 40. An
        // answer that stays away and a line that breaks share the cause "lost" and differ in the
        // text after the byte count.
        QTest::newRow("silent mid-transfer") << Setup::Fault << none << Sim::Phase::Data << 1 << "failed" << "lost"
                                             << "lost at 40 % (2048 of 5000 bytes acknowledged): no answer to the chunk 3" << 2048;
        QTest::newRow("hung up mid-transfer") << Setup::Fault << Sim::FaultKind::HangUp << Sim::Phase::Data << 1 << "failed"
                                              << "lost" << "lost at 40 % (2048 of 5000 bytes acknowledged): the line failed" << 2048;
        // The whole image is acknowledged here, all 5000 bytes, and the attempt still fails.
        // Acknowledged bytes alone do not make an update; the reboot command must not be refused
        // either.
        QTest::newRow("reboot refused") << Setup::Fault << Sim::FaultKind::BadStatus << Sim::Phase::Reboot << 1 << "failed"
                                        << "refused" << "the boot loader refused the reboot (status 1)" << 5000;
    }
    void failureCauses()
    {
        QFETCH(Setup, setup);
        QFETCH(Sim::FaultKind, fault);
        QFETCH(Sim::Phase, phase);
        QFETCH(int, exitCode);
        QFETCH(QString, result);
        QFETCH(QString, cause);
        QFETCH(QString, line);
        QFETCH(int, acknowledged);

        // With chunks of 1024 bytes the 5000 byte image goes out as four full chunks and one of
        // 904. The third one, where the data faults sit, is thus neither the first nor the last.
        auto device = openDevice(1024);
        QVERIFY(device);
        QString port = device->portPath();
        // The holder and the descriptor are declared outside the switch, because the port has to
        // stay held until the program has finished. Inside a case they would be released before
        // the run begins.
        QSerialPort holder;
        int heldFd = -1;
        QString lockFile;
        // A failed QVERIFY returns from the function at once, so the lock file is removed by a
        // scope guard and not at the end. The guard captures the name by reference and sees the
        // value that the LockFile case assigns later; for the other rows it stays empty and
        // nothing is removed.
        const auto removeLock = qScopeGuard([&] {
            if (!lockFile.isEmpty())
                QFile::remove(lockFile);
        });
        switch (setup) {
        case Setup::SilentDevice:
            device->setSilent(true);
            break;
        case Setup::MissingPort:
            // The path lies in the test's own folder, so the row cannot hit a port that this
            // machine happens to have.
            port = dir.filePath(QStringLiteral("no-such-port"));
            break;
        case Setup::HeldThroughALink:
            // The test holds the device by its node; the run reaches it through
            // a link, as a by-path name does.
            holder.setPortName(device->portPath());
            QVERIFY(holder.open(QIODevice::ReadWrite));
            port = dir.filePath(QStringLiteral("by-path-link"));
            // QFile::link does not replace an existing file, so a link left in the shared folder
            // has to go first. The run is then given the link's path, and that same path, not the
            // node's, is what stderr and the record must name.
            QFile::remove(port);
            QVERIFY(QFile::link(device->portPath(), port));
            break;
        case Setup::HeldExclusively:
        case Setup::HeldWithFlock:
            // O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling
            // terminal, and O_NONBLOCK keeps the open from waiting for a carrier.
            heldFd = ::open(QFile::encodeName(port).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            QVERIFY(heldFd >= 0);
            // Exactly one of the two holds is taken, depending on the row. Neither is certain to
            // stop a plain open: TIOCEXCL does not bind a privileged process, and flock is
            // advisory. The program has to look for both by itself to report the port as busy.
            QVERIFY(setup == Setup::HeldExclusively ? ::ioctl(heldFd, TIOCEXCL) == 0 : ::flock(heldFd, LOCK_EX) == 0);
            break;
        case Setup::LockFile: {
            // As minicom and the UUCP tools write it, for a live process (this test).
            QString name = port.mid(int(qstrlen("/dev/")));
            // The lock file's name is the device path without "/dev/" and with the remaining
            // slashes replaced. For example, "/dev/pts/3" becomes "pts/3", then "pts_3", and the
            // file is "LCK..pts_3".
            name.replace(QLatin1Char('/'), QLatin1Char('_'));
            // The folders are tried in this order and the first one that lets this user create the
            // file is taken. Which one that is depends on the machine and on the user's rights, so
            // the program has to look in each of them.
            for (const char *folder : {"/var/lock", "/run/lock", "/tmp"}) {
                QFile lock(QString::fromLatin1(folder) + QStringLiteral("/LCK..") + name);
                if (lock.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                    // The process number is written right-justified in ten columns with a newline
                    // after it, eleven bytes in all: 1234 becomes six spaces, "1234" and the
                    // newline. It is the test's own number, so the owner of the lock is alive for
                    // as long as the run lasts.
                    lock.write(QByteArray::number(qint64(::getpid())).rightJustified(10, ' ') + '\n');
                    lockFile = lock.fileName();
                    break;
                }
            }
            QVERIFY(!lockFile.isEmpty());
            break;
        }
        case Setup::Unpermitted:
            // Mode 0 shuts out every user but root. If the test itself runs as root, the branch
            // further down starts the program as another user, or the row would test nothing.
            QVERIFY(::chmod(QFile::encodeName(port).constData(), 0) == 0);
            break;
        case Setup::Fault:
            // The chunk index 2 is passed for every row, but it has a meaning only in the data
            // phase. For the handshake, file info and reboot rows the phase alone decides where
            // the fault strikes.
            device->addFault(plannedFault(fault, phase, 2));
            device->setRebootAnswer(Sim::RebootAnswer::Ok);
            break;
        }

        // Root opens a port whatever its mode: that row runs as nobody, with
        // its files where nobody may write.
        QTemporaryDir shared;
        // Qt's permission flags use one hexadecimal digit each for owner, user, group and others,
        // so 0x7777 opens the folder to everybody. QTemporaryDir creates it for its owner alone,
        // and the row that runs as another user could then neither read the image nor write the
        // record.
        QVERIFY(QFile::setPermissions(shared.path(), QFileDevice::Permissions(0x7777)));
        const QString records = shared.filePath(QStringLiteral("causes.jsonl"));
        const QString imagePath = shared.filePath(QStringLiteral("image.bin"));
        {
            // The block ends the life of the QFile before the program starts, which closes it and
            // flushes its buffer. Without it the program might read a shorter image.
            QFile file(imagePath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(testImage(5000));
        }
        QVERIFY(QFile::setPermissions(imagePath, QFileDevice::Permissions(0x4444)));
        FlashProcess flash;
        const QStringList arguments {QStringLiteral("--port"), port, QStringLiteral("--image"), imagePath,
                                     QStringLiteral("--record"), records, QStringLiteral("-q")};
        // setpriv takes the place of the program, and the program's path moves into the argument
        // list in front of its own options. Number 65534 is the customary one for nobody. The
        // supplementary groups are cleared as well, since one of them might still grant access to
        // the port.
        if (setup == Setup::Unpermitted && ::geteuid() == 0) {
            if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
                QSKIP("running as root without setpriv to drop to another user");
            flash.process.setProgram(QStringLiteral("setpriv"));
            flash.process.setArguments(QStringList {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                    QStringLiteral("--clear-groups"), QStringLiteral(NAVIRO2FLASH_PATH)}
                                       + arguments);
            flash.process.start();
        } else {
            flash.start(arguments);
        }
        // All rows run with -q, so this also checks what quiet leaves over: nothing on stdout and
        // exactly one line on stderr.
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), exitCode);
        QCOMPARE(flash.out, QByteArray());
        const QList<QByteArray> err = linesOf(flash.err);
        QCOMPARE(err.size(), 1);
        const QByteArray expected = "naviro2flash: " + port.toUtf8() + ": " + line.toUtf8();
        QVERIFY2(err.first().startsWith(expected), err.first().constData());
        QVERIFY(!flash.err.contains("Cannot find device"));

        const QList<QJsonObject> lines = recordsIn(records);
        QCOMPARE(lines.size(), 1);
        const QJsonObject &record = lines.first();
        QCOMPARE(record.value(QStringLiteral("result")).toString(), result);
        QCOMPARE(record.value(QStringLiteral("cause")).toString(), cause);
        QCOMPARE(record.value(QStringLiteral("port")).toString(), port);
        // The text on stderr and the message in the record must end alike, so that an operator's
        // report can be matched with the log. The permission row is exempt from this comparison.
        QVERIFY(err.first().endsWith(record.value(QStringLiteral("message")).toString().toUtf8())
                || setup == Setup::Unpermitted);
        QCOMPARE(record.value(QStringLiteral("bytes_acknowledged")).toInt(), acknowledged);
        // The same integer division as the program's is expected here: 2048 acknowledged bytes
        // give 40, all 5000 give 100, and 0 gives 0.
        QCOMPARE(record.value(QStringLiteral("percent")).toInt(), acknowledged * 100 / 5000);
        if (!lockFile.isEmpty()) {
            // Finding the lock must not lead to removing it, because its owner is alive. That the
            // device received no byte shows that the port was refused before anything was sent.
            QVERIFY2(QFile::exists(lockFile), "another program's lock file was deleted");
            QCOMPARE(device->bytesReceived(), 0);
        }
        if (heldFd >= 0) {
            // The held descriptor is asked for the terminal's exclusive flag after the run. It
            // must still be 1 where the test set it, and still be 0 in the flock row, so the
            // program may neither clear another's flag nor leave one of its own behind.
            int exclusive = 0;
            QCOMPARE(::ioctl(heldFd, TIOCGEXCL, &exclusive), 0);
            QCOMPARE(exclusive, setup == Setup::HeldExclusively ? 1 : 0);
            QCOMPARE(device->bytesReceived(), 0);
            ::close(heldFd);
        }
    }

    // The image does not divide evenly: 12345 bytes in chunks of 1000 are twelve full ones and a
    // last one of 345. A successful run under --quiet has nothing to say on either stream.
    void imageFromAFile()
    {
        auto device = openDevice(1000);
        QVERIFY(device);
        const QByteArray image = testImage(12345);
        FlashProcess flash;
        flash.start({QStringLiteral("--image"), writeImage(image), QStringLiteral("--port"), device->portPath(),
                     QStringLiteral("--quiet")});
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 0);
        QCOMPARE(device->image(), image);
        QCOMPARE(flash.out, QByteArray());
        QCOMPARE(linesOf(flash.err), QList<QByteArray>());
    }

    // The phases of an attempt, each with its port.
    void verboseSaysEveryStep()
    {
        // Chunk size and image are chosen so that each of the ten chunks is exactly a tenth of the
        // image. Every multiple of ten per cent is therefore reached and has to show up in the
        // steps.
        auto device = openDevice(1000);
        QVERIFY(device);
        FlashProcess flash;
        flash.start({QStringLiteral("--image"), writeImage(testImage(10000)), QStringLiteral("--port"), device->portPath(),
                     QStringLiteral("-v")});
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 0);
        QStringList steps;
        // Each line must start with the port, and the prefix is cut off by its length: the path
        // plus two characters for the colon and the space.
        for (const QByteArray &line : linesOf(flash.out)) {
            QVERIFY2(line.startsWith(device->portPath().toUtf8() + ": "), line.constData());
            steps.append(QString::fromUtf8(line.mid(device->portPath().size() + 2)));
        }
        // The beginning is compared from the front and the end is counted from the back. The
        // progress lines in between may grow in number without breaking the comparison.
        QCOMPARE(steps.mid(0, 3), (QStringList {QStringLiteral("opened"), QStringLiteral("boot loader answered, chunk size 1000"),
                                                 QStringLiteral("file accepted")}));
        for (int tenth = 1; tenth <= 10; ++tenth)
            QVERIFY2(steps.contains(QStringLiteral("%1 %").arg(tenth * 10)), qPrintable(steps.join(QLatin1Char('|'))));
        // The last three steps are the reboot command, the summary of the answer times and the
        // result, in that order. Any new step printed after the reboot shifts these positions.
        QCOMPARE(steps.at(steps.size() - 3), QStringLiteral("reboot sent"));
        QVERIFY2(steps.at(steps.size() - 2).startsWith(QLatin1String("answers took ")), qPrintable(steps.at(steps.size() - 2)));
        QVERIFY(steps.last().startsWith(QLatin1String("updated, 10000 bytes")));
    }

    void unusableInputs_data()
    {
        // The kind is both the row's parameter and the key for the preparation in the test below.
        // A new row needs a branch there, or it silently runs as "missing".
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing") << QStringLiteral("missing");
        QTest::newRow("empty") << QStringLiteral("empty");
        QTest::newRow("directory") << QStringLiteral("directory");
        QTest::newRow("device") << QStringLiteral("device");
        QTest::newRow("unreadable") << QStringLiteral("unreadable");
        QTest::newRow("record file a directory") << QStringLiteral("record");
    }
    void unusableInputs()
    {
        QFETCH(QString, kind);
        // The default serves the "missing" row, which has no branch of its own. The "device" row
        // points at /dev/zero, which never reaches an end: a program that simply read it to the
        // end would not finish.
        QString image = dir.filePath(QStringLiteral("no-such-image"));
        QStringList extra;
        if (kind == QLatin1String("empty"))
            image = writeImage(QByteArray(), QStringLiteral("empty.bin"));
        else if (kind == QLatin1String("directory"))
            image = dir.path();
        else if (kind == QLatin1String("device"))
            image = QStringLiteral("/dev/zero");
        else if (kind == QLatin1String("record")) {
            // The image is a good one here, so the only thing left to refuse is the record file,
            // which is given as a folder. Accordingly, the error has to name the folder and not
            // the image.
            image = writeImage(testImage(10));
            extra << QStringLiteral("--record") << dir.path();
        } else if (kind == QLatin1String("unreadable")) {
            image = writeImage("secret", QStringLiteral("unreadable.bin"));
            QFile::setPermissions(image, QFileDevice::Permissions());
            // Root can read a file whatever its permissions are. Trying the open is more reliable
            // than asking for the user's number, as it also covers other privileges with the same
            // effect.
            if (QFile(image).open(QIODevice::ReadOnly))
                QSKIP("running as root: a file without permissions is still readable");
        }
        // A working device stands behind the port, so that the byte count at the end means
        // something: the bad input has to be found before the port hears anything.
        auto device = openDevice();
        QVERIFY(device);
        FlashProcess flash;
        flash.start(QStringList {QStringLiteral("--image"), image, QStringLiteral("--port"), device->portPath()} + extra);
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 3);
        QCOMPARE(linesOf(flash.err).size(), 1);
        QVERIFY(flash.err.contains(kind == QLatin1String("record") ? dir.path().toUtf8() : image.toUtf8()));
        QCOMPARE(device->bytesReceived(), 0);
    }

    // A station pinned to its approved images refuses any other before a
    // port is opened or a record file made; an approved one is sent, and its
    // records say what was approved and what it is called.
    void approvedImagesOnly_data()
    {
        // Two independent columns, and all four combinations appear. The compiled-in image is
        // bound by the approved list just like one from a file.
        QTest::addColumn<bool>("fromFile");
        QTest::addColumn<bool>("approved");
        QTest::newRow("a file, not approved") << true << false;
        QTest::newRow("the compiled-in image, not approved") << false << false;
        QTest::newRow("a file, approved among others") << true << true;
        QTest::newRow("the compiled-in image, approved") << false << true;
    }
    void approvedImagesOnly()
    {
        QFETCH(bool, fromFile);
        QFETCH(bool, approved);
        const QByteArray image = fromFile ? testImage(5000) : compiledInImage();
        // The hash is computed here from the bytes themselves. The second one belongs to a text
        // that is sent in no row; it is on the list each time, so the list is never empty and
        // never matches by accident.
        const QString sha256 = QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
        const QString other = QString::fromLatin1(QCryptographicHash::hash("another image", QCryptographicHash::Sha256).toHex());
        auto device = openDevice(1024);
        QVERIFY(device);
        const QString record = dir.filePath(QStringLiteral("approved.jsonl"));
        // The rows share one folder and one record file name. Without the removal a record of an
        // earlier row would break both the check that none was made and the check that there is
        // exactly one.
        QFile::remove(record);
        QStringList arguments {QStringLiteral("--port"), device->portPath(), QStringLiteral("--record"), record,
                               QStringLiteral("--expect-sha256"), other};
        // The right hash is given in capital letters and second in the list. The program must
        // compare without regard to case and look beyond the first entry; the record further down
        // must hold it in lower case.
        if (approved)
            arguments << QStringLiteral("--expect-sha256") << sha256.toUpper();
        if (fromFile)
            arguments << QStringLiteral("--image") << writeImage(image, QStringLiteral("fw-A00.01.41.velk"))
                      << QStringLiteral("--image-label") << QStringLiteral("A00.01.41");
        FlashProcess flash;
        flash.start(arguments);
        QVERIFY(flash.finish());
        // A refusal shares exit code 3 with unusable input files. Its one line has to show both
        // the hash found and the one expected, so that a wrong file can be told from a wrong list.
        if (!approved) {
            QCOMPARE(flash.exitCode(), 3);
            QCOMPARE(linesOf(flash.err).size(), 1);
            QVERIFY2(flash.err.contains(sha256.toLatin1()) && flash.err.contains(other.toLatin1()), flash.err.constData());
            QCOMPARE(device->bytesReceived(), 0);
            QVERIFY(!QFile::exists(record));
            return;
        }
        QCOMPARE(flash.exitCode(), 0);
        QCOMPARE(device->image(), image);
        const QList<QJsonObject> records = recordsIn(record);
        QCOMPARE(records.size(), 1);
        // The label comes from --image-label for a file and from the build for the compiled-in
        // image. The list of approved hashes is recorded in full and in the order given, with the
        // one that matched not singled out.
        QCOMPARE(records.first().value(QStringLiteral("image_label")).toString(),
                 fromFile ? QStringLiteral("A00.01.41") : QStringLiteral(FIRMWARE_LABEL));
        QCOMPARE(records.first().value(QStringLiteral("expected_sha256")).toArray(), (QJsonArray {other, sha256}));
    }

    // With a trusted key only an image it signed is sent: checked before
    // any port is opened, for one port, ports in parallel and a station
    // alike; the records name the key. A refusal sends no byte and makes
    // no record file.
    void signedImagesOnly_data()
    {
        // The last column drives the test: an empty text means that the image must be sent, any
        // other text must appear in the refusal. Three modes with three rows each and four more
        // for a single port make thirteen rows.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QString>("said"); // empty: sent
        const QString notOne = QStringLiteral("is not one over this image by a trusted key");
        const QString unsigned_ = QStringLiteral("has no signature, and only images signed by a trusted key");
        for (const char *mode : {"port", "parallel", "watch"}) {
            QTest::addRow("%s, signed", mode) << mode << "good" << QString();
            QTest::addRow("%s, signed by another key", mode) << mode << "other key" << notOne;
            QTest::addRow("%s, no signature", mode) << mode << "missing" << unsigned_;
        }
        QTest::newRow("port, the image changed after signing") << "port" << "changed image" << notOne;
        QTest::newRow("port, the signature in base64") << "port" << "base64" << QString();
        QTest::newRow("port, not a signature") << "port" << "garbage" << QStringLiteral("is no Ed25519 signature");
        QTest::newRow("port, an RSA key trusted") << "port" << "rsa key" << QStringLiteral("is a RSA key, not an Ed25519 one");
    }
    void signedImagesOnly()
    {
        QFETCH(QString, mode);
        QFETCH(QString, signature);
        QFETCH(QString, said);
        // Being static, the two keys are made once, at the first row, and shared by all the later
        // ones. Both are checked here because a key that could not be made would otherwise show up
        // as a puzzling refusal.
        static const SigningKey maker, other;
        QVERIFY(maker.valid() && other.valid());
        QTemporaryDir folder;
        const QByteArray image = testImage(3000);
        // Gives back the full path of the written file, or an empty string if it could not be
        // written in full. The file is closed when the helper returns, so the program sees all of
        // it.
        const auto write = [&](const QString &name, const QByteArray &bytes) {
            QFile file(folder.filePath(name));
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() ? file.fileName() : QString();
        };
        // The replacement works on a copy. The original stays as it was, because the signature
        // below is made over it; in the "changed image" row the file and its signature therefore
        // disagree at byte 100.
        const QString imagePath = write(QStringLiteral("fw.velk"), signature == QLatin1String("changed image")
                                                                             ? QByteArray(image).replace(100, 1, "?")
                                                                             : image);
        QByteArray sig = (signature == QLatin1String("other key") ? other : maker).sign(image);
        // The same signature as text with a newline at its end, as a command-line tool would write
        // it. It must be accepted just like the raw bytes.
        if (signature == QLatin1String("base64"))
            sig = sig.toBase64() + '\n';
        if (signature == QLatin1String("garbage"))
            sig = "-----BEGIN SIGNATURE-----\n";
        QString keyPath = write(QStringLiteral("maker.pem"), maker.publicPem());
        // The image and its signature stay good ones in this row, and only the trusted key is of
        // the wrong kind. The refusal has to be about the key.
        if (signature == QLatin1String("rsa key")) {
            const SigningKey rsa("RSA");
            keyPath = write(QStringLiteral("rsa.pem"), rsa.publicPem());
        }
        const QString record = folder.filePath(QStringLiteral("records.jsonl"));
        QStringList arguments {QStringLiteral("--image"), imagePath, QStringLiteral("--trusted-key"), keyPath,
                               QStringLiteral("--record"), record};
        // In the "missing" row the option is left out altogether, while the trusted key is still
        // given. That must be refused, not taken as a wish for an unsigned run.
        if (signature != QLatin1String("missing"))
            arguments << QStringLiteral("--image-signature") << write(QStringLiteral("fw.velk.sig"), sig);
        std::vector<std::unique_ptr<Sim>> devices;
        devices.push_back(openDevice(1024, Sim::RebootAnswer::Ok));
        if (mode == QLatin1String("parallel"))
            devices.push_back(openDevice(1024, Sim::RebootAnswer::Ok));
        // A station is given a named slot behind a link instead of the port itself. Its options
        // are added inside this loop, which works out since a watch row has exactly one device;
        // with two, the link's name would collide.
        for (const auto &device : devices) {
            QVERIFY(device);
            if (mode == QLatin1String("watch")) {
                const QString slot = folder.filePath(QStringLiteral("slot"));
                QVERIFY(QFile::link(device->portPath(), slot));
                arguments << QStringLiteral("--watch") << QStringLiteral("--port") << QStringLiteral("A=") + slot;
            } else {
                arguments << QStringLiteral("--port") << device->portPath();
            }
        }
        if (mode == QLatin1String("parallel"))
            arguments << QStringLiteral("--parallel");
        FlashProcess flash;
        flash.start(arguments);
        // The refusal rows end here for all modes alike, the station's included: it must exit by
        // itself with 3 and not keep waiting for boards.
        if (!said.isEmpty()) {
            QVERIFY(flash.finish());
            QCOMPARE(flash.exitCode(), 3);
            QVERIFY2(flash.err.contains(said.toUtf8()), flash.err.constData());
            for (const auto &device : devices)
                QCOMPARE(device->bytesReceived(), 0);
            QVERIFY(!QFile::exists(record));
            return;
        }
        // A station does not end by itself after an update. The test waits for the first record as
        // the sign that the board is done, then asks it to stop, which must give exit code 0 like
        // the other modes.
        if (mode == QLatin1String("watch")) {
            QVERIFY(QTest::qWaitFor([&] { return recordsIn(record).size() == 1; }, 30000));
            ::kill(pid_t(flash.process.processId()), SIGTERM);
        }
        QVERIFY(flash.finish());
        QVERIFY2(flash.exitCode() == 0, flash.err.constData());
        for (const auto &device : devices)
            QCOMPARE(device->image(), image);
        const QList<QJsonObject> records = recordsIn(record);
        // One record for each device, so two in the parallel mode. Each of them has to name the
        // key by the same fingerprint that the key reports for itself.
        QCOMPARE(records.size(), int(devices.size()));
        for (const QJsonObject &written : records)
            QCOMPARE(written.value(QLatin1String("image_signed_by")).toString(), maker.fingerprint());
    }

    // The records' chain as a user checks it: 0 when it holds, 1 naming the
    // first break, 3 for a file that cannot be read.
    void verifyRecords()
    {
        auto device = openDevice(1024);
        QVERIFY(device);
        QTemporaryDir folder;
        const QString record = folder.filePath(QStringLiteral("records.jsonl"));
        // Three separate runs append to one file. The chain thus has to be carried on from what
        // the file holds, not from anything kept in a process.
        for (int i = 0; i < 3; ++i) {
            FlashProcess flash;
            flash.start({QStringLiteral("--port"), device->portPath(), QStringLiteral("--image"), writeImage(testImage(2000)),
                         QStringLiteral("--record"), record});
            QVERIFY(flash.finish());
            QCOMPARE(flash.exitCode(), 0);
        }
        FlashProcess check;
        check.start({QStringLiteral("--verify-records"), record});
        QVERIFY(check.finish());
        QVERIFY2(check.exitCode() == 0, check.err.constData());
        QVERIFY2(check.out.contains(": 3 records, the chain holds"), check.out.constData());

        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray content = file.readAll();
        // The index just after the first newline is the start of the second record. The search for
        // the result begins there, so the first record stays as it was.
        const int second = content.indexOf('\n') + 1;
        content.replace(content.indexOf("\"updated\"", second), 9, "\"failed\"");
        // The file is emptied before writing because the new text is one byte shorter than the old
        // one; the last byte of the old text would otherwise remain at the end. Closing it then
        // puts the change on disk before the next run reads it.
        QVERIFY(file.resize(0) && file.write(content) == content.size());
        file.close();
        check.start({QStringLiteral("--verify-records"), record});
        QVERIFY(check.finish());
        QCOMPARE(check.exitCode(), 1);
        QVERIFY2(check.err.startsWith("naviro2flash: " + record.toUtf8() + ", line 3: its previous_sha256 is "), check.err.constData());

        // The three failures stay apart by exit code: 1 for a broken chain, 3 for a file that
        // cannot be read, and 2 for a call without a file name.
        check.start({QStringLiteral("--verify-records"), folder.filePath(QStringLiteral("none.jsonl"))});
        QVERIFY(check.finish());
        QCOMPARE(check.exitCode(), 3);
        check.start({QStringLiteral("--verify-records")});
        QVERIFY(check.finish());
        QCOMPARE(check.exitCode(), 2);
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // None of these rows may get as far as a port or a file. Several name things that do not
        // exist, such as the port "x", but the error has to be about the way the options are
        // combined.
        QTest::newRow("unknown option") << QStringList {QStringLiteral("--no-such-option")};
        QTest::newRow("stray argument") << QStringList {QStringLiteral("ttyUSB0")};
        QTest::newRow("parallel without ports") << QStringList {QStringLiteral("--parallel")};
        QTest::newRow("parallel and watch")
                << QStringList {QStringLiteral("--parallel"), QStringLiteral("--watch"), QStringLiteral("--port"), QStringLiteral("x")};
        QTest::newRow("list with a port") << QStringList {QStringLiteral("--list"), QStringLiteral("--port"), QStringLiteral("x")};
        QTest::newRow("port without a name") << QStringList {QStringLiteral("--port")};
        // An empty name given explicitly is different from the row before it, where the value is
        // missing altogether. A script with an unset variable in quotes produces this one.
        QTest::newRow("empty port name") << QStringList {QStringLiteral("--port"), QString()};
        QTest::newRow("two slots with one name")
                << QStringList {QStringLiteral("--watch"), QStringLiteral("--port"), QStringLiteral("A=/tmp/a"),
                                QStringLiteral("--port"), QStringLiteral("A=/tmp/b")};
        // An unset firmware variable in a script must not send the compiled-in image.
        QTest::newRow("empty image name") << QStringList {QStringLiteral("--image"), QString()};
        // Qt's conversion from text to a number accepts both "nan" and "inf", so checking that the
        // conversion worked is not enough. The value itself has to be tested as finite.
        QTest::newRow("restart window not a number")
                << QStringList {QStringLiteral("--watch"), QStringLiteral("--restart-window"), QStringLiteral("nan")};
        QTest::newRow("restart window infinite")
                << QStringList {QStringLiteral("--watch"), QStringLiteral("--restart-window"), QStringLiteral("inf")};
        // The two hash rows fail for different reasons: eight valid digits are too few for
        // SHA-256, which takes 64, and the next row has the right length but a letter that is no
        // hexadecimal digit.
        QTest::newRow("expected hash too short") << QStringList {QStringLiteral("--expect-sha256"), QStringLiteral("b71c0b79")};
        QTest::newRow("expected hash not hex") << QStringList {QStringLiteral("--expect-sha256"), QString(64, QLatin1Char('g'))};
        QTest::newRow("image label without an image") << QStringList {QStringLiteral("--image-label"), QStringLiteral("A00.01.41")};
        // The label is a single space, not an empty string. It must count as empty all the same,
        // so the program has to trim it before the check.
        QTest::newRow("empty image label")
                << QStringList {QStringLiteral("--image"), QStringLiteral("fw.bin"), QStringLiteral("--image-label"), QStringLiteral(" ")};
    }
    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        FlashProcess flash;
        flash.start(arguments);
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 2);
        const QList<QByteArray> err = linesOf(flash.err);
        // A usage error is always two lines on stderr here: the reason, then the pointer to the
        // help. Stdout stays empty, so that a script reading it does not take the error for a
        // result.
        QCOMPARE(err.size(), 2);
        QVERIFY(err.first().startsWith("naviro2flash: "));
        QCOMPARE(err.last(), QByteArray("Try 'naviro2flash --help'."));
        QCOMPARE(flash.out, QByteArray());
    }

    // The image, the record file and the station's table named as one file
    // (directly, through a link or a hard link), or a table that would
    // replace a pipe, a device node or anything but a table: refused before anything is read or written, and every
    // file is left as it was. %1 is the test's folder.
    void filesThatCannotBeConfused_data()
    {
        // Each row is a whole command line that is split at spaces later, so no single argument
        // may contain one. QString::arg replaces every occurrence of %1, which allows the folder
        // to appear several times in a row.
        QTest::addColumn<QString>("arguments");
        // A port that is no device: a build without the check opens nothing
        // of the system's.
        QTest::newRow("records into the image") << QStringLiteral("--port %1/none --image %1/fw.bin --record %1/fw.bin");
        QTest::newRow("records into the image through a link")
                << QStringLiteral("--port %1/none --image %1/fw.bin --record %1/link-to-fw.bin");
        QTest::newRow("records into the image through a hard link")
                << QStringLiteral("--port %1/none --image %1/fw.bin --record %1/hard-link-to-fw.bin");
        QTest::newRow("a station's records into its image")
                << QStringLiteral("--watch --port A=%1/slot --image %1/fw.bin --record %1/fw.bin");
        QTest::newRow("the table over the records")
                << QStringLiteral("--watch --port A=%1/slot --state %1/records.jsonl --record %1/records.jsonl");
        // The "/./" spells the same file in another way. Comparing the names as text would miss
        // it, just as it would miss the links in the rows above.
        QTest::newRow("the table over the image")
                << QStringLiteral("--watch --port A=%1/slot --image %1/fw.bin --state %1/./fw.bin");
        // No --record is given here, so no second option names the same file. The table has to be
        // refused because of what the existing file contains.
        QTest::newRow("the table over yesterday's records")
                << QStringLiteral("--watch --port A=%1/slot --state %1/records.jsonl");
        QTest::newRow("the table over a pipe") << QStringLiteral("--watch --port A=%1/slot --state %1/pipe");
    }
    void filesThatCannotBeConfused()
    {
        QFETCH(QString, arguments);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString at = folder.path();
        // The contents serve twice: they are written before the run and compared after it. The map
        // is walked in the same way both times, so a file added here is checked without further
        // changes.
        const QMap<QString, QByteArray> files {{QStringLiteral("fw.bin"), QByteArray("image")},
                                               {QStringLiteral("records.jsonl"), QByteArray("{\"result\":\"updated\"}\n")}};
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QFile file(at + QLatin1Char('/') + it.key());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(it.value());
        }
        QVERIFY(QFile::link(at + QStringLiteral("/fw.bin"), at + QStringLiteral("/link-to-fw.bin")));
        // Qt has no call for a hard link, as QFile::link makes a symbolic one. A hard link has no
        // target to resolve, so only the file's device and inode numbers show that both names are
        // one file.
        QCOMPARE(::link(QFile::encodeName(at + QStringLiteral("/fw.bin")).constData(),
                        QFile::encodeName(at + QStringLiteral("/hard-link-to-fw.bin")).constData()),
                 0);
        QCOMPARE(::mkfifo(QFile::encodeName(at + QStringLiteral("/pipe")).constData(), 0600), 0);

        FlashProcess flash;
        flash.start(arguments.arg(at).split(QLatin1Char(' ')));
        // Opening a pipe for writing waits until somebody reads from it. A program that went that
        // far would hang, and the limit given here turns this into a failed test.
        QVERIFY(flash.finish(20000));
        QCOMPARE(flash.exitCode(), 2);
        // The message has to begin with an option's name, so that the user learns which one to
        // change.
        QVERIFY2(linesOf(flash.err).first().startsWith("naviro2flash: --"), flash.err.constData());
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QFile file(at + QLatin1Char('/') + it.key());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), it.value());
        }
        // stat asks about the pipe without opening it, which could block. The check is for the
        // kind of the file: writing a table by renaming a new file over the old one would leave an
        // ordinary file here.
        struct stat fifo {};
        QCOMPARE(::stat(QFile::encodeName(at + QStringLiteral("/pipe")).constData(), &fifo), 0);
        QVERIFY(S_ISFIFO(fifo.st_mode));
    }

    // Help and version end before any search: a port given beside them
    // hears nothing (without one, the search would go to the system's ports).
    void helpAndVersionOpenNoPort_data()
    {
        // The option column may hold several arguments separated by spaces. Here %1 stands for an
        // image file's path, not for a folder as in the table before.
        QTest::addColumn<QString>("option");
        QTest::addColumn<QByteArray>("says");
        QTest::newRow("-h") << QStringLiteral("-h") << QByteArray("Exit status:");
        QTest::newRow("--help") << QStringLiteral("--help") << QByteArray("--verbose");
        QTest::newRow("--help-all") << QStringLiteral("--help-all") << QByteArray("  4    no boot loader answered");
        QTest::newRow("-V") << QStringLiteral("-V") << QByteArray("naviro2flash " UPDATER_VERSION "\ncompiled-in image: " FIRMWARE_LABEL ", ");
        // The hash is computed from the image file of the build, so this row also shows that the
        // image inside the program is the same one.
        QTest::newRow("--version") << QStringLiteral("--version")
                                   << QCryptographicHash::hash(compiledInImage(), QCryptographicHash::Sha256).toHex();
        // The image is the five bytes of the word "image". The expected text starts and ends with
        // a newline, so the line must stand on its own and have nothing after the hash.
        QTest::newRow("--version with a labelled image")
                << QStringLiteral("--version --image %1 --image-label A00.01.41")
                << QByteArray("\nimage: A00.01.41, 5 bytes, SHA-256 " + QCryptographicHash::hash("image", QCryptographicHash::Sha256).toHex() + '\n');
    }
    void helpAndVersionOpenNoPort()
    {
        QFETCH(QString, option);
        QFETCH(QByteArray, says);
        auto device = openDevice();
        QVERIFY(device);
        FlashProcess flash;
        // replace() is used and not arg(), because most rows contain no %1 and arg() would print a
        // warning for them. The port is added after the split and so cannot be cut apart.
        flash.start(QString(option).replace(QStringLiteral("%1"), writeImage("image", QStringLiteral("version.bin"))).split(QLatin1Char(' '))
                    + QStringList {QStringLiteral("--port"), device->portPath()});
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 0);
        QVERIFY2(flash.out.contains(says), flash.out.constData());
        QCOMPARE(flash.err, QByteArray());
        // The simulator lives in this process and takes in bytes only while the event loop runs.
        // The short wait gives anything that was sent a chance to be counted.
        QTest::qWait(100);
        QCOMPARE(device->bytesReceived(), 0);
    }

    void listShowsPortsAndOpensNone()
    {
        FlashProcess list;
        list.start({QStringLiteral("--list")});
        QVERIFY(list.finish());
        QCOMPARE(list.exitCode(), 0);
        // The heading has nine columns, so each line needs eight tabs, even where a port has no
        // value for a column. Since linesOf trims the end of the text, the last column of the last
        // line has to hold something, or its tabs would be lost.
        const QList<QByteArray> lines = linesOf(list.out);
        QVERIFY(!lines.isEmpty());
        QCOMPARE(lines.first(), QByteArray("NAME\tLOCATION\tDESCRIPTION\tMANUFACTURER\tUSB ID\tSERIAL NUMBER\tBY-PATH\tBY-ID\tKIND"));
        for (const QByteArray &line : lines)
            QCOMPARE(line.count('\t'), 8);
        FlashProcess json;
        json.start({QStringLiteral("--list"), QStringLiteral("--json")});
        QVERIFY(json.finish());
        QCOMPARE(json.exitCode(), 0);
        // The objects are checked by the keys they hold and not by their values, which differ from
        // machine to machine.
        for (const QJsonObject &port : FlashProcess::jsonLines(json.out))
            QVERIFY(port.contains(QStringLiteral("location")) && port.contains(QStringLiteral("by_path"))
                    && port.contains(QStringLiteral("kind")));
    }

    // One device per port, all at once on one thread: the good ones finish
    // while the faulty one still waits for its answer, and the run fails as a
    // whole.
    void parallelDevicesOverlap()
    {
        std::vector<std::unique_ptr<Sim>> devices;
        QStringList arguments {QStringLiteral("--parallel"), QStringLiteral("--json")};
        // The value -1 stands for "has not happened". It marks a device's first frame so that
        // later ones do not overwrite the time, and it is what a device that was never rebooted
        // keeps until the end.
        QList<qint64> firstFrame {-1, -1, -1}, rebooted {-1, -1, -1};
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 3; ++i) {
            devices.push_back(openDevice(1024));
            QVERIFY(devices.back());
            // The simulated line is slowed to this rate, or the transfers could be over too soon
            // to overlap visibly.
            devices.back()->setBaudRate(460800);
            // The index is captured by value because the loop variable has moved on, and then
            // ceased to exist, by the time the signals arrive. The lists and the clock are
            // captured by reference and outlive the run.
            connect(devices.back().get(), &Sim::frameReceived, this, [&, i] {
                if (firstFrame[i] < 0)
                    firstFrame[i] = clock.elapsed();
            });
            connect(devices.back().get(), &Sim::rebooted, this, [&, i] { rebooted[i] = clock.elapsed(); });
            arguments << QStringLiteral("--port") << devices.back()->portPath();
        }
        // Index 5 is the sixth chunk. The five before it are acknowledged, 5 * 1024 = 5120 bytes,
        // which is 25.6 per cent of 20000 and appears as 25 in the message checked at the end.
        devices[1]->addFault(plannedFault(Sim::FaultKind::NoAnswer, Sim::Phase::Data, 5));
        const QByteArray image = testImage(20000); // about 0.6 s of line each
        arguments << QStringLiteral("--image") << writeImage(image);

        FlashProcess flash;
        flash.start(arguments);
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 1);
        QCOMPARE(devices[0]->image(), image);
        QCOMPARE(devices[2]->image(), image);
        QCOMPARE(rebooted[1], -1);
        // Side by side: every device had its handshake before any finished.
        const qint64 lastStart = *std::max_element(firstFrame.begin(), firstFrame.end());
        // If the ports were served one after another, the last device's first frame would come
        // after the first device's reboot. The faulty device is left out of the minimum, since its
        // -1 would make the comparison fail.
        QVERIFY2(lastStart < qMin(rebooted[0], rebooted[2]),
                 qPrintable(QStringLiteral("last handshake at %1 ms, first reboot at %2 ms").arg(lastStart).arg(qMin(rebooted[0], rebooted[2]))));

        // The records are gathered by port because the devices finish in no fixed order. The size
        // is checked as well: a port reported twice would merely overwrite its own entry, but a
        // missing one shows.
        QMap<QString, QString> results;
        for (const QJsonObject &record : FlashProcess::jsonLines(flash.out))
            results.insert(record.value(QStringLiteral("port")).toString(), record.value(QStringLiteral("result")).toString());
        QCOMPARE(results.size(), 3);
        QCOMPARE(results.value(devices[0]->portPath()), QStringLiteral("updated"));
        QCOMPARE(results.value(devices[1]->portPath()), QStringLiteral("failed"));
        QCOMPARE(results.value(devices[2]->portPath()), QStringLiteral("updated"));
        QVERIFY(flash.err.contains(devices[1]->portPath().toUtf8() + ": lost at 25 % (5120 of 20000 bytes acknowledged)"));
    }

    // --parallel is a batch: one device updated and one port where nothing
    // answered is a batch that failed (1), not "no boot loader" (4).
    void parallelWithASilentPort()
    {
        // The same silent port alone would be exit code 4, as the cause table has it. Here it
        // still gets the result "no-device" in its own record, and only the exit code of the whole
        // differs.
        PtyPair silent;
        QVERIFY(silent.open());
        auto device = openDevice(1024);
        QVERIFY(device);
        FlashProcess flash;
        flash.start({QStringLiteral("--parallel"), QStringLiteral("--json"),
                     QStringLiteral("--port"), device->portPath(), QStringLiteral("--port"), silent.slavePath(),
                     QStringLiteral("--image"), writeImage(testImage(3000))});
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 1);
        QMap<QString, QString> results;
        for (const QJsonObject &record : FlashProcess::jsonLines(flash.out))
            results.insert(record.value(QStringLiteral("port")).toString(), record.value(QStringLiteral("result")).toString());
        const QMap<QString, QString> expected {{device->portPath(), QStringLiteral("updated")},
                                               {silent.slavePath(), QStringLiteral("no-device")}};
        QCOMPARE(results, expected);
    }

    // USB adapters hold short answers for their latency timer: each port
    // opened is asked for low latency (TIOCSSERIAL with ASYNC_LOW_LATENCY),
    // and a port that has no such setting (this pseudo-terminal) refuses
    // the question without harm: the update goes on. Its system calls are
    // traced.
    void lowLatencyIsAskedFor()
    {
        const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
        if (strace.isEmpty())
            QSKIP("strace is not installed (scripts/test installs it)");
        auto device = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(device);
        const QByteArray image = testImage(5000);
        const QString trace = dir.filePath(QStringLiteral("latency.trace"));
        FlashProcess flash;
        // strace follows the threads too (-f) and writes to a file of its own (-o), so that the
        // program's stdout and stderr stay as they are. Only ioctl calls are traced, which keeps
        // the file short and the run quick.
        underStrace(flash, strace,
                    {QStringLiteral("-f"), QStringLiteral("-e"), QStringLiteral("trace=ioctl"), QStringLiteral("-o"), trace,
                     QStringLiteral(NAVIRO2FLASH_PATH), QStringLiteral("--port"), device->portPath(), QStringLiteral("--image"),
                     writeImage(image)});
        flash.process.start();
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 0);
        QCOMPARE(device->image(), image);
        QFile traced(trace);
        QVERIFY(traced.open(QIODevice::ReadOnly));
        const QByteArray calls = traced.readAll();
        // Asked once the port is set up, just before what waits in it is
        // flushed (Qt asks for the same setting while it sets the rate).
        QByteArrayList ioctls;
        for (const QByteArray &line : calls.split('\n'))
            if (line.contains("ioctl("))
                ioctls.append(line);
        // Merely looking for TIOCGSERIAL anywhere would be satisfied by Qt's own call. So the
        // first flush is located, and the ioctl directly before it has to be the question. The
        // check that the index is above 0 makes sure there is one before it, and the check against
        // the size that a flush was found at all.
        int flush = 0;
        while (flush < ioctls.size() && !ioctls.at(flush).contains("TCFLSH"))
            ++flush;
        QVERIFY2(flush > 0 && flush < ioctls.size(), calls.constData());
        QVERIFY2(ioctls.at(flush - 1).contains("TIOCGSERIAL"), ioctls.at(flush - 1).constData());
        // Refused here: nothing is set, so nothing is to be restored.
        QVERIFY2(!calls.contains("TIOCSSERIAL"), calls.constData());
    }

    // Many ports at once: the event loop waits on one descriptor for all of
    // them (their epoll set), so that no wake-up hands every port to the
    // kernel; the ports' answers are read on the set's wake-up. Traced: no
    // poll of the loop lists as many descriptors as there are ports.
    void manyPortsOneWait()
    {
#ifndef Q_OS_LINUX
        // QSKIP returns from the test function, so on other systems nothing below is run.
        QSKIP("epoll is Linux's");
#endif
        const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
        if (strace.isEmpty())
            QSKIP("strace is not installed (scripts/test installs it)");
        // The number is both the count of devices and the limit for the descriptors in one poll.
        // It has to be clearly larger than the few descriptors that the event loop needs for
        // itself.
        constexpr int count = 8;
        std::vector<std::unique_ptr<Sim>> devices;
        // Three kinds of waiting are traced, since it depends on the system library and on Qt
        // whether poll or ppoll is called. The ports are appended to this list later, so the
        // program's path and first options must already be in it.
        QStringList arguments {QStringLiteral("-f"), QStringLiteral("-e"), QStringLiteral("trace=ppoll,poll,epoll_wait"),
                               QStringLiteral("-o"), dir.filePath(QStringLiteral("wait.trace")), QStringLiteral(NAVIRO2FLASH_PATH),
                               QStringLiteral("--parallel"), QStringLiteral("--quiet"), QStringLiteral("--image"),
                               writeImage(testImage(20000))};
        for (int i = 0; i < count; ++i) {
            devices.push_back(openDevice(1024, Sim::RebootAnswer::Ok));
            QVERIFY(devices.back());
            arguments << QStringLiteral("--port") << devices.back()->portPath();
        }
        FlashProcess flash;
        underStrace(flash, strace, arguments);
        flash.process.start();
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 0);
        for (const auto &device : devices)
            QCOMPARE(device->completedSessions(), 1);
        QFile traced(dir.filePath(QStringLiteral("wait.trace")));
        QVERIFY(traced.open(QIODevice::ReadOnly));
        // The space in " poll([" makes sure that the name begins there, so a ppoll line is not
        // taken for a poll. The descriptors are counted by their "{fd=" marks; strace repeats the
        // ready ones in the result, so the number can come out above what was polled, but not
        // below.
        int widest = 0, setWaits = 0, polls = 0;
        for (const QByteArray &line : traced.readAll().split('\n')) {
            if (line.contains("epoll_wait("))
                ++setWaits;
            if (line.contains("ppoll([") || line.contains(" poll([")) {
                ++polls;
                widest = qMax(widest, int(line.count("{fd=")));
            }
        }
        // Without any poll in the trace the widest would be 0 and the next check would pass for
        // the wrong reason. The count of epoll waits is the other half: with 8 ports at least 9
        // are needed, so the set really is in use.
        QVERIFY(polls > 0);
        QVERIFY2(widest < count, qPrintable(QStringLiteral("a poll of %1 descriptors for %2 ports").arg(widest).arg(count)));
        QVERIFY(setWaits > count);
    }

    // Answers held back by an adapter's latency timer: the record says how
    // long they took, and one warning names the likely cause.
    void answersHeldByALatencyTimer()
    {
        auto device = openDevice(1024, Sim::RebootAnswer::Ok);
        QVERIFY(device);
        // The answers are held for up to 16 ms, twice the 8 ms from which the program warns. The
        // median therefore has to lie above 8 as well.
        device->setLatencyTimer(16);
        device->setBaudRate(460800);
        const QString records = dir.filePath(QStringLiteral("latency.jsonl"));
        FlashProcess flash;
        flash.start({QStringLiteral("--port"), device->portPath(), QStringLiteral("--image"), writeImage(testImage(20000)),
                     QStringLiteral("--record"), records, QStringLiteral("-v")});
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 0);
        QFile file(records);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject record = FlashProcess::jsonLines(file.readAll()).value(0);
        // A missing field gives -1 and fails the comparison, where the usual default could be
        // taken for a measured zero.
        const double median = record.value(QStringLiteral("answer_ms_median")).toDouble(-1);
        QVERIFY2(median > 8, qPrintable(QString::number(median)));
        QVERIFY(record.value(QStringLiteral("answer_ms_p95")).toDouble() >= median);
        // The warning is counted in the raw text. linesOf cannot be used in this test, because it
        // leaves out just this line.
        QCOMPARE(flash.err.count("latency timer"), 1);
        QVERIFY2(flash.err.contains(device->portPath().toUtf8() + ": the device's answers took "), flash.err.constData());
        QVERIFY2(flash.out.contains(": answers took ") || flash.err.contains(": answers took "), flash.out.constData());
    }

    // A signal mid-transfer: the device hears nothing more, its record says
    // how far it got, and the exit code names the signal.
    void signalMidTransfer_data()
    {
        // The exit code is expected to be 128 plus the signal's number, as a shell reports it: 130
        // for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGHUP") << SIGHUP;
    }
    void signalMidTransfer()
    {
        QFETCH(int, signalNumber);
        auto device = openDevice(1024);
        QVERIFY(device);
        device->setBaudRate(460800);
        // Each signal gets its own record file. The folder is shared by the rows, and a common
        // file would hold more than the one record expected.
        const QString records = dir.filePath(QStringLiteral("interrupt-%1.jsonl").arg(signalNumber));
        FlashProcess flash;
        // The image takes 196 chunks of 1024 bytes. At the third one the transfer is far from its
        // end, so the signal cannot arrive after the last chunk.
        flash.start({QStringLiteral("--port"), device->portPath(), QStringLiteral("--image"), writeImage(testImage(200000)),
                     QStringLiteral("--record"), records});
        QTRY_VERIFY_WITH_TIMEOUT(device->dataFrameSizes().size() >= 3, 10000);
        ::kill(pid_t(flash.process.processId()), signalNumber);
        // No event is handled between the signal and this line, so the count is that of the moment
        // the signal was sent. One more frame is allowed below, as it may have been under way
        // already.
        const int framesAtSignal = device->dataFrameSizes().size();
        QVERIFY(flash.finish(10000));
        QCOMPARE(flash.exitCode(), 128 + signalNumber);
        // Whatever was already in the line has arrived by now; nothing follows.
        QTest::qWait(200);
        QVERIFY(device->dataFrameSizes().size() <= framesAtSignal + 1);
        // The second check is stricter than the one on frames: after the line has drained, not a
        // single byte may follow, be it a reboot command or part of a frame.
        const qint64 received = device->bytesReceived();
        QTest::qWait(300);
        QCOMPARE(device->bytesReceived(), received);
        QCOMPARE(device->completedSessions(), 0);

        const QList<QJsonObject> lines = recordsIn(records);
        QCOMPARE(lines.size(), 1);
        const QJsonObject &record = lines.first();
        QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("interrupted"));
        QCOMPARE(record.value(QStringLiteral("cause")).toString(), QStringLiteral("interrupted"));
        QCOMPARE(record.value(QStringLiteral("port")).toString(), device->portPath());
        // The third data frame goes out only after the second was acknowledged, and the test
        // waited for three. So at least 2 * 1024 bytes must be in the record.
        QVERIFY(record.value(QStringLiteral("bytes_acknowledged")).toInt() >= 2048);
        QVERIFY(record.value(QStringLiteral("message")).toString().startsWith(QLatin1String("interrupted at ")));
        QVERIFY(flash.err.contains(": interrupted at "));
    }

    // A stop while a large image is read (a 768 MiB file takes seconds to
    // read and hash): heard at once, and then no board is started, nothing
    // is sent, nothing is recorded. A station stopped so exits 0.
    void stopWhileTheImageLoads_data()
    {
        // The same signal gives two exit codes: 128 + 15 = 143 for a single update that did not
        // take place, but 0 for a station, for which being stopped is the normal end.
        QTest::addColumn<bool>("station");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("one update") << false << 128 + SIGTERM;
        QTest::newRow("a station") << true << 0;
    }
    void stopWhileTheImageLoads()
    {
        QFETCH(bool, station);
        QFETCH(int, exitCode);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString image = folder.filePath(QStringLiteral("large.bin"));
        {
            QFile file(image);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The shift gives 768 * 1048576 = 805306368 bytes. The cast comes first so that the
            // calculation is made in 64 bits, and a larger size put here would not overflow an
            // int.
            QVERIFY(file.resize(qint64(768) << 20)); // sparse: no disk is filled
        }
        auto device = openDevice(1024);
        QVERIFY(device);
        const QString records = folder.filePath(QStringLiteral("records.jsonl"));
        const QString slot = folder.filePath(QStringLiteral("slot"));
        QVERIFY(QFile::link(device->portPath(), slot));
        QStringList arguments {QStringLiteral("--image"), image, QStringLiteral("--record"), records};
        arguments << (station ? QStringList {QStringLiteral("--watch"), QStringLiteral("--port"), QStringLiteral("A=") + slot}
                              : QStringList {QStringLiteral("--port"), device->portPath()});
        FlashProcess flash;
        flash.start(arguments);
        // The process number is needed for the path below, and it is not known until the process
        // has started.
        QVERIFY(flash.process.waitForStarted());
        // The image is open: it is being read.
        const QString descriptors = QStringLiteral("/proc/%1/fd").arg(flash.process.processId());
        // Every entry in this folder is a link to what the descriptor has open, and the image's
        // path among the targets means that the file is open. QDir::System is needed in the
        // filter, since pipes and sockets appear as links that lead to no file.
        const auto reading = [&] {
            for (const QFileInfo &entry : QDir(descriptors).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
                if (entry.symLinkTarget() == image)
                    return true;
            return false;
        };
        // A signal sent too early would meet a program that is still starting up and would test
        // something else. Waiting for the open image places it in the middle of the reading.
        QVERIFY(QTest::qWaitFor(reading, 20000));
        ::kill(pid_t(flash.process.processId()), SIGTERM);
        QVERIFY(flash.finish(30000));
        QCOMPARE(flash.exitCode(), exitCode);
        QVERIFY2(flash.err.contains("stopped before any port was opened"), flash.err.constData());
        QCOMPARE(device->bytesReceived(), 0);
        // This holds both when the record file was not made and when it was made but left empty.
        QVERIFY(recordsIn(records).isEmpty());
    }

    // A resized terminal (SIGWINCH, also when tmux or screen attaches) is no
    // stop: the update goes on to the end.
    void resizeMidTransferStopsNothing()
    {
        auto device = openDevice(1024);
        QVERIFY(device);
        device->setBaudRate(460800);
        const QByteArray image = testImage(100000);
        FlashProcess flash;
        flash.start({QStringLiteral("--port"), device->portPath(), QStringLiteral("--image"), writeImage(image)});
        QTRY_VERIFY_WITH_TIMEOUT(device->dataFrameSizes().size() >= 3, 10000);
        // By default the system ignores this signal, so only the program's own handling of signals
        // could turn it into a stop. It is sent three times during a transfer of 98 chunks.
        for (int i = 0; i < 3; ++i)
            ::kill(pid_t(flash.process.processId()), SIGWINCH);
        QVERIFY(flash.finish(20000));
        QCOMPARE(flash.exitCode(), 0);
        QCOMPARE(device->image(), image);
        QCOMPARE(device->completedSessions(), 1);
    }

    // Nobody reads stdout any more: the update and its record go on.
    void closedStdoutKeepsTheRecord()
    {
        auto device = openDevice(1024);
        QVERIFY(device);
        const QString records = dir.filePath(QStringLiteral("closed-stdout.jsonl"));
        FlashProcess flash;
        // With -v the run writes to stdout at every step, so it does run into the missing reader
        // during the transfer and not just at the end.
        flash.start({QStringLiteral("--port"), device->portPath(), QStringLiteral("--image"), writeImage(testImage(30000)),
                     QStringLiteral("--record"), records, QStringLiteral("-v")});
        flash.process.closeReadChannel(QProcess::StandardOutput);
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 0);
        QCOMPARE(device->completedSessions(), 1);
        QCOMPARE(recordsIn(records).size(), 1);
    }

    // Records are appended, a torn last line does not swallow the next
    // record, every field is there with its type, and the port's facts are
    // those of the moment its attempt started, even when the device has left
    // before the record is written.
    void recordsHoldUpInAnAudit()
    {
        auto device = openDevice(2048);
        QVERIFY(device);
        const QString path = dir.filePath(QStringLiteral("station.jsonl"));
        // One complete record and the beginning of a second without a newline, as a power cut
        // would leave it. The program must close the torn line before it writes its own.
        const QByteArray before = "{\"started\":\"2026-01-01T00:00:00.000Z\",\"result\":\"updated\"}\n{\"started\":\"2026-01";
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(before);
        }
        const QByteArray image = testImage(5000);
        const QString imagePath = writeImage(image);
        // The port is given as a link, so that its name and the place it leads to differ, and so
        // that it can disappear during the run while the device itself goes on.
        const QString slot = dir.filePath(QStringLiteral("slot-link"));
        QFile::remove(slot);
        QVERIFY(QFile::link(device->portPath(), slot));
        // The device restarts and its link goes away the moment the image is in.
        connect(device.get(), &Sim::rebooted, this, [&] { QFile::remove(slot); });

        FlashProcess flash;
        // The image is named by a relative path and found through this working directory. The
        // record has to hold the absolute path nevertheless, since the folder of a run is not
        // known to whoever reads the record later.
        flash.process.setWorkingDirectory(dir.path());
        flash.start({QStringLiteral("--port"), slot, QStringLiteral("--image"), QStringLiteral("image.bin"),
                     QStringLiteral("--record"), path, QStringLiteral("--station"), QStringLiteral("bench-3"),
                     QStringLiteral("--operator"), QStringLiteral("Anna K\u00f6nig"), QStringLiteral("--lot"),
                     QStringLiteral("L-2026-51"), QStringLiteral("--work-order"), QStringLiteral("WO 4711")});
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 0);
        // Makes sure that the link was gone before the checks below. Had it stayed, a location
        // looked up late would pass unnoticed.
        QVERIFY(!QFile::exists(slot));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        // The old content must still be there byte for byte, followed by the one newline that ends
        // the torn line. This gives the three lines expected below: the old record, the torn one
        // and the new one.
        QVERIFY(content.startsWith(before + '\n'));
        QVERIFY(content.endsWith('\n'));
        const QList<QByteArray> lines = content.trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        QJsonParseError error;
        const QJsonObject record = QJsonDocument::fromJson(lines.last(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);

        const QStringList strings {QStringLiteral("started"), QStringLiteral("record_id"), QStringLiteral("previous_sha256"),
                                   QStringLiteral("station"), QStringLiteral("operator"),
                                   QStringLiteral("lot"), QStringLiteral("work_order"), QStringLiteral("port"),
                                   QStringLiteral("location"), QStringLiteral("by_path"), QStringLiteral("serial_number"),
                                   QStringLiteral("usb_id"), QStringLiteral("image"), QStringLiteral("image_label"),
                                   QStringLiteral("image_sha256"), QStringLiteral("result"), QStringLiteral("cause"),
                                   QStringLiteral("message"), QStringLiteral("tool_version")};
        const QStringList numbers {QStringLiteral("image_size"), QStringLiteral("bytes_acknowledged"), QStringLiteral("percent"),
                                   QStringLiteral("chunk_size"), QStringLiteral("seconds"), QStringLiteral("answer_ms_median"),
                                   QStringLiteral("answer_ms_p95")};
        // The lists name 19 texts and 7 numbers; the one added is expected_sha256, an array
        // checked on its own. The exact count makes a field that is added to the record fail here
        // until it is entered in one of the lists.
        QCOMPARE(record.keys().size(), strings.size() + numbers.size() + 1);
        QCOMPARE(record.value(QStringLiteral("expected_sha256")).toArray(), QJsonArray());
        // An --image without a label is called by its file name.
        QCOMPARE(record.value(QStringLiteral("image_label")).toString(), QStringLiteral("image.bin"));
        // A pseudo-terminal has no USB number, for example, and still the field has to be there as
        // a text. Whoever reads the records can rely on the type without testing for null.
        for (const QString &key : strings)
            QVERIFY2(record.value(key).isString(), qPrintable(key));
        for (const QString &key : numbers)
            QVERIFY2(record.value(key).isDouble(), qPrintable(key));
        // The time has to parse, be in UTC and be written with a Z. A local time without an offset
        // would parse too, but two stations' records could then not be put in order.
        const QDateTime started = QDateTime::fromString(record.value(QStringLiteral("started")).toString(), Qt::ISODateWithMs);
        QVERIFY(started.isValid());
        QCOMPARE(started.timeSpec(), Qt::UTC);
        QVERIFY(record.value(QStringLiteral("started")).toString().endsWith(QLatin1Char('Z')));
        QCOMPARE(record.value(QStringLiteral("station")).toString(), QStringLiteral("bench-3"));
        // Who and what, as given, right after the station.
        QCOMPARE(record.value(QStringLiteral("operator")).toString(), QStringLiteral("Anna K\u00f6nig"));
        QCOMPARE(record.value(QStringLiteral("lot")).toString(), QStringLiteral("L-2026-51"));
        QCOMPARE(record.value(QStringLiteral("work_order")).toString(), QStringLiteral("WO 4711"));
        // The order is checked in the raw line, because QJsonObject sorts its keys and no longer
        // knows how they were written.
        QVERIFY(lines.last().indexOf("\"station\"") < lines.last().indexOf("\"operator\"")
                && lines.last().indexOf("\"work_order\"") < lines.last().indexOf("\"port\""));
        // The port is recorded as it was given, and the location is the node it led to. The latter
        // can only have been looked up before the link was removed.
        QCOMPARE(record.value(QStringLiteral("port")).toString(), slot);
        QCOMPARE(record.value(QStringLiteral("location")).toString(), device->portPath());
        QCOMPARE(record.value(QStringLiteral("image")).toString(), imagePath);
        QCOMPARE(record.value(QStringLiteral("image_size")).toInt(), image.size());
        QCOMPARE(record.value(QStringLiteral("image_sha256")).toString(),
                 QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()));
        QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        QCOMPARE(record.value(QStringLiteral("cause")).toString(), QStringLiteral("none"));
        QCOMPARE(record.value(QStringLiteral("bytes_acknowledged")).toInt(), image.size());
        QCOMPARE(record.value(QStringLiteral("percent")).toInt(), 100);
        QCOMPARE(record.value(QStringLiteral("chunk_size")).toInt(), 2048);
        QCOMPARE(record.value(QStringLiteral("tool_version")).toString(), QStringLiteral(UPDATER_BUILD));
        QVERIFY(record.value(QStringLiteral("seconds")).toDouble() > 0);
    }

    // Names that are not UTF-8 reach the files and the port they name, and
    // the record keeps them byte for byte.
    void namesThatAreNotUtf8()
    {
        auto device = openDevice(1024);
        QVERIFY(device);
        // The bytes 0xff and 0xfe occur in no UTF-8 text, so such a name cannot pass through a
        // decoding and back unless the program takes care of it. Names are joined to this prefix
        // as bytes throughout the test.
        const QByteArray base = QFile::encodeName(dir.path()) + "/\xff\xfe-";
        const QByteArray image = testImage(3000);
        {
            // The file is opened by the system call and handed to QFile as a descriptor, since a
            // QString name would go through Qt's encoding. AutoCloseHandle makes QFile close the
            // descriptor at the end of the block.
            QFile file;
            const int fd = ::open((base + "image").constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            QVERIFY(fd >= 0 && file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle));
            QCOMPARE(file.write(image), qint64(image.size()));
        }
        // QTemporaryDir cannot remove what it cannot name.
        const auto removeRawNames = qScopeGuard([&] {
            // These are the three names made under the prefix, two by the test and the records by
            // the program. The guard removes them even when a check fails in between; unlink on
            // one that was not made does no harm.
            for (const char *name : {"image", "slot", "records"})
                ::unlink((base + name).constData());
        });
        QVERIFY(::symlink(QFile::encodeName(device->portPath()).constData(), (base + "slot").constData()) == 0);

        // QProcess would pass its arguments through the locale's encoding:
        // the shell reads the name's bytes from a file and passes them on.
        FlashProcess flash;
        flash.process.setProgram(QStringLiteral("/bin/sh"));
        // After -c, the first argument becomes $0, here the program, and the next one $1, the file
        // with the prefix. exec replaces the shell, so the exit code is the program's own. The
        // shell strips newlines at the end of a substitution, but the prefix ends in a hyphen and
        // stays whole.
        const QByteArray script = "exec \"$0\" --port \"$(cat \"$1\")slot\" --image \"$(cat \"$1\")image\" --record \"$(cat \"$1\")records\"";
        const QString baseFile = dir.filePath(QStringLiteral("base-name"));
        {
            QFile file(baseFile);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(base);
        }
        flash.process.setArguments({QStringLiteral("-c"), QString::fromLatin1(script), QStringLiteral(NAVIRO2FLASH_PATH), baseFile});
        flash.process.start();
        QVERIFY(flash.finish());
        QVERIFY2(flash.exitCode() == 0, flash.err.constData());
        QCOMPARE(device->image(), image);
        QVERIFY(flash.out.contains(base + "slot: updated"));

        QFile records;
        const int fd = ::open((base + "records").constData(), O_RDONLY);
        QVERIFY(fd >= 0 && records.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
        const QList<QJsonObject> lines = FlashProcess::jsonLines(records.readAll());
        QCOMPARE(lines.size(), 1);
        // JSON has to be valid Unicode, so the raw bytes are held in a decoded form. The image is
        // compared in that form and the port the other way round, encoded back to bytes, which
        // covers both directions.
        QCOMPARE(lines.first().value(QStringLiteral("image")).toString(), NativeName::decode(base + "image"));
        QCOMPARE(NativeName::encode(lines.first().value(QStringLiteral("port")).toString()), base + "slot");
        QCOMPARE(lines.first().value(QStringLiteral("location")).toString(), device->portPath());
    }

    // A name that leads nowhere opens nothing, not a node it resembles: the
    // sentinel device is what a name with its last byte dropped, or a
    // relative name put under /dev, would have reached.
    void missingNamesOpenNothingElse_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("not UTF-8, last byte") << QStringLiteral("trailing");
        QTest::newRow("not UTF-8, inner byte") << QStringLiteral("inner");
        QTest::newRow("relative path") << QStringLiteral("relative");
    }
    void missingNamesOpenNothingElse()
    {
        QFETCH(QString, kind);
        auto sentinel = openDevice(1024);
        QVERIFY(sentinel);
        QTemporaryDir work;
        const QByteArray base = QFile::encodeName(work.path());
        const QByteArray sentinelPath = QFile::encodeName(sentinel->portPath());
        // "dev" and "d?v" lead to the sentinel; the names given do not exist.
        QVERIFY(::symlink(sentinelPath.constData(), (base + "/dev").constData()) == 0);
        QVERIFY(::symlink(sentinelPath.constData(), (base + "/d?v").constData()) == 0);
        // Each kind comes close to an existing target in its own way: a last byte that might be
        // dropped, an inner byte that might turn into a question mark, and a relative name that
        // might be completed with "/dev/".
        QByteArray name;
        if (kind == QLatin1String("trailing"))
            name = base + "/dev\xff";
        else if (kind == QLatin1String("inner"))
            name = base + "/d\xffv";
        else
            name = sentinelPath.mid(int(qstrlen("/dev/"))); // "pts/N", looked for in the current folder

        FlashProcess flash;
        // The folder holds the two links and no "pts", so the relative name leads nowhere from
        // here. From /dev it would reach the sentinel.
        flash.process.setWorkingDirectory(work.path());
        flash.process.setProgram(QStringLiteral("/bin/sh"));
        flash.process.setArguments({QStringLiteral("-c"), QStringLiteral("exec \"$0\" --port \"$(printf \"$1\")\" -q"),
                                    QStringLiteral(NAVIRO2FLASH_PATH), QString::fromLatin1(name)});
        flash.process.start();
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 4);
        QVERIFY2(flash.err.contains(": cannot open the port: no such port"), flash.err.constData());
        QCOMPARE(sentinel->bytesReceived(), 0);
        ::unlink((base + "/dev").constData());
        ::unlink((base + "/d?v").constData());
    }

    // A pipe as the record file: the record arrives, and no sync of a pipe
    // is taken for a failure.
    void recordsIntoAPipe()
    {
        auto device = openDevice(1024);
        QVERIFY(device);
        const QString fifo = dir.filePath(QStringLiteral("records.fifo"));
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        // The reading end has to be open before the program starts, or the program would find no
        // reader when it opens the pipe for writing. O_NONBLOCK lets this open return at once
        // although there is no writer yet.
        const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        FlashProcess flash;
        flash.start({QStringLiteral("--port"), device->portPath(), QStringLiteral("--image"), writeImage(testImage(3000)),
                     QStringLiteral("--record"), fifo});
        QVERIFY(flash.finish());
        char buffer[4096];
        // The pipe keeps the record after the program has ended, as long as this end is open, so
        // it can be read afterwards. One read is enough for a single record, which is expected to
        // fit into the buffer.
        const ssize_t got = ::read(reader, buffer, sizeof buffer);
        ::close(reader);
        QCOMPARE(flash.exitCode(), 0);
        // fsync fails on a pipe with an error that says nothing about the data. The program must
        // not report it, so stderr has to be empty.
        QCOMPARE(linesOf(flash.err), QList<QByteArray>());
        QVERIFY(got > 0);
        const QList<QJsonObject> lines = FlashProcess::jsonLines(QByteArray(buffer, int(got)));
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
    }

    // Live lines only where a terminal can draw them, and cut to its width.
    void liveLinesOnATerminal_data()
    {
        QTest::addColumn<QString>("term");
        QTest::addColumn<bool>("drawn");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("columns");
        // At 55 characters, and with the folder in front of it, the name alone is wider than the
        // 40 columns of the terminal. An uncut live line would wrap and spoil the redrawing.
        const QString longName = QStringLiteral("pci-0000:00:14.0-usb-0:1.4.3:1.0-port0-with-a-long-name");
        QTest::newRow("xterm") << QStringLiteral("xterm") << true << longName << 40;
        QTest::newRow("dumb") << QStringLiteral("dumb") << false << longName << 40;
        // Two columns a character: cut by columns, not by characters.
        QTest::newRow("wide characters") << QStringLiteral("xterm") << true
                                         << QString(40, QChar(0x7aef)) << 100;
    }
    void liveLinesOnATerminal()
    {
        QFETCH(QString, term);
        QFETCH(bool, drawn);
        QFETCH(QString, name);
        QFETCH(int, columns);
        auto device = openDevice(1024);
        QVERIFY(device);
        device->setBaudRate(460800);
        const QString slot = dir.filePath(name);
        QFile::remove(slot);
        QVERIFY(QFile::link(device->portPath(), slot));
        TerminalScreen terminal;
        QVERIFY(terminal.open(columns));
        FlashProcess flash;
        // The terminal has to be attached before the start, because the program looks at its
        // stdout and at TERM to decide whether it draws.
        terminal.attach(flash.process, term);
        flash.start({QStringLiteral("--port"), slot, QStringLiteral("--image"), writeImage(testImage(40000))});
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 0);
        const QByteArray screen = terminal.written();
        QVERIFY(screen.contains(slot.toUtf8() + ": updated"));
        // An escape byte anywhere in the output is the sign of drawing, so it must be present on
        // the capable terminal and absent on the dumb one. The result line is expected on both.
        QCOMPARE(screen.contains('\x1b'), drawn);
        if (!drawn)
            return;
        // Each live line, once the cursor moves are taken out, fits the width.
        int liveLines = 0;
        // The final result line is left out, because it is meant to stay on the screen and may be
        // longer than the terminal is wide.
        for (const QString &line : terminal.lines()) {
            if (line.contains(QLatin1String(": updated")))
                continue;
            // wcwidth gives 2 for a wide character, 0 for a combining one and -1 for what cannot
            // be printed, which is counted as 0 here. Forty wide characters take 80 columns, so a
            // cut by characters would allow a line twice as wide as it should be.
            int width = 0;
            for (const uint codePoint : line.toUcs4())
                width += qMax(0, ::wcwidth(wchar_t(codePoint)));
            // The width has to stay below the number of columns, not just reach it: a line that
            // fills the last column can make a terminal wrap.
            QVERIFY2(width < columns, qPrintable(line));
            liveLines += line.contains(QLatin1Char('%')) ? 1 : 0;
        }
        // At least one line with a percentage must have been seen, or the loop would have proved
        // nothing about live lines.
        QVERIFY2(liveLines > 0, screen.constData());
    }

    // A name with an escape sequence of its own cannot clear the screen or
    // colour the lines: shown escaped.
    void controlCharactersInANameAreShownEscaped()
    {
        auto device = openDevice(1024);
        QVERIFY(device);
        // The name contains the sequence that clears a terminal's screen. It is a valid file name
        // on this system, since only the slash and the zero byte are excluded.
        const QString link = dir.filePath(QStringLiteral("evil\x1b[2Jname"));
        QFile::remove(link);
        QVERIFY(QFile::link(device->portPath(), link));
        FlashProcess flash;
        flash.start({QStringLiteral("--port"), link, QStringLiteral("--image"), writeImage(testImage(3000))});
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 0);
        QVERIFY(!flash.out.contains('\x1b'));
        // The escape byte appears as the four visible characters \x1b, and the rest of the name is
        // unchanged, so the user can still tell which port is meant.
        QVERIFY2(flash.out.contains("evil\\x1b[2Jname: updated"), flash.out.constData());
    }

    // The compiled-in image is named as such, with its label.
    void compiledInImageRecord()
    {
        auto device = openDevice(4096);
        QVERIFY(device);
        FlashProcess flash;
        // With --json the records take stdout, and the result line for people moves to stderr,
        // which the last check looks for. Without --image the record says "compiled-in" where a
        // path would otherwise stand.
        flash.start({QStringLiteral("--port"), device->portPath(), QStringLiteral("--json")});
        QVERIFY(flash.finish());
        QCOMPARE(flash.exitCode(), 0);
        const QList<QJsonObject> records = FlashProcess::jsonLines(flash.out);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().value(QStringLiteral("image")).toString(), QStringLiteral("compiled-in"));
        QCOMPARE(records.first().value(QStringLiteral("image_label")).toString(), QStringLiteral(FIRMWARE_LABEL));
        QVERIFY(flash.err.contains(": updated, "));
    }
};

// The guiless main creates a QCoreApplication: the simulated devices need its event loop to
// answer, but no display is needed.
QTEST_GUILESS_MAIN(FlashCliTest)
#include "tst_flashcli.moc"
