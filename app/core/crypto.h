#pragma once
// The cryptographic primitives of the program, wrapped once over OpenSSL 3 and libargon2.
// Functions fail with CryptoError; buffers that held key material are zero-filled before
// they are released.

#include "app/core/errors.h"

#include <QByteArray>
#include <QByteArrayView>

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

// AES-256-GCM with a 12-byte nonce; the result is the ciphertext followed by its 16-byte tag.
QByteArray aesGcmEncrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext);
// The inverse; a wrong key or a damaged text fails the tag check with CryptoError.
QByteArray aesGcmDecrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertextAndTag);

QByteArray hkdfSha256(QByteArrayView inputKey, QByteArrayView salt, QByteArrayView info, qsizetype length);

QByteArray sha256(QByteArrayView data);
QByteArray sha1(QByteArrayView data);

inline constexpr qsizetype kEd25519PublicKeyLength = 32;
inline constexpr qsizetype kEd25519SignatureLength = 64;

// Whether the signature is the raw public key's Ed25519 signature of the message. Malformed keys
// and signatures verify as false.
bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

}  // namespace crypto
}  // namespace tarnwell
