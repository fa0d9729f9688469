#pragma once
// The dialog that explains a node's analysis marks and offers what can be done about them.

#include "app/editor/analysis_marks.h"

#include <functional>

class QWidget;

namespace tarnwell {

class AppDialog;

// Opens the panel without blocking; `onAnswer` gets the chosen action, and nothing happens when the
// dialog is closed without one. "Delete node" is offered for a stale mark when the node may be
// deleted (never the sheet's root); "Extend from code" while `extendReady` and a mark other than
// stale is shown.
AppDialog* openAnalysisMarksPanel(QWidget* parent, const QString& nodeTitle, const QList<AnalysisMarkInfo>& marks,
                                  bool canDelete, bool extendReady, std::function<void(AnalysisMarkAction)> onAnswer);

}  // namespace tarnwell
