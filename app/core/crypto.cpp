/*
 * Wraps OpenSSL and libargon2 calls so that callers deal in byte arrays and exceptions instead of
 * return codes and raw contexts. Contexts and keys sit in unique pointers with the library's own
 * free function, so they are released on the throwing paths too. Most OpenSSL failures go through
 * one helper that turns the library's error queue into the exception text; a failed tag check and
 * a failed signature check are reported in their own way, because they are expected outcomes of
 * bad input. Hashing shares digest objects that are looked up once per process.
 */
#include "app/core/crypto.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

namespace tarnwell::crypto {

namespace {

// Takes the oldest entry of OpenSSL's per-thread error queue, which is usually the root cause, and
// empties the rest so that a later failure does not report a stale error. With an empty queue the
// message is the given text alone.
[[noreturn]] void fail(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    QString text = QString::fromLatin1(what);
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += QStringLiteral(": ") + QString::fromLatin1(buffer);
    }
    throw CryptoError(text);
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newCipherContext() {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) fail("cipher context unavailable");
    return context;
}

const unsigned char* bytesOf(QByteArrayView view) { return reinterpret_cast<const unsigned char*>(view.data()); }

// OpenSSL gets the key as a bare pointer and reads as many bytes as the cipher needs, so a shorter
// key would be read past its end. The check has to come before any cipher call.
void checkKeyAndNonce(QByteArrayView key, QByteArrayView nonce) {
    if (key.size() != kAesKeyLength) throw CryptoError(QStringLiteral("AES-256-GCM needs a 32-byte key"));
    if (nonce.size() != kGcmNonceLength) throw CryptoError(QStringLiteral("AES-256-GCM needs a 12-byte nonce"));
}

QByteArray digest(const EVP_MD* md, QByteArrayView data) {
    QByteArray out(EVP_MD_get_size(md), Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), size_t(data.size()), reinterpret_cast<unsigned char*>(out.data()), &length, md,
                   nullptr) != 1)
        fail("digest failed");
    return out;
}

// Fetched from the providers once: a digest named by EVP_sha256() and its kin is looked up there
// again on every use, which costs more than hashing a short text. Kept for the life of the process.
const EVP_MD* fetchedDigest(const char* name, const EVP_MD* named) {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
    // A failed fetch leaves entries in the error queue; they are dropped because falling back to
    // the named digest is a normal outcome.
    ERR_clear_error();
    return fetched ? fetched : named;
}

}  // namespace

QByteArray randomBytes(qsizetype count) {
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(count)) != 1)
        fail("secure random source failed");
    return out;
}

void secureZero(void* data, size_t size) {
    // Null or an empty range is accepted and does nothing.
    if (data && size) OPENSSL_cleanse(data, size);
}

void secureZero(QByteArray& bytes) {
    // data() detaches a shared buffer: the other holders keep their copy, this one is cleared.
    if (!bytes.isEmpty()) secureZero(bytes.data(), size_t(bytes.size()));
}

// The three cost parameters and the salt all shape the output, so the same password gives the same
// key only when every one of them is repeated exactly. Values the library rejects, such as zero
// iterations, end in CryptoError.
QByteArray argon2id(QByteArrayView password, QByteArrayView salt, const Argon2idParams& params) {
    QByteArray out(32, Qt::Uninitialized);
    const int rc = argon2_hash(params.iterations, params.memoryKiB, params.parallelism, password.data(),
                               size_t(password.size()), salt.data(), size_t(salt.size()), out.data(),
                               size_t(out.size()), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
    // Argon2 reports through its own return codes and not through OpenSSL's error queue, so the
    // shared failure helper would have nothing to add here.
    if (rc != ARGON2_OK) {
        secureZero(out);
        throw CryptoError(QStringLiteral("Argon2id failed: ") + QString::fromLatin1(argon2_error_message(rc)));
    }
    return out;
}

// The nonce is not part of the result, so the caller has to keep it for decryption. It must never
// be used twice with the same key: GCM then loses both its secrecy and its protection against
// forgery.
QByteArray aesGcmEncrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                         QByteArrayView additionalData) {
    checkKeyAndNonce(key, nonce);
    auto context = newCipherContext();
    // Room for the text and the tag behind it: 100 bytes of plaintext give 116 bytes, and an empty
    // plaintext gives the 16 tag bytes alone.
    QByteArray out(plaintext.size() + kGcmTagLength, Qt::Uninitialized);
    auto* target = reinterpret_cast<unsigned char*>(out.data());
    int length = 0;
    int aadLength = 0;
    int total = 0;
    // The set-up takes two steps: the cipher is chosen first, then the nonce length is set, and
    // only then are key and nonce loaded, since the length has to be known when the nonce is read.
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1)
        fail("AES-256-GCM set-up failed");
    // A null output pointer marks the input as additional data. It has to be fed before the text,
    // and its count goes into a separate variable so that it does not shift the output position.
    if (!additionalData.isEmpty() &&
        EVP_EncryptUpdate(context.get(), nullptr, &aadLength, bytesOf(additionalData), int(additionalData.size())) != 1)
        fail("AES-256-GCM additional data rejected");
    if (!plaintext.isEmpty() &&
        EVP_EncryptUpdate(context.get(), target, &length, bytesOf(plaintext), int(plaintext.size())) != 1)
        fail("AES-256-GCM encryption failed");
    total = length;
    // GCM is a stream mode, so this step writes no further bytes; it completes the tag, which can
    // be read only afterwards.
    if (EVP_EncryptFinal_ex(context.get(), target + total, &length) != 1) fail("AES-256-GCM encryption failed");
    total += length;
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(kGcmTagLength), target + total) != 1)
        fail("AES-256-GCM tag unavailable");
    return out;
}

