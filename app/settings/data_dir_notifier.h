#pragma once
// The data-directory override of the running program ("data_dir" in the platform preferences
// store; the empty text means the default location).

#include "app/core/providers.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace tarnwell {

// Writes a non-empty path under "data_dir"; the empty text removes the key.
QCoro::Task<> setDataDirPreference(QString path);

// The data directory that was in force before the last change of it, kept under
// "data_dir_previous" so that a start page can offer the way back; the empty text when none.
QCoro::Task<> rememberPreviousDataDirectory(QString path);
QCoro::Task<QString> previousDataDirectory();

// The data directory in which the key header was last found ("data_dir_held"); the empty text
// when none. Setting the empty text removes the key.
QCoro::Task<> setHeldDataDirectory(QString path);
QCoro::Task<QString> heldDataDirectory();

class DataDirNotifier : public Notifier<QString> {
    Q_OBJECT
public:
    DataDirNotifier() = default;

    // The state becomes the stored override, or the empty text when none is stored.
    QCoro::Task<> load();
    // The state changes at once; completes when the preferences store has the new value.
    QCoro::Task<> set(QString path);
};

// Builds the notifier and starts its load without waiting for it.
extern const Provider<DataDirNotifier> dataDirProvider;

}  // namespace tarnwell
