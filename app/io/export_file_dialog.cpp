/*
 * Asks the user where an export goes and, for a folder, whether files already there may be
 * replaced. saveBytesWithDialog gets one path from the save target and writes to it at once.
 * chooseExportFolder goes back and forth between the folder dialog and the replace question and
 * returns a folder without writing anything, so the writing is left to its caller. Cancelling ends
 * either of them with an empty optional. The remaining functions build widgets that the export
 * dialogs share.
 */
#include "app/io/export_file_dialog.h"

#include "app/core/providers.h"
#include "app/ui/awaited_dialog.h"
#include "app/ui/file_dialogs.h"
#include "app/ui/themed_icon.h"

#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace tarnwell {

const Provider<ExportFileServices> exportFileServicesProvider(
    QStringLiteral("exportFileServicesProvider"), [](ProviderRef&) { return std::make_shared<ExportFileServices>(); });

QCoro::Task<std::optional<QString>> SaveDialogTarget::choosePath(QWidget* parent, QString extension,
                                                                 QString suggestedName) const {
    QPointer<QFileDialog> dialog = new QFileDialog(parent);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // The extension comes without a dot: "mm" gives the filter "mm (*.mm)", and with the suggested
    // name "Plan" the dialog starts at "Plan.mm".
    dialog->setNameFilter(extension + QStringLiteral(" (*.") + extension + QStringLiteral(")"));
    // Qt adds this suffix when the user types a name that has none.
    dialog->setDefaultSuffix(extension);
    dialog->selectFile(suggestedName + QLatin1Char('.') + extension);
    auto chosen = chosenPath(dialog);
    co_return co_await std::move(chosen);
}

QCoro::Task<std::optional<QString>> PlatformFolderExportTarget::pickFolder(QWidget* parent) const {
    QPointer<QFileDialog> dialog = new QFileDialog(parent);
    // The platform dialogs cannot relabel their confirm button.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    // Qt honours this option only in the Directory file mode, set on the next line.
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Export here"));
    auto chosen = chosenPath(dialog);
    co_return co_await std::move(chosen);
}

// The parameters are taken by value so that they live in the coroutine's frame while the dialog is
// open; a reference could outlive what it refers to.
QCoro::Task<std::optional<QString>> saveBytesWithDialog(std::shared_ptr<const SaveDialogTarget> target, QWidget* parent,
                                                        QByteArray bytes, QString extension, QString name) {
    auto choose = target->choosePath(parent, extension, name);
    const std::optional<QString> path = co_await std::move(choose);
    if (!path) co_return std::nullopt;
    // A FileSystemException from here passes through the task to whoever awaits it, so an empty
    // result means a cancel and not a failed write.
    writeFileReplacing(*path, bytes);
    co_return path;
}

// The content widget owns the layout. Margins and spacing are zero, so callers set the gaps
// between rows themselves with addSpacing.
QVBoxLayout* exportDialogColumn(QWidget* content) {
    content->setMaximumWidth(460);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return column;
}

namespace {

AppDialogParts replaceParts(const QString& folder, const QStringList& names) {
    const bool one = names.size() == 1;
    auto* content = new QWidget;
    QVBoxLayout* column = exportDialogColumn(content);
    column->addWidget(plainLabel(folder + QStringLiteral(" already has ") +
                                       (one ? QStringLiteral("a file of this name") : QStringLiteral("files of these names")) +
                                       QStringLiteral(". Replacing ") + (one ? QStringLiteral("it") : QStringLiteral("them")) +
                                       QStringLiteral(" cannot be undone."),
                                   "backup_replace_text"));
    column->addSpacing(12);
    // The names are numbered from 0 in their object names, and the small gap goes between names,
    // not above the first.
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (i > 0) column->addSpacing(4);
        QLabel* name = plainLabel(names[i]);
        name->setObjectName(QStringLiteral("backup_replace_name_%1").arg(i));
        QFont font = name->font();
        font.setWeight(QFont::DemiBold);
        name->setFont(font);
        column->addWidget(name);
    }
    auto* title = plainLabel(one ? QStringLiteral("Replace 1 file?")
                                   : QStringLiteral("Replace %1 files?").arg(names.size()),
                               "backup_replace_title");
    return AppDialogParts{
        themedIcon("warning_amber"),
        title,
        content,
        {safeAnswerButton(QStringLiteral("Choose another folder\u2026"), QStringLiteral("backup_replace_other")),
         destructiveButton(QStringLiteral("Replace"), QStringLiteral("backup_replace_confirm"))}};
}

}  // namespace

