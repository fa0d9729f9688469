#pragma once
// What the start decision settled: which page the lock gate shows, with its notice or error.

#include <QString>

#include <optional>

namespace tarnwell {

// In this order.
enum class UnlockStatus {
    loading,
    needsSetup,
    needsUnlock,
    orphanedDatabase,
    unlocked,
    loadError,
    missingDataFolder,
    anotherCopyRunning,
};
QString name(UnlockStatus status);

struct UnlockState {
    UnlockStatus status = UnlockStatus::loading;
    // needsUnlock only: the key header asks for a key file.
    bool usesKeyFile = false;
    // needsUnlock: why the user is asked again. needsSetup, needsUnlock and unlocked: a data folder
    // that cannot be written to.
    std::optional<QString> notice;
    // loadError only.
    std::optional<QString> errorMessage;
    // loadError and missingDataFolder.
    std::optional<QString> dataDirectory;
    // orphanedDatabase only: the byte length of a tarnwell.db too short to be any database (an
    // empty file, for one), which is then no encrypted database either.
    std::optional<qint64> tooShortDatabaseBytes;
    // orphanedDatabase and missingDataFolder: the directory in force before, when it still holds a
    // database with its header.
    std::optional<QString> previousDataDirectory;

    bool operator==(const UnlockState&) const = default;
};

enum class UnlockResult { success, wrongCredentials, dbError, notInitialized };
QString name(UnlockResult result);

}  // namespace tarnwell
