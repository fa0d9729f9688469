/*
 * Answers each question with a fixed value and does no work, so an unlock notifier built on it can
 * reach its decision without touching the disk. The answers fit together: the program lock is
 * held, and no plaintext, encrypted or earlier database exists. The class holds no state, so calls
 * may come in any order and be repeated.
 */
#pragma once
// Unlock services over an empty data directory: no database, nothing to migrate or open.

#include "app/security/unlock/unlock_services.h"

namespace tarnwell::test {

class EmptyDirectoryServices final : public UnlockServices {
public:
    QCoro::Task<ProgramLockState> holdProgramLock() override { co_return ProgramLockState::held; }
    QCoro::Task<DataFolderCheck> checkDataFolder() override { co_return DataFolderCheck{}; }
    QCoro::Task<> makeDataFolder() override { co_return; }
    QCoro::Task<> recoverInterruptedRekey() override { co_return; }
    QCoro::Task<> removeLeftovers() override { co_return; }
    QCoro::Task<bool> databaseIsPlaintext() override { co_return false; }
    QCoro::Task<bool> encryptedDatabaseExists() override { co_return false; }
    // No size at all, rather than 0, which would describe a file that exists but is empty.
    QCoro::Task<std::optional<qint64>> databaseFileSize() override { co_return std::nullopt; }
    QCoro::Task<bool> sessionKeyOpensDatabase() override { co_return true; }
    QCoro::Task<> migrateLegacySettingsFile() override { co_return; }
    QCoro::Task<> encryptLegacyDatabase() override { co_return; }
    QCoro::Task<std::optional<QString>> previousDataDirectoryWithDatabase() override { co_return std::nullopt; }
    QCoro::Task<> deleteDatabaseFiles() override { co_return; }
    QString sqlCipherUnavailableMessage(const QString& message) override { return message; }
    void closeDatabase() override {}
    void reopenAfterUnlock() override {}
    std::shared_ptr<CredentialStore> credentialStore() override { return nullptr; }
};

}  // namespace tarnwell::test
