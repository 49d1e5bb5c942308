#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// An image's detached Ed25519 signature, checked against the keys a
// station trusts before any port is opened: what a maker released is what
// is flashed, whatever share the file came through.
namespace ImageSignature {

// Whether this build can check signatures (built with OpenSSL).
bool available();

// True when `signaturePath` holds a signature over `image` by one of the
// keys in `keyPaths` (Ed25519 public keys in PEM); `signedBy` is then that
// key's fingerprint (the SHA-256 of its DER SubjectPublicKeyInfo, in hex).
// Else false, and `error` says why (a key or the signature unreadable or of
// another kind, or the signature not the image's).
bool verify(const QByteArray &image, const QString &signaturePath, const QStringList &keyPaths, QString *signedBy,
            QString *error);

} // namespace ImageSignature
