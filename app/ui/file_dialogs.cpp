/*
 * Runs a file dialog as a coroutine and remembers, while the process lives, the folder of the last
 * choice. chosenPaths opens the dialog, reads its answer and stores the folder that
 * fileDialogStartFolder tries first next time; chosenPath is the same flow cut down to one path.
 */
#include "app/ui/file_dialogs.h"

#include "app/ui/awaited_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

namespace tarnwell {

namespace {

// Only the UI thread opens dialogs.
QString& lastChosenFolder() {
    static QString folder;
    return folder;
}

}  // namespace

QString fileDialogStartFolder() {
    const QString last = lastChosenFolder();
    // The remembered folder may have been removed since, so it is checked again at each use.
    if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
    return QDir::homePath();
}

void rememberFileDialogChoice(const QString& path, bool isFolder) {
    if (path.isEmpty()) return;
    const QFileInfo chosen(path);
    // Choosing the file /a/b.txt remembers /a; choosing the folder /a/b remembers /a/b.
    lastChosenFolder() = isFolder ? chosen.absoluteFilePath() : chosen.absolutePath();
}

QCoro::Task<QStringList> chosenPaths(QPointer<QFileDialog> dialog, std::optional<QString> startFolder) {
    dialog->setDirectory(startFolder.value_or(fileDialogStartFolder()));
    auto closed = awaitDialog(dialog.data());
    const std::optional<int> answer = co_await std::move(closed);
    // The dialog may have been destroyed during the wait; the QPointer is null then, and there is
    // nothing to read or delete.
    if (!dialog) co_return QStringList();
    const QStringList chosen = dialog->selectedFiles();
    const bool folders = dialog->fileMode() == QFileDialog::Directory;
    dialog->deleteLater();
    if (answer != QDialog::Accepted || chosen.isEmpty()) co_return QStringList();
    rememberFileDialogChoice(chosen.first(), folders);
    co_return chosen;
}

QCoro::Task<std::optional<QString>> chosenPath(QPointer<QFileDialog> dialog, std::optional<QString> startFolder) {
    auto choose = chosenPaths(std::move(dialog), std::move(startFolder));
    const QStringList chosen = co_await std::move(choose);
    if (chosen.isEmpty()) co_return std::nullopt;
    co_return chosen.first();
}

}  // namespace tarnwell