QByteArray aesGcmDecrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertextAndTag,
                         QByteArrayView additionalData) {
    checkKeyAndNonce(key, nonce);
    // Exactly 16 bytes pass: that is the encryption of an empty text, a tag with no ciphertext.
    // Anything shorter could not be split below.
    if (ciphertextAndTag.size() < kGcmTagLength) throw CryptoError(QStringLiteral("AES-256-GCM text too short"));
    const QByteArrayView ciphertext = ciphertextAndTag.first(ciphertextAndTag.size() - kGcmTagLength);
    QByteArray tag = ciphertextAndTag.last(kGcmTagLength).toByteArray();
    auto context = newCipherContext();
    QByteArray out(ciphertext.size(), Qt::Uninitialized);
    auto* target = reinterpret_cast<unsigned char*>(out.data());
    int length = 0;
    int aadLength = 0;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1)
        fail("AES-256-GCM set-up failed");
    if (!additionalData.isEmpty() &&
        EVP_DecryptUpdate(context.get(), nullptr, &aadLength, bytesOf(additionalData), int(additionalData.size())) != 1)
        fail("AES-256-GCM additional data rejected");
    // The bytes written here are not yet authenticated. They must not leave the function before
    // the final step has accepted the tag.
    if (!ciphertext.isEmpty() &&
        EVP_DecryptUpdate(context.get(), target, &length, bytesOf(ciphertext), int(ciphertext.size())) != 1)
        fail("AES-256-GCM decryption failed");
    const int total = length;
    // The expected tag has to be set before the final call, which compares it with the one
    // computed from the additional data and the ciphertext.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(kGcmTagLength), tag.data()) != 1)
        fail("AES-256-GCM tag rejected");
    // A mismatch gets its own exception type, so callers can tell a wrong key or altered data from
    // a library failure. The unverified plaintext is wiped before the throw.
    if (EVP_DecryptFinal_ex(context.get(), target + total, &length) != 1) {
        secureZero(out);
        ERR_clear_error();
        throw CryptoAuthenticationError(QStringLiteral("AES-256-GCM authentication failed"));
    }
    out.truncate(total + length);
    return out;
}

// Extracts and expands in one derive call. Different info values give independent keys from the
// same input key. SHA-256 limits the output to 255 blocks of 32 bytes, 8160 in all; a longer
// request fails in the derive step and throws.
QByteArray hkdfSha256(QByteArrayView inputKey, QByteArrayView salt, QByteArrayView info, qsizetype length) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                        &EVP_PKEY_CTX_free);
    if (!context) fail("HKDF unavailable");
    QByteArray out(length, Qt::Uninitialized);
    size_t outLength = size_t(length);
    // An empty salt is passed as such: OpenSSL then uses a block of zeros, as HKDF defines.
    static const unsigned char noSalt = 0;
    if (EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_salt(context.get(), salt.isEmpty() ? &noSalt : bytesOf(salt), int(salt.size())) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_key(context.get(), bytesOf(inputKey), int(inputKey.size())) != 1 ||
        EVP_PKEY_CTX_add1_hkdf_info(context.get(), bytesOf(info), int(info.size())) != 1 ||
        EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(out.data()), &outLength) != 1) {
        secureZero(out);
        fail("HKDF-SHA256 failed");
    }
    return out;
}

QByteArray sha256(QByteArrayView data) {
    // A function-local static is initialised once, even when several threads arrive together, so
    // the provider lookup is not repeated per hash.
    static const EVP_MD* const md = fetchedDigest("SHA256", EVP_sha256());
    return digest(md, data);
}

struct Sha256Stream::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
    static const EVP_MD* const md = fetchedDigest("SHA256", EVP_sha256());
    // The null test has to come first, since a failed allocation leaves the context pointer empty.
    if (!context_->digest || EVP_DigestInit_ex(context_->digest.get(), md, nullptr) != 1) fail("digest failed");
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::add(QByteArrayView bytes) {
    if (EVP_DigestUpdate(context_->digest.get(), bytes.data(), size_t(bytes.size())) != 1) fail("digest failed");
}

QByteArray Sha256Stream::finish() {
    // The size is read from the digest the context was set up with, so it follows the algorithm
    // chosen in the constructor.
    QByteArray out(EVP_MD_get_size(EVP_MD_CTX_get0_md(context_->digest.get())), Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->digest.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1)
        fail("digest failed");
    return out;
}

QByteArray sha1(QByteArrayView data) {
    static const EVP_MD* const md = fetchedDigest("SHA1", EVP_sha1());
    return digest(md, data);
}

// The result is false for a signature that does not match and equally for wrong lengths, a
// rejected key or a library error, so callers cannot tell these apart and need no exception
// handling for bad input.
bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature) {
    if (publicKey.size() != kEd25519PublicKeyLength || signature.size() != kEd25519SignatureLength) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
                                    size_t(publicKey.size())),
        EVP_PKEY_free);
    if (!key) {
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes the message itself, so no digest is named and the whole message goes in with
    // one call. The verify call can return zero or a negative number on failure; comparing with 1
    // turns both into false.
    const bool verified =
        context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), size_t(signature.size()),
                         reinterpret_cast<const unsigned char*>(message.data()), size_t(message.size())) == 1;
    // Failed checks leave entries in the error queue, which would otherwise show up in the text of
    // a later, unrelated failure.
    ERR_clear_error();
    return verified;
}

}  // namespace tarnwell::crypto
