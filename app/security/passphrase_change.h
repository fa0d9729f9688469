#pragma once
// Changing the passphrase: the database is re-encrypted under a key from the new passphrase, the
// key header and the settings file follow, and any failure rolls all three back.

#include "app/storage/file_operations.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tarnwell {

class ProviderScope;

// How the change reaches the typed database connection.
struct DatabaseControl {
    // Closes the open connection, so nothing holds the file while it is rotated.
    std::function<void()> close;
    // Opens the database again with the session key and reads from it, as proof that it opens.
    std::function<QCoro::Task<>()> reopenAndProve;
};

// Fails with StateError "Cannot change passphrase while locked" without a live session key, and
// with the error of the failed step otherwise, after restoring the old files and the old key.
// On success the old key is wiped.
QCoro::Task<> changePassphraseIn(QString directory, DatabaseControl database, QString passphrase,
                                 std::optional<QByteArray> keyFileBytes, FileOperations& files = localFiles());
QCoro::Task<> changePassphrase(ProviderScope& scope, QString passphrase, std::optional<QByteArray> keyFileBytes);

}  // namespace tarnwell
