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
// The data directory in which the key header was last found: one that is gone or emptied since is
// told from a first start.
inline constexpr char kHeldDataDirPreferenceKey[] = "data_dir_held";

// The "data_dir" override of the platform preferences store when it is set and not empty, else the
// application-support directory. Makes nothing: a data directory that went away is not made again
// behind the user's back. Fails with DataDirectoryException when there is no application-support
// directory.
QCoro::Task<QString> dataDirectory();
// The application-support directory (the default data directory, and where the logs and the program
// lock live), whether or not it exists; nothing is made.
QCoro::Task<QString> applicationSupportDirectory();

// Two spellings of one directory (a trailing separator, "..", a symbolic link) are the same.
bool isSameDirectory(const QString& a, const QString& b);

// The path of the named file in the directory.
QString pathIn(const QString& directory, const QString& name);

// A data directory as typed into the settings: trimmed, with a leading "~" standing for the home
// folder, cleaned. None when it is not a full path: a relative one would follow whatever folder the
// program was started from, and the database would seem gone after the next start elsewhere.
std::optional<QString> typedDataDirectory(const QString& text);

}  // namespace tarnwell
