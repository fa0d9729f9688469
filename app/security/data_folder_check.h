#pragma once
// What the start finds of the data directory in force before anything is made in it: a folder that
// held the data and is gone (renamed, deleted, on a disk not mounted) is no first start.

#include "app/storage/file_operations.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace tarnwell {

struct DataFolderCheck {
    QString folder;
    // Named by the "data_dir" preference rather than the default location.
    bool chosen = false;
    // The key header was last found in this folder.
    bool held = false;
    // Gone, or emptied of every data file while it held them: not a place for a new database
    // unless the user says so.
    bool missing = false;
    // Files can be made and changed in it (true for a default folder not made yet).
    bool writable = true;
};

// `heldFolder`: the folder in which the key header was last found, or empty.
DataFolderCheck checkDataFolderAt(const QString& folder, bool chosen, const QString& heldFolder,
                                  FileOperations& files = localFiles());
// The same for the folder in force, from the platform preferences.
QCoro::Task<DataFolderCheck> checkDataFolder(FileOperations& files = localFiles());

}  // namespace tarnwell
