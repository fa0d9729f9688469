#pragma once
// The database file below the typed layer: probes, encryption of a legacy plaintext database,
// re-encryption under a new key with a rotation that an interrupted change leaves as backups,
// its recovery, and the reset. Raw connections are short-lived and closed whatever happens;
// paths and keys reach SQL only as bound parameters.

#include "app/storage/file_operations.h"
#include "app/storage/master_key.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>

namespace tarnwell {

namespace data_files {
inline constexpr char kDatabase[] = "tarnwell.db";
inline constexpr char kDatabaseWal[] = "tarnwell.db-wal";
inline constexpr char kDatabaseShm[] = "tarnwell.db-shm";
inline constexpr char kRekeyTemporary[] = "tarnwell.db.rekey.tmp";
// The engine's rollback journal of the re-encrypted copy while it is written.
inline constexpr char kRekeyTemporaryJournal[] = "tarnwell.db.rekey.tmp-journal";
inline constexpr char kDatabaseRotationBackup[] = "tarnwell.db.rot.bak";
inline constexpr char kHeaderRotationBackup[] = "crypto_header.json.rot.bak";
inline constexpr char kSettingsRotationBackup[] = "settings.enc.rot.bak";
inline constexpr char kEncryptTemporary[] = "tarnwell.db.enc.tmp";
inline constexpr char kEncryptTemporaryJournal[] = "tarnwell.db.enc.tmp-journal";
inline constexpr char kPlainBackup[] = "tarnwell.db.plain.bak";
}  // namespace data_files

// True when the file exists and starts with "SQLite format 3" and a zero byte.
bool isPlaintextDatabase(const QString& path);

// The probes of the unlock decision, on the data directory given or the current one.
bool databaseIsPlaintextIn(const QString& directory);
bool encryptedDatabaseExistsIn(const QString& directory);
QCoro::Task<bool> databaseIsPlaintext();
QCoro::Task<bool> encryptedDatabaseExists();
QCoro::Task<bool> plainBackupExists();

// True when there is nothing to open or the session key opens the database. The task probes on
// a worker thread with a private copy of the key.
bool sessionKeyOpensDatabaseIn(const QString& directory);
QCoro::Task<bool> sessionKeyOpensDatabase();
// Why `key` cannot open the database in `directory`; null when it opens it or there is nothing to
// open. Logs nothing and reads only the key given, so a worker thread may run it.
std::exception_ptr keyOpenFailureIn(const QString& directory, const std::shared_ptr<MasterKey>& key);

// Whether the engine in this process has encryption.
bool sqlCipherAvailable();
// The message, or the missing-support text when the engine has no encryption.
QString sqlCipherUnavailableMessage(const QString& message);

// Moves a legacy settings.json into the encrypted store; failures are logged, not passed on.
QCoro::Task<> migrateLegacySettingsFile();

// Encrypts a legacy plaintext database under the session key, keeping it as tarnwell.db.plain.bak
// (whose path is returned); none when there is no plaintext database. A failed export takes its
// half-written copy away at once.
QCoro::Task<std::optional<QString>> encryptLegacyDatabaseIn(QString directory, FileOperations& files = localFiles());
QCoro::Task<std::optional<QString>> encryptLegacyDatabase();

// Re-encrypts tarnwell.db from the old key to the new one on a worker thread, then rotates the
// files: the database, the key header and the settings file are kept as .rot.bak backups. Gives
// the database backup's path. A failure before the rotation leaves every file as it was, and
// takes its half-written copy away at once: it is as large as the database.
QCoro::Task<QString> rekeyDatabaseIn(QString directory, std::shared_ptr<MasterKey> newKey,
                                     std::shared_ptr<MasterKey> oldKey, FileOperations& files = localFiles());

// Deletes the re-encrypted copy and its journal where present; a failure is logged. Nothing of it
// is read by the recovery.
void removeRekeyTemporariesIn(const QString& directory, FileOperations& files = localFiles());

// Completes a change: the database backup (the marker of a change in progress) goes first.
void deleteRotationBackupsIn(const QString& directory, FileOperations& files = localFiles());
// Rolls an interrupted change back from the backups; the marker is restored last, so running it
// again after a crash finishes the job.
void recoverInterruptedRekeyIn(const QString& directory, FileOperations& files = localFiles());
QCoro::Task<> recoverInterruptedRekey();

QCoro::Task<> deletePlainBackup();
// The reset: the database with its WAL and SHM files and both settings files. The key header and
// the backups stay.
void deleteDatabaseFilesIn(const QString& directory, FileOperations& files = localFiles());
QCoro::Task<> deleteDatabaseFiles();

}  // namespace tarnwell
