#pragma once
// Where the database, the key header and the settings file live.

#include "app/core/errors.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace tarnwell {

// The data directory could not be found or created.
class DataDirectoryException : public Error {
public:
    using Error::Error;
};

// The key of the override in the platform preferences store.
inline constexpr char kDataDirPreferenceKey[] = "data_dir";

// The "data_dir" override of the platform preferences store when it is set and not empty
// (created with its parents when missing), else the application-support directory.
// Fails with DataDirectoryException when the directory cannot be created.
QCoro::Task<QString> dataDirectory();

// The path of the named file in the directory.
QString pathIn(const QString& directory, const QString& name);

}  // namespace tarnwell
