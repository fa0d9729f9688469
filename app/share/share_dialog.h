#pragma once
// The share dialog: the password (offered or typed), an optional key file, and one button that
// seals the map or branch into a share file, saves it and copies the password.

#include "app/share/share_dialog_state.h"
#include "app/ui/app_dialog.h"

#include <QPointer>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QStackedWidget;

namespace tarnwell {

class KeyFileField;
class ProviderScope;

class ShareDialog : public AppDialog {
    Q_OBJECT
public:
    ShareDialog(ShareDialogRequest request, ShareDialogSeams seams, QWidget* parent = nullptr);

    ShareDialogState& state() { return *state_; }

private:
    ShareDialog(ShareDialogRequest request, ShareDialogSeams seams, QWidget* parent, QWidget* content);
    QWidget* buildForm();
    QWidget* buildSavedView();
    void refresh();

    ShareDialogState* state_;
    QLabel* summary_;
    QLabel* parentsLine_;
    QRadioButton* generateMode_;
    QRadioButton* typeMode_;
    QWidget* generatedRow_;
    QLabel* generatedPassword_;
    QPushButton* regenerate_;
    QPushButton* copy_;
    QLabel* copied_;
    QWidget* typedRow_;
    QLineEdit* password_;
    QLineEdit* confirmation_;
    QProgressBar* strength_;
    KeyFileField* keyFile_;
    QLabel* keyFileNote_;
    QLabel* error_;
    QWidget* busyRow_;
    QStackedWidget* views_;
    QLabel* savedPassword_;
    QLabel* savedKeyFile_;
    QPushButton* cancel_;
    QPushButton* save_;
    QPushButton* done_;
};

// The dialog for the map (nodeIds empty) or its branches over the context's window, with the scope's
// database, save dialog and clipboard; completes when it has closed.
QCoro::Task<> openShareDialog(QPointer<QWidget> context, QPointer<ProviderScope> scope, QString mapId,
                              QString mapTitle, QStringList nodeIds, std::optional<QString> branchTitle);

// Fills the scope's ShareDialogOpener, through which the library and the editor open the dialog.
void installShareDialog(ProviderScope& scope);

}  // namespace tarnwell
