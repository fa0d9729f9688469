#pragma once
// The confirmation before a revert: what goes, what stays and that it can be undone.

#include "app/analysis/engine/revert_plan.h"
#include "app/analysis/project/analysis_lens.h"
#include "app/ui/app_dialog.h"

#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tarnwell {

class ProviderScope;

class RevertAnalysisDialog : public AppDialog {
    Q_OBJECT
public:
    // `lens` is that of the run, none when unknown. Accepted only by "Revert".
    RevertAnalysisDialog(const RevertPlan& plan, std::optional<AnalysisLens> lens, QWidget* parent = nullptr);
};

// True only when the user chose "Revert" while the context still exists.
QCoro::Task<bool> confirmRevert(QPointer<QWidget> context, RevertPlan plan, std::optional<AnalysisLens> lens);

// Makes the scope's revert confirmation ask with this dialog over the window that `window` gives
// at the time of asking; no window, no confirmation.
void installRevertConfirmation(ProviderScope& scope, std::function<QWidget*()> window);

}  // namespace tarnwell
