#pragma once
// The database-file work that the unlock decision stands on, behind one seam: the real probes,
// encryption and reset of the data directory in the program, scripted ones in tests.

#include "app/security/data_folder_check.h"
#include "app/storage/program_lock.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tarnwell {

class CredentialStore;

class UnlockServices {
public:
    virtual ~UnlockServices() = default;

    // Takes the program's lock when it is free; another running copy may hold it.
    virtual QCoro::Task<ProgramLockState> holdProgramLock() = 0;
    // What is found of the data directory in force; nothing is made in it.
    virtual QCoro::Task<DataFolderCheck> checkDataFolder() = 0;
    // Makes the data directory in force, readable by its owner only; fails when it cannot.
    virtual QCoro::Task<> makeDataFolder() = 0;

    // Rolls an interrupted passphrase change back.
    virtual QCoro::Task<> recoverInterruptedRekey() = 0;
    // Removes what killed work left in the data directory; never fails.
    virtual QCoro::Task<> removeLeftovers() = 0;
    virtual QCoro::Task<bool> databaseIsPlaintext() = 0;
    virtual QCoro::Task<bool> encryptedDatabaseExists() = 0;
    // The byte length of tarnwell.db; none when there is no such file.
    virtual QCoro::Task<std::optional<qint64>> databaseFileSize() = 0;
    // True when there is nothing to open or the session key opens the database.
    virtual QCoro::Task<bool> sessionKeyOpensDatabase() = 0;
    virtual QCoro::Task<> migrateLegacySettingsFile() = 0;
    // Encrypts a legacy plaintext database under the session key; nothing when there is none.
    virtual QCoro::Task<> encryptLegacyDatabase() = 0;
    // The directory in force before the last change of it, when it is another one and still holds
    // a database with its key header.
    virtual QCoro::Task<std::optional<QString>> previousDataDirectoryWithDatabase() = 0;
    // The database and settings files; the key header stays.
    virtual QCoro::Task<> deleteDatabaseFiles() = 0;
    // The message, or the missing-encryption text when that is the real cause.
    virtual QString sqlCipherUnavailableMessage(const QString& message) = 0;

    // Closes the open database; the next reader opens it again with the session key.
    virtual void closeDatabase() = 0;
    // Makes the database and the AI settings open again with the new session key.
    virtual void reopenAfterUnlock() = 0;
    // The credential store over the open database.
    virtual std::shared_ptr<CredentialStore> credentialStore() = 0;
};

}  // namespace tarnwell
