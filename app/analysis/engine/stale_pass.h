#pragma once
// After a run, the nodes of its sheet that the project no longer supports get the stale mark, and
// nodes the run found again lose it. The pass never deletes or moves a node, and marks nothing when
// the run was not complete or when too many nodes would be marked at once.

#include "app/analysis/engine/sheet_analysis_index.h"
#include "app/edits/edit_compilation.h"
#include "app/model/map_node.h"
#include "app/model/model_enums.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

namespace tarnwell {

class ExpansionWriter;

enum class StaleSkip { runIncomplete, tooMany };
TW_ENUM_TABLE(StaleSkip, {StaleSkip::runIncomplete, "runIncomplete"}, {StaleSkip::tooMany, "tooMany"})

struct StalePassResult {
    QStringList marked;
    QStringList stillStale;
    // (key, node id)
    QList<std::pair<QString, QString>> unmarked;
    QStringList withheld;
    std::optional<StaleSkip> skipped;
    // Node id → {twl.analysisStale: the run time for a new mark, none to remove one}.
    ReservedAttributeUpdates changes;

    bool isEmpty() const { return changes.isEmpty(); }
};

// `keysFound`: the keys the writes matched and those the run has on record; `staleValue`: the run time.
StalePassResult computeStaleChanges(bool complete, const QSet<QString>& keysFound, const QSet<QString>& expandedKeys,
                                    const QString& staleValue, const QString& runId, const SheetAnalysisIndex& index);

// Nodes with a non-empty analysis key that carry twl.analysisStale.
QSet<QString> staleMarkedNodeIds(const QList<MapNode>& nodes);

struct StalePassInput {
    bool complete = false;
    // The outcome's keys of every node of the run.
    QSet<QString> nodeKeys;
    QSet<QString> expandedKeys;
    // The key under which the batch is listed among the session's batches.
    QString rootKey;
    bool mapGone = false;
};

// The pass over the writer's sheet: its marks and their journal entries are one transaction. None when
// the map is gone, an expansion write failed, or the pass failed (logged).
QCoro::Task<std::optional<StalePassResult>> runStalePass(ExpansionWriter& writer, StalePassInput input,
                                                         std::function<void(const QSet<QString>&)> showStaleMarks);

}  // namespace tarnwell
