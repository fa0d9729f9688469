/*
 * Derives the master key from a passphrase, with or without a key file, and checks a candidate key
 * against a stored header. createKeyHeader picks fresh random values, derives the key on a worker
 * thread, then seals a fixed label under it. verifyMasterKey later tries to open that box, so the
 * header needs to hold neither the key nor the passphrase. The same inputs must give the same key
 * each time, so the way they are joined cannot change without locking out existing headers.
 */
#include "app/security/key_derivation.h"

#include "app/core/crypto.h"
#include "app/core/worker.h"
#include "app/logging/logger.h"

namespace tarnwell {

namespace {

// The fixed text that the verify box holds; 24 ASCII bytes.
constexpr char kVerifyLabel[] = "tarnwell-key-verify-v1.0";
// sizeof counts the terminating zero, so 25 - 1 = 24. With the 16-byte tag the sealed box is 40
// bytes long.
static_assert(sizeof(kVerifyLabel) - 1 == 24);

}  // namespace

QByteArray deriveMasterKey(const QString& passphrase, const std::optional<QByteArray>& keyFileBytes, int memoryKiB,
                           int iterations, int parallelism, const QByteArray& salt) {
    // The casts to quint32 below would turn a negative cost into a huge one, -1 into 4294967295,
    // so this check comes first.
    if (memoryKiB <= 0 || iterations <= 0 || parallelism <= 0)
        throw ArgumentError(QStringLiteral("Argon2id parameters must be positive"));
    QByteArray secret = passphrase.toUtf8();
    if (keyFileBytes) {
        QByteArray digest = crypto::sha256(*keyFileBytes);
        // The digest is 32 bytes, so an 8-byte passphrase gives a 40-byte secret.
        secret += digest;
        crypto::secureZero(digest);
    }
    try {
        QByteArray key = crypto::argon2id(
            secret, salt, crypto::Argon2idParams{quint32(memoryKiB), quint32(iterations), quint32(parallelism)});
        crypto::secureZero(secret);
        return key;
    } catch (...) {
        // A throw skips the wipe above, so it is repeated here.
        crypto::secureZero(secret);
        throw;
    }
}

// The ints come in another order than in deriveMasterKey; a swapped pair would compile and give a
// different key.
QCoro::Task<QByteArray> deriveKeyInBackground(int iterations, std::optional<QByteArray> keyFileBytes, int memoryKiB,
                                              int parallelism, QString password, QByteArray salt) {
    // g++ 12 destroys temporaries of a co_await expression twice: tasks are built in locals.
    auto work =
        runOnWorker([=] { return deriveMasterKey(password, keyFileBytes, memoryKiB, iterations, parallelism, salt); });
    co_return co_await std::move(work);
}

QCoro::Task<QByteArray> deriveKeyWithHeader(QString passphrase, std::optional<QByteArray> keyFileBytes,
                                            KeyHeader header) {
    auto derivation = deriveKeyInBackground(header.iterations, std::move(keyFileBytes), header.memoryKiB,
                                            header.parallelism, std::move(passphrase), header.salt);
    co_return co_await std::move(derivation);
}

QCoro::Task<std::pair<std::shared_ptr<MasterKey>, KeyHeader>> createKeyHeader(QString passphrase,
                                                                              std::optional<QByteArray> keyFileBytes) {
    // An empty file adds nothing to the secret. Unlock still accepts one, so a header made that
    // way by an older build stays usable.
    if (keyFileBytes && keyFileBytes->isEmpty()) throw UserFacingError(QStringLiteral("The key file is empty."));
    KeyHeader header;
    header.salt = randomSecretBytes(16);
    header.memoryKiB = kHeaderMemoryKiB;
    header.iterations = kHeaderIterations;
    header.parallelism = kHeaderParallelism;
    header.usesKeyFile = keyFileBytes.has_value();
    // The verify fields are still empty in this copy, but the derivation reads only the salt and
    // the costs. usesKeyFile has to be set before keyFileBytes is moved away here.
    auto derivation = deriveKeyWithHeader(std::move(passphrase), std::move(keyFileBytes), header);
    auto key = std::make_shared<MasterKey>(co_await std::move(derivation));
    header.verifyNonce = randomSecretBytes(crypto::kGcmNonceLength);
    header.verifyCipher = crypto::aesGcmEncrypt(key->bytes(), header.verifyNonce, QByteArrayView(kVerifyLabel));
    co_return std::make_pair(std::move(key), std::move(header));
}

bool verifyMasterKey(const MasterKey& candidate, const KeyHeader& header) {
    try {
        // Thrown inside the try, so a destroyed candidate ends as false, just like a wrong key
        // that fails the GCM tag check.
        if (candidate.destroyed()) throw StateError(QStringLiteral("MasterKey already destroyed"));
        QByteArray plain = crypto::aesGcmDecrypt(candidate.bytes(), header.verifyNonce, header.verifyCipher);
        const bool matches = plain == QByteArrayView(kVerifyLabel);
        crypto::secureZero(plain);
        return matches;
    } catch (const std::exception&) {
        logDebug(QStringLiteral("[crypto] verify token did not open"),
                 {TypeLogField(QStringLiteral("err"), std::current_exception())});
        return false;
    }
}

}  // namespace tarnwell
