/*
 * Generates a key pair in memory with OpenSSL and holds it for the object's lifetime. The exported
 * PEM and the fingerprint both derive from that one key's public half. Check valid() before the
 * other methods, which pass the key on unchecked.
 */
#pragma once

#include <QByteArray>
#include <QCryptographicHash>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

// A maker's signing key, made by the test: its public half in PEM as a
// station is given it, its fingerprint as records name it, and detached
// signatures over whatever it is given.
class SigningKey
{
public:
    // RSA has its own branch because its key generation reads a bit count from the variadic
    // arguments, which must be exactly a size_t.
    explicit SigningKey(const char *type = "ED25519")
        : key(qstrcmp(type, "RSA") == 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                                        : EVP_PKEY_Q_keygen(nullptr, nullptr, type))
    {
    }
    ~SigningKey() { EVP_PKEY_free(key); }
    // The destructor frees the key, so a copy would free it twice.
    SigningKey(const SigningKey &) = delete;
    SigningKey &operator=(const SigningKey &) = delete;

    bool valid() const { return key != nullptr; }

    QByteArray publicPem() const
    {
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char *data = nullptr;
        // The BIO still owns these bytes; QByteArray copies them before BIO_free.
        const long size = BIO_get_mem_data(bio, &data);
        QByteArray pem(data, int(size));
        BIO_free(bio);
        return pem;
    }

    QString fingerprint() const
    {
        // Starting from null makes i2d_PUBKEY allocate the buffer, hence OPENSSL_free below.
        unsigned char *der = nullptr;
        const int length = i2d_PUBKEY(key, &der);
        const QByteArray bytes(reinterpret_cast<const char *>(der), length);
        OPENSSL_free(der);
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }

    QByteArray sign(const QByteArray &message) const
    {
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        QByteArray signature(64, '\0');
        size_t length = size_t(signature.size());
        // No digest is named because Ed25519 hashes internally and takes the message in one call.
        if (EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) != 1
            || EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &length,
                              reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()))
                    != 1)
            signature.clear();
        EVP_MD_CTX_free(context);
        signature.resize(int(length));
        return signature;
    }

private:
    EVP_PKEY *key;
};
