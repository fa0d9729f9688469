#pragma once
// The user's side of updating: the check with its notices, the offer to install, the explanation
// for copies that a store updates, and the download dialog.

#include "app/update/installer_download.h"

#include "app/ui/app_dialog.h"

#include <QDialog>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

namespace tarnwell {

class CancelToken;
class ProviderScope;

// "Update available: <version>", or without a version "Update available".
QString updateDialogTitle(const UpdateCheckResult& result);

// Release notes and "Skip this version", "Later", "Install now"; accepted means install.
class UpdateInstallDialog : public AppDialog {
    Q_OBJECT
public:
    explicit UpdateInstallDialog(UpdateCheckResult result, QWidget* parent = nullptr);
};

// Where updates come from for this copy, with "Skip this version" and "Open downloads page" or "OK".
class UpdateInfoDialog : public AppDialog {
    Q_OBJECT
public:
    UpdateInfoDialog(UpdateCheckResult result, InstallSource source, QWidget* parent = nullptr);
};

// Runs the download when shown and closes with its outcome.
class UpdateDownloadDialog : public AppDialog {
    Q_OBJECT
public:
    UpdateDownloadDialog(std::shared_ptr<UpdateChecker> checker, UpdateCheckResult result, QWidget* parent = nullptr);
    ~UpdateDownloadDialog() override;
    const std::optional<UpdateOutcome>& outcome() const { return outcome_; }
    QString statusText() const;

private:
    QCoro::Task<> run();
    void refresh();
    void cancel();

    std::shared_ptr<UpdateChecker> checker_;
    UpdateCheckResult result_;
    std::unique_ptr<CancelToken> cancel_;
    std::optional<double> progress_;
    bool cancelling_ = false;
    std::optional<UpdateOutcome> outcome_;
    QProgressBar* indicator_;
    QLabel* text_;
    QPushButton* cancelButton_;
};

// The check, then the dialog that fits; notices for a manual check that fails or finds nothing.
QCoro::Task<> checkForUpdatesAndPrompt(QPointer<QWidget> view, QPointer<ProviderScope> scope, bool manual = false);

// After the view's first frame, once: the automatic check when it is switched on and the view is
// still shown.
void scheduleAutomaticUpdateCheck(QWidget* view, ProviderScope* scope);

}  // namespace tarnwell
