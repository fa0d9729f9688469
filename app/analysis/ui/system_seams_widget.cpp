#include "app/analysis/ui/system_seams_widget.h"

#include "app/ui/awaited_dialog.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QPointer>


namespace tarnwell {

QCoro::Task<std::optional<QString>> chooseFolderWithDialog(QWidget* parent, std::optional<QString> startFolder) {
    // Deleted only after its choice is read: the answer reaches the flow by a queued signal, after a
    // dialog deleted on close would be gone.
    QPointer<QFileDialog> dialog = new QFileDialog(parent);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Choose folder"));
    if (startFolder) dialog->setDirectory(*startFolder);
    const std::optional<int> answer = co_await awaitDialog(dialog.data());
    if (!dialog) co_return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    dialog->deleteLater();
    if (answer != QDialog::Accepted || chosen.isEmpty()) co_return std::nullopt;
    co_return chosen.first();
}

EvidenceOpenSeams systemEvidenceOpenSeams() {
    auto disk = std::make_shared<LocalFileSystem>();
    EvidenceOpenSeams seams;
    seams.check = [disk](QString root, QString path) { return checkEvidenceFile(disk, root, path); };
    seams.realPath = [disk](QString path) { return disk->resolve(path); };
    seams.openUrl = [](QUrl url) -> QCoro::Task<bool> { co_return QDesktopServices::openUrl(url); };
    seams.copyToClipboard = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
    return seams;
}

}  // namespace tarnwell
