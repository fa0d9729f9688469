#pragma once
// Shows what merging a received share file into a map would do, or why it cannot be merged, and
// lets the user apply it, import it as a separate copy or cancel.

#include "app/share/merge_plan.h"
#include "app/share/share_import_flow.h"
#include "app/ui/app_dialog.h"

#include <QPointer>

#include <qcoro/qcorotask.h>

namespace tarnwell {

class MergeReviewDialog : public AppDialog {
    Q_OBJECT
public:
    // notes: the repairs of validation, shown after the plan's warnings.
    MergeReviewDialog(const QStringList& notes, const MergePlan& plan, const QString& mapTitle,
                      QWidget* parent = nullptr);

    // Cancel until a button says otherwise.
    MergeReviewChoice choice() const { return choice_; }

private:
    MergeReviewDialog(const QStringList& notes, const MergePlan& plan, const QString& mapTitle, QWidget* parent,
                      QWidget* content);
    void choose(MergeReviewChoice choice);

    MergeReviewChoice choice_ = MergeReviewChoice::cancel;
};

// Escape, a click beside the dialog or its screen going away answer cancel.
QCoro::Task<MergeReviewChoice> showMergeReview(QPointer<QWidget> context, QStringList notes, MergePlan plan,
                                               QString mapTitle);

}  // namespace tarnwell
