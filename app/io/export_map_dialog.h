#pragma once
// Exporting one sheet of one map as a `.mm` file, after the user acknowledges that the file is not
// encrypted.

#include "app/model/map_document.h"
#include "app/ui/app_dialog.h"

#include <QPointer>

#include <qcoro/qcorotask.h>

#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

namespace tarnwell {

class ProviderScope;

class ExportMapDialog : public AppDialog {
    Q_OBJECT
public:
    ExportMapDialog(ProviderScope* scope, QString mapId, QString title, QWidget* parent = nullptr);

    bool busy() const { return busy_; }

private:
    QCoro::Task<> loadExportDocument();
    QCoro::Task<> exportSheet();
    bool canExport() const;
    void refresh();
    void showSheets();

    QPointer<ProviderScope> scope_;
    QString mapId_;
    QString title_;
    // Where the notice goes once the dialog has closed.
    QPointer<QWidget> host_;
    std::optional<MapDocument> document_;
    bool unreadable_ = false;
    std::optional<QString> chosenSheetId_;
    bool understood_ = false;
    bool busy_ = false;
    std::optional<QString> error_;

    QLabel* unreadableText_;
    QWidget* sheets_;
    QVBoxLayout* sheetRows_;
    QList<QRadioButton*> sheetButtons_;
    QCheckBox* understoodBox_;
    QLabel* errorText_;
    QPushButton* cancel_;
    QPushButton* confirm_;
};

// Shows the dialog over the context's window and completes when it has closed.
QCoro::Task<> openExportMapDialog(QPointer<QWidget> context, ProviderScope* scope, QString mapId, QString title);

// True where exports go to a chosen folder instead of through a save dialog.
bool isAndroidPlatform();

}  // namespace tarnwell
