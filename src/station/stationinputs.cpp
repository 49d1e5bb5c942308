#include "stationinputs.h"

#include "imagesignature.h"

#include "nativefile.h"
#include "signalwatcher.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <limits>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace {
// The most the boot loader's size field and one buffer in memory can take.
constexpr qint64 maxImageSize = std::numeric_limits<qint32>::max() - (1 << 16);
} // namespace

// Read and hashed a piece at a time, so that a stop during a large image
// is heard within a piece: `*stopped` then says so, and nothing else is done.
bool loadImage(const QString &path, QByteArray *image, ImageFacts *facts, QString *error, bool *stopped)
{
    const auto stopRequested = [] { return SignalWatcher::stopFlag()->load(std::memory_order_relaxed); };
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (path.isEmpty()) {
        QFile file(QStringLiteral(":/firmware.velk"));
        if (!file.open(QIODevice::ReadOnly) || (*image = file.readAll()).isEmpty()) {
            *error = QStringLiteral("the compiled-in image is missing or empty");
            return false;
        }
        facts->source = QStringLiteral("compiled-in");
        facts->label = QStringLiteral(FIRMWARE_LABEL);
    } else {
        QFile file;
        const NativeFile::Opened opened = NativeFile::open(file, path, NativeFile::Access::Read);
        if (!opened.ok) {
            *error = QStringLiteral("cannot read the image %1: %2").arg(path, opened.error);
            return false;
        }
        // A device or a pipe has no size to announce, and /dev/zero never ends.
        if (!opened.regular) {
            *error = QStringLiteral("cannot read the image %1: not a regular file").arg(path);
            return false;
        }
        if (opened.size > maxImageSize) {
            *error = QStringLiteral("the image %1 is %2 bytes; at most %3 can be sent")
                             .arg(path).arg(opened.size).arg(maxImageSize);
            return false;
        }
        constexpr qint64 piece = 8 << 20;
        image->resize(int(opened.size));
        qint64 done = 0;
        while (done < opened.size) {
            if (stopped && stopRequested()) {
                *stopped = true;
                image->clear();
                return false;
            }
            const qint64 got = file.read(image->data() + done, qMin(piece, opened.size - done));
            if (got <= 0)
                break;
            hash.addData(image->constData() + done, int(got));
            done += got;
        }
        if (file.error() != QFileDevice::NoError) {
            *error = QStringLiteral("cannot read the image %1: %2").arg(path, file.errorString());
            return false;
        }
        if (done != opened.size) {
            *error = QStringLiteral("cannot read the image %1: it changed while it was read").arg(path);
            return false;
        }
        if (image->isEmpty()) {
            *error = QStringLiteral("the image %1 is empty").arg(path);
            return false;
        }
        facts->source = NativeFile::absolute(path);
        facts->label = QFileInfo(path).fileName();
    }
    if (path.isEmpty())
        hash.addData(*image);
    facts->size = image->size();
    facts->sha256 = QString::fromLatin1(hash.result().toHex());
    return true;
}

bool imageSigned(const QByteArray &image, const QString &signaturePath, const QStringList &trustedKeys, ImageFacts *facts,
                 QString *error)
{
    if (trustedKeys.isEmpty() && signaturePath.isEmpty())
        return true;
    if (trustedKeys.isEmpty()) {
        *error = QStringLiteral("the image's signature %1 is checked against a trusted key: none is given").arg(signaturePath);
        return false;
    }
    const QString shown = facts->label.isEmpty() ? facts->source : facts->label;
    if (signaturePath.isEmpty()) {
        *error = QStringLiteral("the image %1 has no signature, and only images signed by a trusted key (%2) are sent")
                         .arg(shown, trustedKeys.join(QStringLiteral(", ")));
        return false;
    }
    QString signedBy;
    if (!ImageSignature::verify(image, signaturePath, trustedKeys, &signedBy, error)) {
        *error = QStringLiteral("the image %1 is not sent: %2").arg(shown, *error);
        return false;
    }
    facts->signedBy = signedBy;
    return true;
}

// An image that is not one of the approved ones is refused before any port
// is opened: a station must not send whatever file sits at its path.
bool imageApproved(const ImageFacts &facts, QString *error)
{
    if (facts.approvedSha256.isEmpty() || facts.approvedSha256.contains(facts.sha256))
        return true;
    *error = QStringLiteral("the image %1 has the SHA-256 %2, which is not an approved one (--expect-sha256 %3)")
                     .arg(facts.label.isEmpty() ? facts.source : facts.label, facts.sha256,
                          facts.approvedSha256.join(QStringLiteral(", ")));
    return false;
}

// Which file a path names, whether or not it exists yet: an existing file
// by what the system knows it as (a hard link, a bind mount or another case
// of its name is the same file), another by its path with links followed.
QString fileIdentity(const QString &path)
{
    const QString identity = NativeFile::identity(path);
    if (!identity.isEmpty())
        return identity;
    const QFileInfo info(path);
    if (info.exists())
        return info.canonicalFilePath();
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return (folder.isEmpty() ? info.absolutePath() : folder) + QLatin1Char('/') + info.fileName();
}

// The image, the record file and the station's table are three files: one
// named twice would have the records appended to the firmware (and flashed
// into the next board), or the table written over the records and deleted
// at the stop. The table replaces its file whole, so it must be a regular
// file or nothing yet: a device node or a pipe would be replaced.
QString fileConflict(const QList<QPair<QString, QString>> &files)
{
    for (int i = 0; i < files.size(); ++i) {
        if (files.at(i).second.isEmpty())
            continue;
        for (int j = i + 1; j < files.size(); ++j) {
            if (!files.at(j).second.isEmpty()
                && fileIdentity(files.at(i).second) == fileIdentity(files.at(j).second))
                return QStringLiteral("--%1 and --%2 name one file (%3)")
                        .arg(files.at(i).first, files.at(j).first, files.at(j).second);
        }
    }
    return QString();
}

// Many boards at once want many descriptors (each port's node, Qt's open of
// it, its lock): the soft limit is raised to the hard one, which is what
// the soft limit is for. Returns a warning when `jobs` at once, beside the
// `held` descriptors the program keeps for its whole run, may still not fit.
QString raiseDescriptorLimit(int jobs, int held)
{
#ifdef Q_OS_UNIX
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return QString();
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    // What the program holds besides (standard streams, the event loop,
    // inotify, the records), and what one update holds at most.
    const rlim_t base = 32;
    const rlim_t perJob = 4;
    const rlim_t wanted = base + rlim_t(held) + perJob * rlim_t(jobs);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted)
        return QStringLiteral("%1 ports at once may need %2 file descriptors, and this process may open %3 (hard limit): "
                              "boards will wait for them; raise the limit (ulimit -n, or LimitNOFILE= for the service)")
                .arg(jobs)
                .arg(qulonglong(wanted))
                .arg(qulonglong(limit.rlim_cur));
#else
    Q_UNUSED(jobs)
    Q_UNUSED(held)
#endif
    return QString();
}
