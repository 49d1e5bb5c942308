#pragma once

#include "records.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// What a station (or a single run) checks and reads before it opens any
// port, the same for every front end.

// The image at `path`, or the compiled-in one when `path` is empty, with
// its facts. Read and hashed a piece at a time, so that a stop during a
// large image is heard within a piece: `*stopped` then says so, and nothing
// else is done.
bool loadImage(const QString &path, QByteArray *image, ImageFacts *facts, QString *error, bool *stopped = nullptr);

// An image that is not one of the approved ones is refused before any port
// is opened: a station must not send whatever file sits at its path.
bool imageApproved(const ImageFacts &facts, QString *error);

// With trusted keys, only an image signed by one of them is sent: its
// signature (`signaturePath`) is checked before any port is opened, and
// `facts` then name the key that signed it. Without keys there is nothing
// to check (a signature alone is refused: against what would it be?).
bool imageSigned(const QByteArray &image, const QString &signaturePath, const QStringList &trustedKeys, ImageFacts *facts,
                 QString *error);

// Which file a path names, whether or not it exists yet.
QString fileIdentity(const QString &path);

// The first two of `files` (option name, path) that name one file, as a
// message, or empty.
QString fileConflict(const QList<QPair<QString, QString>> &files);

// Raises the soft descriptor limit to the hard one; a warning when `jobs`
// at once, beside `held` descriptors kept for the whole run, may still not
// fit.
QString raiseDescriptorLimit(int jobs, int held);
