#pragma once
// What the analysis entries of the editor's "Map AI actions" menu offer for a map, which lenses are
// left to add, and the sentences of the revert confirmation. Pure: the widgets that show them and
// the actions they run live elsewhere.

#include "app/analysis/engine/revert_plan.h"
#include "app/analysis/engine/run_standing.h"

#include <QList>
#include <QString>

#include <optional>

namespace tarnwell {

struct AnalysisMenuEntry {
    // "mi_reanalyse", ...
    QString id;
    QString label;
    // The entry's icon by its name in the outlined icon set ("schema", "refresh", ...).
    QString icon;
    bool enabled = true;
    // While disabled, why; when enabled, a hint or empty.
    QString subtitle;

    bool operator==(const AnalysisMenuEntry&) const = default;
};

struct AnalysisMenuInputs {
    // None for a map that no analysis built: it gets no entries.
    std::optional<AnalysisMapOverview> overview;
    // The run summary of the map and its shown sheet.
    std::optional<AnalysisRunSummary> summary;
    // The run controller holds a live session of this map.
    bool liveSessionOfMap = false;
};

// The six entries in menu order, each enabled or with the reason it cannot run.
QList<AnalysisMenuEntry> analysisMenuEntries(const AnalysisMenuInputs& inputs);

// In lens order: the lenses that no sheet of the map has, reverted sheets included.
QList<AnalysisLens> remainingLenses(const AnalysisMapOverview& overview);

// "1 node", "3 nodes", "0 nodes".
QString nodeCountText(int count);
// "Removes 3 nodes the Architecture analysis of shop added, with what was written on them.", or
// the "Nothing … is left to remove." form.
QString revertRemovesText(const RevertPlan& plan, std::optional<AnalysisLens> lens);
// Which added nodes stay and why; none when every added node goes.
std::optional<QString> revertKeepsText(const RevertPlan& plan);

}  // namespace tarnwell
