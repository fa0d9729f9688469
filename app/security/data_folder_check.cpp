#include "app/security/data_folder_check.h"

#include "app/core/channel.h"
#include "app/security/database_files.h"
#include "app/security/key_header.h"
#include "app/settings/data_dir_notifier.h"
#include "app/settings/settings_store.h"
#include "app/storage/data_directory.h"
#include "bridge/channel_names.h"

namespace tarnwell {

namespace {

// What only the program puts in a data directory; its logs and lock file are not among them, since
// the program makes those again at every start.
bool holdsDataFiles(const QString& folder, FileOperations& files) {
    for (const char* name :
         {data_files::kDatabase, kKeyHeaderFileName, kSettingsEncFileName, kLegacySettingsFileName,
          data_files::kDatabaseRotationBackup, data_files::kEncryptTemporary, data_files::kPlainBackup})
        if (files.exists(pathIn(folder, QString::fromLatin1(name)))) return true;
    return false;
}

}  // namespace

DataFolderCheck checkDataFolderAt(const QString& folder, bool chosen, const QString& heldFolder,
                                  FileOperations& files) {
    DataFolderCheck check;
    check.folder = folder;
    check.chosen = chosen;
    check.held = !heldFolder.isEmpty() && isSameDirectory(heldFolder, folder);
    if (!files.isDirectory(folder)) {
        // A default folder never made is a first start; a chosen one is always made before it is chosen.
        check.missing = chosen || check.held;
        return check;
    }
    check.missing = check.held && !holdsDataFiles(folder, files);
    check.writable = files.isWritableDirectory(folder);
    return check;
}

QCoro::Task<DataFolderCheck> checkDataFolder(FileOperations& files) {
    const Channel preferences(QString::fromLatin1(bridge::channels::kPreferences));
    auto readOverride = preferences.invoke(QStringLiteral("get"), QString::fromLatin1(kDataDirPreferenceKey));
    const QString override = (co_await std::move(readOverride)).toString();
    auto readHeld = heldDataDirectory();
    const QString held = co_await std::move(readHeld);
    if (!override.isEmpty()) co_return checkDataFolderAt(override, true, held, files);
    auto locating = applicationSupportDirectory();
    const QString support = co_await std::move(locating);
    co_return checkDataFolderAt(support, false, held, files);
}

}  // namespace tarnwell
