#include "app/security/passphrase_change.h"

#include "app/db/database_providers.h"
#include "app/logging/logger.h"
#include "app/security/database_files.h"
#include "app/security/key_derivation.h"
#include "app/security/key_header.h"
#include "app/security/keychain_cache.h"
#include "app/storage/master_key.h"
#include "app/storage/data_directory.h"
#include "app/settings/settings_store.h"

#include <QDir>

namespace tarnwell {

QCoro::Task<> changePassphraseIn(QString directory, DatabaseControl database, QString passphrase,
                                 std::optional<QByteArray> keyFileBytes, FileOperations& files) {
    const auto oldKey = sessionMasterKey();
    if (!oldKey || oldKey->destroyed()) throw StateError(QStringLiteral("Cannot change passphrase while locked"));

    // Read strictly while the old key is in the session: a file that cannot be read must not be
    // replaced by an empty map under the new key. Without settings.enc there is nothing to re-encrypt.
    std::optional<SettingsMap> settings;
    if (files.exists(QDir(directory).filePath(QString::fromLatin1(kSettingsEncFileName))))
        settings = readSettingsFileIn(directory, files);

    auto creating = createKeyHeader(std::move(passphrase), std::move(keyFileBytes));
    auto [newKey, header] = co_await std::move(creating);

    database.close();
    std::exception_ptr failure;
    try {
        auto rekeying = rekeyDatabaseIn(directory, newKey, oldKey, files);
        co_await std::move(rekeying);
        writeKeyHeaderAt(QDir(directory).filePath(QString::fromLatin1(kKeyHeaderFileName)), header, files);
        auto forgetting = deleteCachedMasterKey();
        co_await std::move(forgetting);
        setSessionMasterKey(newKey);
        if (settings) writeSettingsFileIn(directory, *settings, files);
        auto proving = database.reopenAndProve();
        co_await std::move(proving);
        deleteRotationBackupsIn(directory, files);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        oldKey->wipe();
        co_return;
    }

    // Nothing may hold the new file while the old one is put back.
    database.close();
    try {
        recoverInterruptedRekeyIn(directory, files);
    } catch (const std::exception&) {
        // The backups stay; the recovery at the next start completes the rollback.
        logError(QStringLiteral("[crypto] passphrase change not rolled back"), std::current_exception());
    }
    // A copy that never took the database's place (a failed rename) is not needed by anything.
    removeRekeyTemporariesIn(directory, files);
    newKey->wipe();
    setSessionMasterKey(oldKey);
    std::rethrow_exception(failure);
}

QCoro::Task<> changePassphrase(ProviderScope& scope, QString passphrase, std::optional<QByteArray> keyFileBytes) {
    const QString directory = co_await dataDirectory();
    DatabaseControl control;
    control.close = [&scope] {
        if (scope.isCreated(mapDatabaseProvider)) scope.read(mapDatabaseProvider)->close();
        scope.invalidate(mapDatabaseProvider);
    };
    control.reopenAndProve = [&scope]() -> QCoro::Task<> {
        scope.invalidate(mapDatabaseProvider);
        const auto database = scope.read(mapDatabaseProvider);
        auto reading = database->selectRows(QStringLiteral("SELECT id FROM maps ORDER BY last_opened DESC"));
        co_await std::move(reading);
    };
    auto changing = changePassphraseIn(directory, control, std::move(passphrase), std::move(keyFileBytes));
    co_await std::move(changing);
}

}  // namespace tarnwell
