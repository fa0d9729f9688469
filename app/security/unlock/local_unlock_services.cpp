/*
 * Implements the unlock services for the running program, mostly by forwarding to free functions
 * that work on the data directory, the settings and the database. Closing and reopening the
 * database and handing out the credential store go through the provider scope instead. Methods
 * here that need the folder ask dataDirectory() on each call; the object keeps no path of its own.
 */
#include "app/security/unlock/local_unlock_services.h"

#include "app/core/private_directory.h"
#include "app/core/worker.h"
#include "app/db/database_providers.h"
#include "app/security/data_directory_leftovers.h"
#include "app/security/database_files.h"
#include "app/security/key_header.h"
#include "app/settings/ai_settings_provider.h"
#include "app/settings/data_dir_notifier.h"
#include "app/storage/data_directory.h"

#include <QFileInfo>

namespace tarnwell {

namespace {

// The probes touch the disk (and SQLCipher), so they run on a worker thread.
class LocalUnlockServices final : public UnlockServices {
public:
    explicit LocalUnlockServices(ProviderScope& scope) : scope_(scope) {}

    QCoro::Task<ProgramLockState> holdProgramLock() override {
        // The qualification is needed: inside the class the plain name finds this member, which
        // would then call itself without end. The same holds for the other tarnwell:: calls below.
        auto locking = tarnwell::holdProgramLock();
        co_return co_await std::move(locking);
    }
    QCoro::Task<DataFolderCheck> checkDataFolder() override {
        auto checking = tarnwell::checkDataFolder();
        co_return co_await std::move(checking);
    }
    QCoro::Task<> makeDataFolder() override {
        auto locating = dataDirectory();
        const QString folder = co_await std::move(locating);
        // A false result becomes an exception that names the folder, so the caller cannot go on as
        // if it existed.
        if (!makePrivateDirectory(folder))
            throw DataDirectoryException(QStringLiteral("The data directory could not be created: ") + folder);
    }

    QCoro::Task<> recoverInterruptedRekey() override {
        auto recovery = tarnwell::recoverInterruptedRekey();
        co_await std::move(recovery);
    }
    QCoro::Task<> removeLeftovers() override {
        auto removal = tarnwell::removeLeftovers();
        co_await std::move(removal);
    }
    // The test functions take a directory, so probe() can look it up first and then run the test
    // on a worker.
    QCoro::Task<bool> databaseIsPlaintext() override { return probe(&databaseIsPlaintextIn); }
    QCoro::Task<bool> encryptedDatabaseExists() override { return probe(&encryptedDatabaseExistsIn); }
    QCoro::Task<std::optional<qint64>> databaseFileSize() override {
        auto locating = dataDirectory();
        const QFileInfo file(pathIn(co_await std::move(locating), QString::fromLatin1(data_files::kDatabase)));
        // A missing file and an empty file are kept apart: none for the first, 0 for the second.
        co_return file.exists() ? std::optional<qint64>(file.size()) : std::nullopt;
    }
    QCoro::Task<bool> sessionKeyOpensDatabase() override { return tarnwell::sessionKeyOpensDatabase(); }
    QCoro::Task<> migrateLegacySettingsFile() override {
        auto migration = tarnwell::migrateLegacySettingsFile();
        co_await std::move(migration);
    }
    QCoro::Task<> encryptLegacyDatabase() override {
        auto encryption = tarnwell::encryptLegacyDatabase();
        co_await std::move(encryption);
    }
    QCoro::Task<std::optional<QString>> previousDataDirectoryWithDatabase() override {
        auto reading = previousDataDirectory();
        const QString previous = co_await std::move(reading);
        if (previous.isEmpty()) co_return std::nullopt;
        auto locating = dataDirectory();
        const QString current = co_await std::move(locating);
        // The folder in use now is no way back, even when it is also recorded as the previous one.
        if (isSameDirectory(previous, current)) co_return std::nullopt;
        // Both files must be there; a folder that holds only one of the two is not offered.
        const bool whole = QFileInfo::exists(pathIn(previous, QString::fromLatin1(data_files::kDatabase))) &&
                           QFileInfo::exists(pathIn(previous, QString::fromLatin1(kKeyHeaderFileName)));
        co_return whole ? std::optional<QString>(previous) : std::nullopt;
    }
    QCoro::Task<> deleteDatabaseFiles() override {
        auto removal = tarnwell::deleteDatabaseFiles();
        co_await std::move(removal);
    }
    QString sqlCipherUnavailableMessage(const QString& message) override {
        return tarnwell::sqlCipherUnavailableMessage(message);
    }
    void closeDatabase() override { scope_.invalidate(mapDatabaseProvider); }
    void reopenAfterUnlock() override {
        scope_.invalidate(mapDatabaseProvider);
        // closeDatabase() leaves the AI settings alone; here they go too, because settings read as
        // empty while locked and a value built then could otherwise stay in use.
        scope_.invalidate(aiSettingsProvider);
    }
    std::shared_ptr<CredentialStore> credentialStore() override {
        return std::make_shared<DatabaseCredentialStore>(scope_.read(providerCredentialStoreProvider));
    }

private:
    static QCoro::Task<bool> probe(bool (*test)(const QString&)) {
        auto locate = dataDirectory();
        const QString directory = co_await std::move(locate);
        // The closure holds its own copies of test and directory, so the worker does not depend on
        // this coroutine's locals.
        auto work = runOnWorker([test, directory] { return test(directory); });
        co_return co_await std::move(work);
    }

    // Only a reference is kept, so the scope must outlive this object.
    ProviderScope& scope_;
};

}  // namespace

std::shared_ptr<UnlockServices> makeLocalUnlockServices(ProviderScope& scope) {
    return std::make_shared<LocalUnlockServices>(scope);
}

}  // namespace tarnwell
