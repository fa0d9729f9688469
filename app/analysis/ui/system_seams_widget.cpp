/*
 * Puts the real folder dialog, local disk, desktop services and clipboard behind an awaitable call
 * and a bundle of callbacks.
 */
#include "app/analysis/ui/system_seams_widget.h"

#include "app/ui/file_dialogs.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QPointer>


namespace tarnwell {

QCoro::Task<std::optional<QString>> chooseFolderWithDialog(QWidget* parent, std::optional<QString> startFolder) {
    // A parent, if given, owns the dialog and may delete it during the wait; the QPointer then
    // turns null instead of dangling.
    QPointer<QFileDialog> dialog = new QFileDialog(parent);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Choose folder"));
    auto choose = chosenPath(dialog, std::move(startFolder));
    co_return co_await std::move(choose);
}

EvidenceOpenSeams systemEvidenceOpenSeams() {
    // Shared by the two disk callbacks, so it lives at least as long as either.
    auto disk = std::make_shared<LocalFileSystem>();
    EvidenceOpenSeams seams;
    seams.check = [disk](QString root, QString path) { return checkEvidenceFile(disk, root, path); };
    seams.realPath = [disk](QString path) { return disk->resolve(path); };
    // Captures nothing, so the coroutine never depends on the lambda object's lifetime.
    seams.openUrl = [](QUrl url) -> QCoro::Task<bool> { co_return QDesktopServices::openUrl(url); };
    seams.copyToClipboard = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
    return seams;
}

}  // namespace tarnwell
