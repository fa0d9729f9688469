#pragma once
// The master key from a passphrase and an optional key file (Argon2id), and its check against
// the key header's verify box.

#include "app/security/key_header.h"
#include "app/storage/master_key.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <utility>

namespace tarnwell {

// A key file the user picked. Only the SHA-256 digest of its bytes enters the derivation.
struct KeyFileChoice {
    QString name;
    QByteArray bytes;
};

// Argon2id v1.3 over the passphrase's UTF-8 bytes, followed by the key file's SHA-256 digest
// when one is given. Runs on the calling thread; the secret input is wiped afterwards.
QByteArray deriveMasterKey(const QString& passphrase, const std::optional<QByteArray>& keyFileBytes, int memoryKiB,
                           int iterations, int parallelism, const QByteArray& salt);

// deriveMasterKey on a worker thread.
QCoro::Task<QByteArray> deriveKeyInBackground(int iterations, std::optional<QByteArray> keyFileBytes, int memoryKiB,
                                              int parallelism, QString password, QByteArray salt);

QCoro::Task<QByteArray> deriveKeyWithHeader(QString passphrase, std::optional<QByteArray> keyFileBytes,
                                            KeyHeader header);

// A new key under fresh salt and nonce, with the header that verifies it. Writes nothing.
// Refuses an empty key file with UserFacingError "The key file is empty.".
QCoro::Task<std::pair<std::shared_ptr<MasterKey>, KeyHeader>> createKeyHeader(QString passphrase,
                                                                              std::optional<QByteArray> keyFileBytes);

// Whether the candidate opens the header's verify box. Never fails; cheap enough for the loop.
bool verifyMasterKey(const MasterKey& candidate, const KeyHeader& header);

}  // namespace tarnwell
