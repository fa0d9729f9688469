#pragma once
// What the Security section of the Settings screen shows and does, apart from its widgets.

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tarnwell {

struct SecuritySettingsState {
    bool keychainKept = false;
    bool plainBackupPresent = false;
    bool loading = true;
};

// Whether the keychain holds the master key (false when it cannot be asked) and whether the
// plaintext backup exists; loading is off.
QCoro::Task<SecuritySettingsState> readSecuritySettingsState();

// On: keeps the session key in the keychain (nothing without one). Off: removes the keychain copy.
QCoro::Task<> setRemember(bool remember);

// Why the new credentials are refused, or none. The strength counts with a key file too: the key
// file may be copied along with the database, the passphrase must stand on its own.
std::optional<QString> passphraseChangeRefusal(const QString& passphrase, const QString& confirm, bool useKeyFile,
                                               const std::optional<QByteArray>& keyFileBytes);

}  // namespace tarnwell
