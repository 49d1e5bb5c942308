/*
 * Checks a detached Ed25519 signature over an image held in memory against a list of PEM public
 * keys. The signature file is read and brought to its 64 raw bytes first; then the keys are loaded
 * and tried in the order given, and the first that fits ends the search with its fingerprint. A
 * key that cannot be loaded ends it too, with an error, even if a later key would have fitted.
 * Built without OpenSSL, the same functions exist but verification always fails.
 */
#include "imagesignature.h"

#include <QCryptographicHash>
#include <QFile>

#include <cctype>

#ifdef UPDATER_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#endif

namespace {

constexpr qint64 maxFileSize = 1 << 20; // a key or a signature is a few hundred bytes

bool readSmall(const QString &path, const char *what, QByteArray *bytes, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the %1 %2: %3").arg(QLatin1String(what), path, file.errorString());
        return false;
    }
    *bytes = file.read(maxFileSize + 1);
    // One byte more than the limit was asked for, so a file of exactly 1048576 bytes passes and a
    // longer one is refused without being read whole.
    if (bytes->size() > maxFileSize) {
        *error = QStringLiteral("the %1 %2 is larger than any %1").arg(QLatin1String(what), path);
        return false;
    }
    return true;
}

// 64 bytes as they are, or in base64 (as a text file carries them).
bool signatureBytes(const QByteArray &file, QByteArray *signature)
{
    // Length decides the form: 64 raw bytes written in base64 take 88 characters with padding, so
    // the two cannot be confused.
    if (file.size() == 64) {
        *signature = file;
        return true;
    }
    const QByteArray text = file.trimmed();
    // fromBase64 skips characters outside its alphabet, so a damaged text could still decode to 64
    // bytes; it is refused here instead. A line break inside the text is refused too, since
    // trimmed() removes only those at the ends.
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
            return false;
    *signature = QByteArray::fromBase64(text);
    return signature->size() == 64;
}

} // namespace

#ifdef UPDATER_HAVE_OPENSSL

namespace {

struct KeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

bool readKey(const QString &path, Key *key, QString *fingerprint, QString *error)
{
    QByteArray pem;
    if (!readSmall(path, "trusted key", &pem, error))
        return false;
    // The BIO reads straight from pem's memory without copying it, so pem has to outlive the BIO.
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    key->reset(bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr);
    BIO_free(bio);
    if (!*key) {
        *error = QStringLiteral("the trusted key %1 is not a public key in PEM (-----BEGIN PUBLIC KEY-----)").arg(path);
        return false;
    }
    if (EVP_PKEY_get_id(key->get()) != EVP_PKEY_ED25519) {
        *error = QStringLiteral("the trusted key %1 is a %2 key, not an Ed25519 one")
                         .arg(path, QString::fromLatin1(EVP_PKEY_get0_type_name(key->get())));
        return false;
    }
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, which is why it is released
    // with OPENSSL_free once hashed. Hashing this DER form keeps the fingerprint independent of
    // the PEM file's line breaks.
    unsigned char *der = nullptr;
    const int length = i2d_PUBKEY(key->get(), &der);
    if (length <= 0) {
        *error = QStringLiteral("the trusted key %1 cannot be read back").arg(path);
        return false;
    }
    *fingerprint = QString::fromLatin1(
            QCryptographicHash::hash(QByteArray(reinterpret_cast<const char *>(der), length), QCryptographicHash::Sha256).toHex());
    OPENSSL_free(der);
    return true;
}

bool signedWith(EVP_PKEY *key, const QByteArray &image, const QByteArray &signature)
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (!context)
        return false;
    // Ed25519 signs the message itself: no digest of ours in between.
    const bool good = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1
            && EVP_DigestVerify(context, reinterpret_cast<const unsigned char *>(signature.constData()), size_t(signature.size()),
                                reinterpret_cast<const unsigned char *>(image.constData()), size_t(image.size()))
                    == 1;
    EVP_MD_CTX_free(context);
    return good;
}

} // namespace

bool ImageSignature::available()
{
    return true;
}

bool ImageSignature::verify(const QByteArray &image, const QString &signaturePath, const QStringList &keyPaths,
                            QString *signedBy, QString *error)
{
    QByteArray file;
    if (!readSmall(signaturePath, "signature", &file, error))
        return false;
    QByteArray signature;
    if (!signatureBytes(file, &signature)) {
        *error = QStringLiteral("the signature %1 is no Ed25519 signature (64 bytes, raw or in base64)").arg(signaturePath);
        return false;
    }
    // With no keys the loop never runs and the answer is false.
    QStringList tried;
    for (const QString &path : keyPaths) {
        Key key;
        QString fingerprint;
        if (!readKey(path, &key, &fingerprint, error))
            return false;
        if (signedWith(key.get(), image, signature)) {
            *signedBy = fingerprint;
            return true;
        }
        // 16 hex digits are the first 8 bytes of the hash, enough to name a key in the message;
        // signedBy gets all 64.
        tried.append(QStringLiteral("%1 (SHA-256 %2)").arg(path, fingerprint.left(16)));
    }
    *error = QStringLiteral("the signature %1 is not one over this image by a trusted key (%2): the image is not the one signed, or another key signed it")
                     .arg(signaturePath, tried.join(QStringLiteral(", ")));
    return false;
}

#else

bool ImageSignature::available()
{
    return false;
}

bool ImageSignature::verify(const QByteArray &, const QString &, const QStringList &, QString *, QString *error)
{
    *error = QStringLiteral("this build cannot check image signatures (it was built without OpenSSL)");
    return false;
}

#endif
