#pragma once
// The cryptographic primitives of the program, wrapped once over OpenSSL 3 and libargon2.
// Functions fail with CryptoError; buffers that held key material are zero-filled before
// they are released.

#include "app/core/errors.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

namespace tarnwell {

// A primitive failed (wrong tag, bad length, library error).
class CryptoError : public Error {
public:
    using Error::Error;
};

namespace crypto {

inline constexpr qsizetype kAesKeyLength = 32;
inline constexpr qsizetype kGcmNonceLength = 12;
inline constexpr qsizetype kGcmTagLength = 16;

// Bytes from the operating system's secure random source.
QByteArray randomBytes(qsizetype count);

// Zero-fills the buffer in a way the optimiser cannot drop.
void secureZero(QByteArray& bytes);
void secureZero(void* data, size_t size);

struct Argon2idParams {
    quint32 memoryKiB = 0;
    quint32 iterations = 0;
    quint32 parallelism = 0;
};

// Argon2id version 1.3 with a 32-byte output, no secret and no associated data.
QByteArray argon2id(QByteArrayView password, QByteArrayView salt, const Argon2idParams& params);

// The tag did not verify: a wrong key, or a change to the text or to the authenticated data.
class CryptoAuthenticationError : public CryptoError {
public:
    using CryptoError::CryptoError;
};

// AES-256-GCM with a 12-byte nonce; the result is the ciphertext followed by its 16-byte tag. The
// additional data is bound into the tag without being encrypted.
QByteArray aesGcmEncrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                         QByteArrayView additionalData = {});
// The inverse; a wrong key, a damaged text or other additional data fails the tag check with
// CryptoAuthenticationError.
QByteArray aesGcmDecrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertextAndTag,
                         QByteArrayView additionalData = {});

QByteArray hkdfSha256(QByteArrayView inputKey, QByteArrayView salt, QByteArrayView info, qsizetype length);

QByteArray sha256(QByteArrayView data);
QByteArray sha1(QByteArrayView data);

// SHA-256 of bytes that arrive piece by piece, for data too large to hold whole.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void add(QByteArrayView bytes);
    // The digest of everything added; the stream is spent afterwards.
    QByteArray finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

inline constexpr qsizetype kEd25519PublicKeyLength = 32;
inline constexpr qsizetype kEd25519SignatureLength = 64;

// Whether the signature is the raw public key's Ed25519 signature of the message. Malformed keys
// and signatures verify as false.
bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

}  // namespace crypto
}  // namespace tarnwell
