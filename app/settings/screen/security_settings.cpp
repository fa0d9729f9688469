/*
 * Reads and changes the security settings without touching widgets: the state query asks the
 * keychain and looks for the backup, setRemember() stores or deletes the cached key, and
 * passphraseChangeRefusal() checks new credentials.
 */
#include "app/settings/screen/security_settings.h"

#include "app/security/database_files.h"
#include "app/security/keychain_cache.h"
#include "app/storage/master_key.h"
#include "app/security/passphrase_strength.h"

namespace tarnwell {

QCoro::Task<SecuritySettingsState> readSecuritySettingsState() {
    SecuritySettingsState state;
    auto asking = keychainHasMasterKey();
    state.keychainKept = co_await std::move(asking);
    auto probing = plainBackupExists();
    state.plainBackupPresent = co_await std::move(probing);
    state.loading = false;
    co_return state;
}

QCoro::Task<> setRemember(bool remember) {
    if (!remember) {
        auto forgetting = deleteCachedMasterKey();
        co_await std::move(forgetting);
        co_return;
    }
    const auto key = sessionMasterKey();
    // With no usable session key this ends without an error, so a caller has to read the state
    // again to learn whether a copy was stored.
    if (!key || key->destroyed()) co_return;
    auto caching = cacheMasterKey(key);
    co_await std::move(caching);
}

std::optional<QString> passphraseChangeRefusal(const QString& passphrase, const QString& confirm, bool useKeyFile,
                                               const std::optional<QByteArray>& keyFileBytes) {
    // The first failing check decides the message: two empty fields ask for a passphrase, although
    // they match. A strength of exactly 0.5 passes.
    if (passphrase.isEmpty()) return QStringLiteral("Enter a new passphrase.");
    if (confirm != passphrase) return QStringLiteral("Passphrases do not match.");
    if (passphraseStrength(passphrase) < 0.5) return QStringLiteral("Passphrase is too weak.");
    if (useKeyFile && !keyFileBytes) return QStringLiteral("Select a key file.");
    return std::nullopt;
}

}  // namespace tarnwell