// Each button closes the dialog with its own code: 2 for replace and 3 for the other folder, since
// the enum starts at QDialog::Accepted + 1. Neither can be mistaken for Rejected (0) or Accepted
// (1). The object names must match those in replaceParts, because findChild returns null for a
// name it does not find.
ReplaceFilesDialog::ReplaceFilesDialog(const QString& folder, const QStringList& names, QWidget* parent)
    : AppDialog(replaceParts(folder, names), parent) {
    setObjectName(QStringLiteral("backup_replace_dialog"));
    connect(findChild<QPushButton*>(QStringLiteral("backup_replace_other")), &QPushButton::clicked, this,
            [this] { done(int(ReplaceFilesAnswer::otherFolder)); });
    connect(findChild<QPushButton*>(QStringLiteral("backup_replace_confirm")), &QPushButton::clicked, this,
            [this] { done(int(ReplaceFilesAnswer::replace)); });
}

QCoro::Task<std::optional<QString>> chooseExportFolder(QPointer<QWidget> context,
                                                       std::shared_ptr<const FolderExportTarget> target,
                                                       QStringList names) {
    while (true) {
        // The QPointer turns null when the widget is destroyed, which can happen during any of the
        // waits below, so it is tested again after each one.
        if (!context) co_return std::nullopt;
        auto pick = target->pickFolder(context->window());
        const std::optional<QString> folder = co_await std::move(pick);
        if (!folder || !context) co_return std::nullopt;
        const QSet<QString> existing = target->existingNames(*folder, names);
        if (existing.isEmpty()) co_return folder;
        // A QSet has no fixed order, so the question lists the names in the order the caller gave
        // them.
        QStringList present;
        for (const QString& name : names)
            if (existing.contains(name)) present << name;
        QPointer<ReplaceFilesDialog> dialog = new ReplaceFilesDialog(*folder, present, context->window());
        auto closed = awaitDialog(dialog);
        const std::optional<int> answer = co_await std::move(closed);
        // The dialog is a child of the window and may already have been destroyed with it.
        if (dialog) dialog->deleteLater();
        if (!context || !answer) co_return std::nullopt;
        if (*answer == int(ReplaceFilesAnswer::replace)) co_return folder;
        // A dismissed dialog gives 0, which counts as a cancel. The code for another folder falls
        // through to the next round, where the new folder is checked afresh.
        if (*answer != int(ReplaceFilesAnswer::otherFolder)) co_return std::nullopt;
    }
}

// The box has no parent yet; the caller hands it over by adding it to a layout. The style rules
// name the box by its object name, so the background applies to it alone and the text colour to
// the labels inside it.
QWidget* plainExportWarning(const QString& title, const QString& body) {
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("export_plain_text_warning"));
    const bool dark = box->palette().color(QPalette::Window).lightnessF() < 0.5;
    // The theme's error-container colours.
    box->setStyleSheet(dark ? QStringLiteral("#export_plain_text_warning { background: #8C1D18; border-radius: 12px; }"
                                             "#export_plain_text_warning QLabel { color: #F9DEDC; }")
                            : QStringLiteral("#export_plain_text_warning { background: #F9DEDC; border-radius: 12px; }"
                                             "#export_plain_text_warning QLabel { color: #410E0B; }"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(4);
    QLabel* heading = plainLabel(title, "export_plain_text_warning_title");
    QFont font = heading->font();
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    column->addWidget(heading);
    column->addWidget(plainLabel(body, "export_plain_text_warning_body"));
    return box;
}

}  // namespace tarnwell
