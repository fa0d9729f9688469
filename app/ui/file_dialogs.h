#pragma once
// The program's own file dialogs: where they open, and their answer awaited.

#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

class QFileDialog;

namespace tarnwell {

// Where a file dialog opens when its caller names no folder: where the last path chosen in one
// during this run lies, else the user's documents folder, else home. Qt's own default is the
// working directory, which for a program started from a launcher or a terminal is no choice of
// the user's.
QString fileDialogStartFolder();
// Remembers where a chosen path lies, for the next dialog: a chosen folder is itself the place.
void rememberFileDialogChoice(const QString& path, bool isFolder);

// Opens the dialog in startFolder, or at fileDialogStartFolder() without one, and completes with
// the paths chosen: none when it is cancelled or destroyed first. Deletes the dialog once its
// choice is read; the answer reaches the flow by a queued signal, after a dialog deleted on close
// would be gone.
QCoro::Task<QStringList> chosenPaths(QPointer<QFileDialog> dialog, std::optional<QString> startFolder = std::nullopt);
// The first of them, for a dialog that chooses one.
QCoro::Task<std::optional<QString>> chosenPath(QPointer<QFileDialog> dialog,
                                               std::optional<QString> startFolder = std::nullopt);

}  // namespace tarnwell
