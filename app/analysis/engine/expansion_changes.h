#pragma once
// What the proposed children of one node do to the sheet: which create nodes, which update the node
// that already carries their key, and which are refused. An update never overwrites a title, detail,
// role or place that the user changed since the analysis wrote it. Pure; writes nothing.

#include "app/analysis/engine/run_records.h"
#include "app/analysis/engine/sheet_analysis_index.h"
#include "app/edits/edit_compilation.h"
#include "app/edits/map_edit.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwell {

enum class ReconcileField { key, title, detail, evidence, role, stale, hash, run, parent };

enum class KeptReason { userEdited, noBaseline };

struct FieldChange {
    ReconcileField field = ReconcileField::key;
    std::optional<QString> value;
    bool operator==(const FieldChange&) const = default;
};

struct UpdatedNode {
    QString nodeId;
    QString key;
    // In the order they were decided.
    QList<FieldChange> changes;

    bool touches(ReconcileField field) const;
};

struct KeptField {
    ReconcileField field = ReconcileField::title;
    QString key;
    QString nodeId;
    KeptReason reason = KeptReason::userEdited;
    bool operator==(const KeptField&) const = default;
};

struct MissingChild {
    QString key;
    QString nodeId;
    bool operator==(const MissingChild&) const = default;
};

struct ExpansionReport {
    // In proposal order.
    QStringList added;
    QList<UpdatedNode> updated;
    QStringList unchanged;
    QList<KeptField> kept;
    QList<MissingChild> missing;

    // The keys of added, updated and unchanged.
    QStringList reportedKeys() const;
};

struct ExpansionMove {
    QString nodeId;
    QString key;
    std::optional<QString> from;
    QString to;
    ReservedAttributeChanges attributes;
};

struct ExpansionChanges {
    QList<MapEdit> edits;
    // A new node by its proposal key (also its addChild's tempId), an existing one by its id.
    ReservedAttributeUpdates attributes;
    QList<ExpansionMove> moves;
    ExpansionReport report;
};

ExpansionChanges compileExpansion(const QList<NodeProposal>& proposals, const QString& expandedNodeId,
                                  const QString& runTime, const QString& runId, const SheetAnalysisIndex& index);

// The compiled attributes with each move's attributes laid over the entry of its node; the move's
// values win.
ReservedAttributeUpdates mergeMoveAttributes(ReservedAttributeUpdates attributes, const QList<ExpansionMove>& moves);

// A proposal made from a run node: its key, kind, title, detail and evidence.
NodeProposal proposalFromRunNode(const AnalysisRunNode& node);

}  // namespace tarnwell
