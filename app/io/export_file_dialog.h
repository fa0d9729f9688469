#pragma once
// The export services that talk to the user: the save dialog, the folder chooser, the question
// before files are replaced, and the plain-text warning box. The save and folder services come from
// a provider whose members tests (and other platforms) replace.

#include "app/io/export_files.h"
#include "app/ui/app_dialog.h"

#include <QPointer>

#include <memory>

class QVBoxLayout;

namespace tarnwell {

template <class T>
class Provider;

// Saving bytes where the user says.
class SaveDialogTarget {
public:
    virtual ~SaveDialogTarget() = default;
    // The path the user chose for a file named `suggestedName` with the one file type `extension`;
    // none when cancelled.
    virtual QCoro::Task<std::optional<QString>> choosePath(QWidget* parent, QString extension,
                                                           QString suggestedName) const;
};

// The platform's folder dialog, confirmed by "Export here"; the rest as the base writes.
class PlatformFolderExportTarget : public FolderExportTarget {
public:
    QCoro::Task<std::optional<QString>> pickFolder(QWidget* parent) const override;
};

struct ExportFileServices {
    std::shared_ptr<const SaveDialogTarget> saveTarget = std::make_shared<SaveDialogTarget>();
    std::shared_ptr<const FolderExportTarget> folderTarget = std::make_shared<PlatformFolderExportTarget>();
};

extern const Provider<ExportFileServices> exportFileServicesProvider;

// Asks for a path (suggesting name + "." + extension) and writes the bytes there whole, replacing
// any file. The chosen path, or none when cancelled. Write errors propagate.
QCoro::Task<std::optional<QString>> saveBytesWithDialog(std::shared_ptr<const SaveDialogTarget> target, QWidget* parent,
                                                        QByteArray bytes, QString extension, QString name);

enum class ReplaceFilesAnswer { replace = QDialog::Accepted + 1, otherFolder };

// Asks before files that already exist in a folder are replaced.
class ReplaceFilesDialog : public AppDialog {
    Q_OBJECT
public:
    ReplaceFilesDialog(const QString& folder, const QStringList& names, QWidget* parent = nullptr);
};

// Picks a folder until none of the names exists there or the user agrees to replace them; none when
// cancelled at any step or when the screen went away.
QCoro::Task<std::optional<QString>> chooseExportFolder(QPointer<QWidget> context,
                                                       std::shared_ptr<const FolderExportTarget> target,
                                                       QStringList names);

// The column of an export dialog's content, at most 460 wide.
QVBoxLayout* exportDialogColumn(QWidget* content);

// The warning that an export is plain text: title above body, in the error-container colours.
QWidget* plainExportWarning(const QString& title, const QString& body);

}  // namespace tarnwell
