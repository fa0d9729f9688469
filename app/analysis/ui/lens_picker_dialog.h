#pragma once
// The dialog of "Analyse another lens…": one entry per lens the map has no sheet for yet; choosing
// one closes the dialog with it.

#include "app/analysis/project/analysis_lens.h"
#include "app/ui/app_dialog.h"

#include <QPointer>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tarnwell {

class LensPickerDialog : public AppDialog {
    Q_OBJECT
public:
    // `lenses` in the order they are offered.
    LensPickerDialog(const QList<AnalysisLens>& lenses, const QString& projectName, QWidget* parent = nullptr);
    // The lens the dialog closed with; none after Cancel or a dismissal.
    std::optional<AnalysisLens> chosen() const { return chosen_; }

private:
    std::optional<AnalysisLens> chosen_;
};

// None without a lens to offer (no dialog opens), when the user chose none, or when the context is
// gone by the time the dialog closes.
QCoro::Task<std::optional<AnalysisLens>> pickAnotherLens(QPointer<QWidget> context, QList<AnalysisLens> lenses,
                                                         QString projectName);

}  // namespace tarnwell
