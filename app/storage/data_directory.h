#pragma once
// Where the database, the key header and the settings file live.

#include "app/core/errors.h"

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace tarnwell {

// The data directory could not be found or created.
class DataDirectoryException : public Error {
public:
    using Error::Error;
};

// The key of the override in the platform preferences store.
inline constexpr char kDataDirPreferenceKey[] = "data_dir";
// The directory in force before the last change of the override.
inline constexpr char kPreviousDataDirPreferenceKey[] = "data_dir_previous";

// The "data_dir" override of the platform preferences store when it is set and not empty
// (created with its parents when missing), else the application-support directory.
// Fails with DataDirectoryException when the directory cannot be created.
QCoro::Task<QString> dataDirectory();

// Two spellings of one directory (a trailing separator, "..", a symbolic link) are the same.
bool isSameDirectory(const QString& a, const QString& b);

// The path of the named file in the directory.
QString pathIn(const QString& directory, const QString& name);

// A data directory as typed into the settings: trimmed, with a leading "~" standing for the home
// folder, cleaned. None when it is not a full path: a relative one would follow whatever folder the
// program was started from, and the database would seem gone after the next start elsewhere.
std::optional<QString> typedDataDirectory(const QString& text);

}  // namespace tarnwell
