/*
 * Tells whether a data directory's database is plaintext or encrypted, turns a plaintext one into
 * an encrypted one, and re-encrypts it when the key changes. Both conversions take the same path:
 * a worker exports the database into a temporary file beside it and proves that copy, and only
 * then do renames give the copy the database's name and keep the former file as a backup. In a key
 * change that backup also marks the change as unfinished: recoverInterruptedRekeyIn rolls back
 * while it exists, and deleteRotationBackupsIn ends the change by removing it first. Functions
 * ending in "In" work on the directory they are given.
 */
#include "app/security/database_files.h"

#include "app/core/worker.h"
#include "app/db/cipher_setup.h"
#include "app/db/db_errors.h"
#include "app/db/sqlite_connection.h"
#include "app/db/stored_value.h"
#include "app/logging/logger.h"
#include "app/security/key_header.h"
#include "app/storage/data_directory.h"
#include "app/settings/settings_store.h"

#include <QDir>
#include <QFile>

namespace tarnwell {

namespace {

// A private copy, so that a wipe of the session slot meanwhile cannot pull the bytes from under
// a worker thread.
std::shared_ptr<MasterKey> copyOf(const MasterKey& key) { return std::make_shared<MasterKey>(QByteArray(key.bytes())); }

// Attaches the target file as "enc" under the key. The path and the raw key are bound parameters,
// so neither is spliced into SQL text; the key text is wiped afterwards.
void attachEncrypted(SqliteConnection& connection, const QString& target, const MasterKey& key) {
    QByteArray keyText = rawKeyText(key.bytes());
    // Made before SQLite sees the path, since ATTACH would otherwise create the file itself with
    // its own default permissions. SQLite accepts an existing empty file as a new database.
    createOwnerOnlyFile(target);
    try {
        connection.execute(QStringLiteral("ATTACH DATABASE ? AS enc KEY ?"), {target, keyText});
    } catch (...) {
        // The key text is a second copy of the key, so it is wiped on the failing path too before
        // the error goes on.
        wipeKeyBytes(keyText);
        throw;
    }
    wipeKeyBytes(keyText);
}

// user_version is a number in the database header, 0 in a file where it was never set. Reading it
// needs the first page, so on an encrypted file a wrong key fails here.
qint64 schemaVersionOf(SqliteConnection& connection) {
    const auto rows = connection.query(QStringLiteral("PRAGMA user_version"));
    return rows.isEmpty() ? 0 : storedInteger(rows.first().first());
}

// Copies the source database, opened with its key (none for a plaintext file), into the target
// file encrypted under the target key, then proves that the copy opens with that key and carries
// the source's schema version.
void exportEncryptedCopy(const QString& source, const std::shared_ptr<MasterKey>& sourceKey, const QString& target,
                         const std::shared_ptr<MasterKey>& targetKey) {
    // Declared outside the block because the check below needs it after the source connection is
    // gone.
    qint64 version = 0;
    {
        SqliteConnection connection(source);
        // SQLCipher needs the key before the first read of the file; without a source key the
        // connection reads it as plain SQLite.
        if (sourceKey) keyDatabaseConnection(connection, sourceKey);
        version = schemaVersionOf(connection);
        attachEncrypted(connection, target, *targetKey);
        connection.query(QStringLiteral("SELECT sqlcipher_export('enc')"));
        // The export copies schema and rows but not the version field; a copy at 0 would be
        // migrated (and swept) again as a file without a version.
        connection.execute(QStringLiteral("PRAGMA enc.user_version = %1").arg(version));
        connection.execute(QStringLiteral("DETACH DATABASE enc"));
    }
    // A new connection opens the copy as its main database, so the proof rests on the file alone
    // and not on what the exporting connection, closed by now, held in memory.
    SqliteConnection check(target);
    keyDatabaseConnection(check, targetKey);
    check.query(QStringLiteral("SELECT count(*) FROM sqlite_master"));
    if (schemaVersionOf(check) != version)
        throw StateError(QStringLiteral("The encrypted copy does not carry the database's schema version"));
}

// Deletes the temporary copies where present; a failure is logged. Nothing of them is read by a
// recovery.
void removeTemporariesIn(const QString& directory, std::initializer_list<const char*> names, FileOperations& files) {
    // Each name has its own try: one file that cannot be removed does not keep the next from
    // going, and the callers can still rethrow the export's own error.
    for (const char* name : names) {
        try {
            files.removeIfPresent(pathIn(directory, name));
        } catch (const std::exception&) {
            logWarn(QStringLiteral("[crypto] temporary copy of the database not removed"),
                    {IdLogField(QStringLiteral("file"), QString::fromLatin1(name)),
                     TypeLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
}

// Failure is logged and not passed on, so the encryption of the database goes ahead even when the
// settings could not be converted.
void migrateLegacySettingsFileIn(const QString& directory) {
    if (!sessionKeyIsLive()) return;
    // An encrypted settings file that already exists wins; the legacy one must not be written over
    // it.
    if (QFile::exists(pathIn(directory, kSettingsEncFileName)) ||
        !QFile::exists(pathIn(directory, kLegacySettingsFileName)))
        return;
    try {
        writeSettingsFileIn(directory, readSettingsFileIn(directory));
        logEvent(QStringLiteral("[settings] migrated settings.json to the encrypted store"));
    } catch (const std::exception&) {
        logError(QStringLiteral("[settings] could not encrypt legacy settings.json"), std::current_exception());
    }
}

}  // namespace

// False means only that the plaintext signature was not found: a missing file, one that cannot be
// opened and one shorter than 16 bytes give false as well. Callers that need the file to exist
// check that themselves.
bool isPlaintextDatabase(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    // The signature is 15 characters and a zero byte. The length is given because a construction
    // from the text alone would stop at the zero and compare 15 bytes with 16.
    static const QByteArray kMagic("SQLite format 3\0", 16);
    return file.read(16) == kMagic;
}

bool databaseIsPlaintextIn(const QString& directory) {
    return isPlaintextDatabase(pathIn(directory, data_files::kDatabase));
}

// Whatever exists without the plaintext signature counts as encrypted, so an empty file does too.
bool encryptedDatabaseExistsIn(const QString& directory) {
    const QString path = pathIn(directory, data_files::kDatabase);
    return QFile::exists(path) && !isPlaintextDatabase(path);
}

QCoro::Task<bool> databaseIsPlaintext() {
    const QString directory = co_await dataDirectory();
    co_return databaseIsPlaintextIn(directory);
}

QCoro::Task<bool> encryptedDatabaseExists() {
    const QString directory = co_await dataDirectory();
    co_return encryptedDatabaseExistsIn(directory);
}

QCoro::Task<bool> plainBackupExists() {
    const QString directory = co_await dataDirectory();
    co_return QFile::exists(pathIn(directory, data_files::kPlainBackup));
}

// Null means that nothing speaks against the key: the database opened, is plaintext or does not
// exist. The failure is returned, not thrown or logged, so that the probe can run on a worker and
// the caller reports it.
std::exception_ptr keyOpenFailureIn(const QString& directory, const std::shared_ptr<MasterKey>& key) {
    const QString path = pathIn(directory, data_files::kDatabase);
    if (!QFile::exists(path) || isPlaintextDatabase(path)) return nullptr;
    try {
        SqliteConnection connection(path);
        keyDatabaseConnection(connection, key);
        // Setting a key in SQLCipher does not test it; the first read of a page does.
        connection.query(QStringLiteral("PRAGMA user_version"));
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

namespace {

bool reportKeyOpenFailure(const std::exception_ptr& failure) {
    if (!failure) return true;
    logWarn(QStringLiteral("encryption: the active key cannot open the database"),
            {TypeLogField(QStringLiteral("err"), failure)});
    return false;
}

}  // namespace

// Without a session key the answer is true only where none is needed, that is for a missing or
// plaintext database.
bool sessionKeyOpensDatabaseIn(const QString& directory) {
    const auto key = sessionMasterKey();
    if (!key) return !QFile::exists(pathIn(directory, data_files::kDatabase)) ||
                     isPlaintextDatabase(pathIn(directory, data_files::kDatabase));
    return reportKeyOpenFailure(keyOpenFailureIn(directory, key));
}

QCoro::Task<bool> sessionKeyOpensDatabase() {
    const QString directory = co_await dataDirectory();
    const auto live = sessionMasterKey();
    // No key means no database to open, only a look at the files, so this needs no worker.
    if (!live) co_return sessionKeyOpensDatabaseIn(directory);
    // The worker gets its own copy: the slot's key may be wiped meanwhile (lock, time-out).
    auto key = live->destroyed() ? live : std::make_shared<MasterKey>(QByteArray(live->bytes()));
    // Wrapped: a task cannot carry an exception_ptr as its value.
    struct Outcome {
        std::exception_ptr failure;
    };
    auto probe = runOnWorker([directory, key] { return Outcome{keyOpenFailureIn(directory, key)}; });
    const Outcome outcome = co_await std::move(probe);
    co_return reportKeyOpenFailure(outcome.failure);
}

// Tries an in-memory database, so no file is touched. It tells two failures apart: SQLite not
// opening at all is logged, a missing SQLCipher just gives false.
bool sqlCipherAvailable() {
    std::unique_ptr<SqliteConnection> connection;
    try {
        connection = std::make_unique<SqliteConnection>(QStringLiteral(":memory:"));
    } catch (const std::exception&) {
        logError(QStringLiteral("[db] sqlite3 could not be loaded at all"), std::current_exception());
        return false;
    }
    try {
        // Only the exception for missing SQLCipher becomes false; another error from this check
        // goes on to the caller.
        verifySqlCipherPresent(*connection);
        return true;
    } catch (const SqlCipherUnavailableException&) {
        return false;
    }
}

// Without SQLCipher an encrypted file looks like a damaged one, so the original message would
// mislead. It is kept whenever the cipher is there.
QString sqlCipherUnavailableMessage(const QString& message) {
    if (sqlCipherAvailable()) return message;
    return QStringLiteral(
        "This app build cannot decrypt databases: it is not linked with SQLCipher encryption support. Your data "
        "and credentials are fine — reinstall a correct build to open it.");
}

QCoro::Task<> migrateLegacySettingsFile() {
    const QString directory = co_await dataDirectory();
    migrateLegacySettingsFileIn(directory);
}

// Returns the path of the plaintext backup, or nothing when there was no plaintext database to
// convert. The settings are converted first, so that happens even when the database is already
// encrypted. Until the export has been proven, the database keeps its name and content.
QCoro::Task<std::optional<QString>> encryptLegacyDatabaseIn(QString directory, FileOperations& files) {
    const auto session = sessionMasterKey();
    if (!session || session->destroyed())
        throw StateError(QStringLiteral("Encryption migration requires an unlocked master key"));
    migrateLegacySettingsFileIn(directory);
    const QString database = pathIn(directory, data_files::kDatabase);
    if (!isPlaintextDatabase(database)) co_return std::nullopt;

    const QString temporary = pathIn(directory, data_files::kEncryptTemporary);
    // A leftover of an earlier run would be attached as an existing database, and the export would
    // run into its tables.
    files.removeIfPresent(temporary);
    auto key = copyOf(*session);
    std::exception_ptr exportFailure;
    try {
        auto exporting =
            runOnWorker([database, temporary, key] { exportEncryptedCopy(database, nullptr, temporary, key); });
        co_await std::move(exporting);
    } catch (...) {
        exportFailure = std::current_exception();
    }
    if (exportFailure) {
        // As with a passphrase change: a copy as large as the database must not stay to keep the disk full.
        removeTemporariesIn(directory, {data_files::kEncryptTemporary, data_files::kEncryptTemporaryJournal}, files);
        std::rethrow_exception(exportFailure);
    }

    const QString backup = pathIn(directory, data_files::kPlainBackup);
    files.removeIfPresent(backup);
    files.rename(database, backup);
    // SQLite finds these files by the database's name, so they must be gone before the encrypted
    // copy takes it. The export has already read what the write-ahead log held.
    files.removeIfPresent(pathIn(directory, data_files::kDatabaseWal));
    files.removeIfPresent(pathIn(directory, data_files::kDatabaseShm));
    files.rename(temporary, database);
    co_return backup;
}

QCoro::Task<std::optional<QString>> encryptLegacyDatabase() {
    const QString directory = co_await dataDirectory();
    auto encrypting = encryptLegacyDatabaseIn(directory);
    co_return co_await std::move(encrypting);
}

// Leaves the database under the new key and returns the path of the old one's backup. Header and
// settings are only copied aside here, not changed. No connection may be open on the database, as
// its file is renamed and its write-ahead log deleted.
QCoro::Task<QString> rekeyDatabaseIn(QString directory, std::shared_ptr<MasterKey> newKey,
                                     std::shared_ptr<MasterKey> oldKey, FileOperations& files) {
    const QString database = pathIn(directory, data_files::kDatabase);
    const QString temporary = pathIn(directory, data_files::kRekeyTemporary);
    files.removeIfPresent(temporary);
    std::exception_ptr exportFailure;
    try {
        auto exporting = runOnWorker([database, temporary, oldKey = copyOf(*oldKey), newKey = copyOf(*newKey)] {
            exportEncryptedCopy(database, oldKey, temporary, newKey);
        });
        co_await std::move(exporting);
    } catch (...) {
        exportFailure = std::current_exception();
    }
    if (exportFailure) {
        // Most often the disk is full: a copy left behind would keep it full.
        removeRekeyTemporariesIn(directory, files);
        std::rethrow_exception(exportFailure);
    }

    const QString databaseBackup = pathIn(directory, data_files::kDatabaseRotationBackup);
    const QString header = pathIn(directory, kKeyHeaderFileName);
    const QString headerBackup = pathIn(directory, data_files::kHeaderRotationBackup);
    const QString settings = pathIn(directory, kSettingsEncFileName);
    const QString settingsBackup = pathIn(directory, data_files::kSettingsRotationBackup);
    // The marker goes first: if the run ends among these removals, no recovery starts from a
    // half-removed older set. The other two must go as well, or a stale header backup could be
    // restored when this change made none.
    files.removeIfPresent(databaseBackup);
    files.removeIfPresent(headerBackup);
    files.removeIfPresent(settingsBackup);
    // Copied, not renamed, so the directory keeps its header and settings throughout. A file that
    // does not exist gets no backup, and the recovery skips it likewise.
    if (files.exists(header)) files.copy(header, headerBackup);
    if (files.exists(settings)) files.copy(settings, settingsBackup);
    // The database backup is the marker of a change in progress: it appears after the others.
    files.rename(database, databaseBackup);
    files.removeIfPresent(pathIn(directory, data_files::kDatabaseWal));
    files.removeIfPresent(pathIn(directory, data_files::kDatabaseShm));
    // If the run ends just before this rename, no file has the database's name, but the marker
    // exists and recovery puts the old database back.
    files.rename(temporary, database);
    co_return databaseBackup;
}

void removeRekeyTemporariesIn(const QString& directory, FileOperations& files) {
    removeTemporariesIn(directory, {data_files::kRekeyTemporary, data_files::kRekeyTemporaryJournal}, files);
}

// A failure to remove the database backup is thrown with the other two untouched, so the change
// can still be rolled back as a whole.
void deleteRotationBackupsIn(const QString& directory, FileOperations& files) {
    files.removeIfPresent(pathIn(directory, data_files::kDatabaseRotationBackup));
    // Once the marker is gone the change is complete; leftovers are only stale copies.
    for (const char* name : {data_files::kHeaderRotationBackup, data_files::kSettingsRotationBackup}) {
        try {
            files.removeIfPresent(pathIn(directory, name));
        } catch (const std::exception&) {
            logWarn(QStringLiteral("[crypto] rotation backup not removed"),
                    {TypeLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
}

// Rolls back to the old key, and must run before the database is opened. The rename of the
// database backup comes last because it removes the marker: if the run ends after the header was
// restored, the next one still finds the marker, skips the absent header backup and goes on with
// the settings. Each rename must be able to replace an existing file.
void recoverInterruptedRekeyIn(const QString& directory, FileOperations& files) {
    const QString databaseBackup = pathIn(directory, data_files::kDatabaseRotationBackup);
    if (!files.exists(databaseBackup)) return;
    const QString headerBackup = pathIn(directory, data_files::kHeaderRotationBackup);
    if (files.exists(headerBackup)) files.rename(headerBackup, pathIn(directory, kKeyHeaderFileName));
    const QString settingsBackup = pathIn(directory, data_files::kSettingsRotationBackup);
    if (files.exists(settingsBackup)) files.rename(settingsBackup, pathIn(directory, kSettingsEncFileName));
    // These belong to the database under the new key and must not be applied to the old file that
    // takes its name next.
    files.removeIfPresent(pathIn(directory, data_files::kDatabaseWal));
    files.removeIfPresent(pathIn(directory, data_files::kDatabaseShm));
    files.rename(databaseBackup, pathIn(directory, data_files::kDatabase));
}

QCoro::Task<> recoverInterruptedRekey() {
    const QString directory = co_await dataDirectory();
    recoverInterruptedRekeyIn(directory);
}

QCoro::Task<> deletePlainBackup() {
    const QString directory = co_await dataDirectory();
    localFiles().removeIfPresent(pathIn(directory, data_files::kPlainBackup));
}

// The key header, the backups and the temporary copies are not in the list and stay. A removal
// that throws ends the loop, with the later names still in place.
void deleteDatabaseFilesIn(const QString& directory, FileOperations& files) {
    for (const char* name : {data_files::kDatabase, data_files::kDatabaseWal, data_files::kDatabaseShm,
                             kSettingsEncFileName, kLegacySettingsFileName})
        files.removeIfPresent(pathIn(directory, name));
}

QCoro::Task<> deleteDatabaseFiles() {
    const QString directory = co_await dataDirectory();
    deleteDatabaseFilesIn(directory);
}

}  // namespace tarnwell
