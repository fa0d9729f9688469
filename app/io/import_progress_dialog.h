#pragma once
// The import's long steps, reading and then parsing the chosen files, shown file by file with a
// Cancel that stops them between files (and while an archive inflates).

#include "app/core/cancel_token.h"
#include "app/io/import_progress.h"
#include "app/ui/app_dialog.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace tarnwell {

// "Reading plan.mm (3 of 18)"; "Cancelling..." once cancelled.
QString importProgressText(const QString& step, const ImportProgress& progress, bool cancelling);

class ImportProgressDialog : public AppDialog {
    Q_OBJECT
public:
    explicit ImportProgressDialog(QWidget* parent = nullptr);
    // Going with its window cancels the work it shows.
    ~ImportProgressDialog() override;

    // Shared with the work: set by Cancel, Escape, or the dialog's end.
    const CancelToken& cancelToken() const { return cancel_; }
    // Shows the step modal to its window while files remain, and hides once all are done.
    void report(const QString& step, const ImportProgress& progress);

public Q_SLOTS:
    // Escape and the window's close button cancel, as the button does; the flow closes the dialog.
    void reject() override;

private:
    void cancel();

    CancelToken cancel_;
    bool backdropMade_ = false;
    QProgressBar* bar_;
    QLabel* text_;
    QPushButton* cancelButton_;
};

}  // namespace tarnwell
