/*
 * Shows how far the import has come and carries the user's cancel back to it through a shared
 * token. The work calls report() for each file; the button, Escape and the destructor only set the
 * token, so the work ends when it next looks there. A finished step hides the dialog without
 * closing it, so that one dialog can serve several steps in turn.
 */
#include "app/io/import_progress_dialog.h"

#include "app/ui/dismissible_dialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

AppDialogParts progressParts() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* text = plainLabel(QString(), "import_progress_text");
    text->setMinimumWidth(360);
    column->addWidget(text);
    auto* bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("import_progress_bar"));
    bar->setTextVisible(false);
    column->addWidget(bar);
    return AppDialogParts{{},
                          plainLabel(QStringLiteral("Importing maps"), "import_progress_title"),
                          content,
                          {textButton(QStringLiteral("Cancel"), QStringLiteral("import_progress_cancel"))}};
}

}  // namespace

// `done` counts finished files, so the one at hand is done + 1: with 2 of 18 finished the text
// says "3 of 18".
QString importProgressText(const QString& step, const ImportProgress& progress, bool cancelling) {
    if (cancelling) return QStringLiteral("Cancelling...");
    // One call: a file name may itself hold "%3".
    return QStringLiteral("%1 %2 (%3 of %4)")
        .arg(step, progress.name, QString::number(progress.done + 1), QString::number(progress.total));
}

ImportProgressDialog::ImportProgressDialog(QWidget* parent) : AppDialog(progressParts(), parent) {
    setObjectName(QStringLiteral("import_progress_dialog"));
    bar_ = findChild<QProgressBar*>(QStringLiteral("import_progress_bar"));
    text_ = findChild<QLabel*>(QStringLiteral("import_progress_text"));
    cancelButton_ = findChild<QPushButton*>(QStringLiteral("import_progress_cancel"));
    connect(cancelButton_, &QPushButton::clicked, this, &ImportProgressDialog::cancel);
}

ImportProgressDialog::~ImportProgressDialog() { cancel_.cancel(QStringLiteral("dialog_closed")); }

void ImportProgressDialog::report(const QString& step, const ImportProgress& progress) {
    // Also true for a step with no files at all (0 of 0), which therefore never opens the dialog.
    if (progress.done >= progress.total) {
        hide();
        return;
    }
    // A report can still arrive after a cancel; it must neither bring back the file name nor
    // enable the button again.
    const bool cancelling = cancel_.isCanceled();
    text_->setText(importProgressText(step, progress, cancelling));
    bar_->setRange(0, int(progress.total));
    bar_->setValue(int(progress.done));
    cancelButton_->setEnabled(!cancelling);
    if (isVisible()) return;
    // The window takes no input meanwhile, as under a modal dialog, but keeps its close button.
    if (!backdropMade_) {
        // Set once and kept through hide(), so that a later step shows the same window again
        // without a second openBlockingDialog.
        backdropMade_ = true;
        openBlockingDialog(this);
    } else {
        show();
    }
}

// The base class is not called: closing here would take the window away while the work still runs.
void ImportProgressDialog::reject() { cancel(); }

void ImportProgressDialog::cancel() {
    cancel_.cancel(QStringLiteral("user_cancelled"));
    // Written at once, as the next report may be a whole file away.
    text_->setText(importProgressText({}, {}, true));
    cancelButton_->setEnabled(false);
}

}  // namespace tarnwell
