#pragma once
// The analysis session's writes to the map: one engine outcome per call (failed, leaf, expanded),
// the marks twl.analysisIncomplete and twl.analysisTruncated, whether a node is still on the map, the
// reuse of children whose evidence has not changed, and what a run writes to its root once it is on
// record. Batches run outside the map's undo history; a run is taken back by reverting it.
//
// Every write is one database transaction: its map changes, its journal entries and (through the
// step the caller passes) the run store's record of the result are committed together or not at
// all, so a failure or a kill never leaves nodes without their analysis attributes or changes that
// no journal entry names. A failed write also leaves the writer's own state as it was.

#include "app/analysis/engine/expansion_changes.h"
#include "app/analysis/engine/expansion_queue.h"
#include "app/db/kept_map_document.h"
#include "app/analysis/engine/run_records.h"
#include "app/analysis/engine/sheet_analysis_index.h"
#include "app/editor/node_size_measurer.h"
#include "app/edits/edit_batch.h"
#include "app/model/map_document.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class MapDatabase;
class NodeSizeMeasurer;

enum class NodeOutcomeKind { expanded, leaf, failed, carriedOver };

// One node result as the engine hands it over.
struct NodeOutcome {
    NodeOutcomeKind kind = NodeOutcomeKind::leaf;
    // The node's run record after the queue's update.
    AnalysisRunNode node;
    // The new child nodes of an expansion, in the engine's order.
    QList<AnalysisRunNode> children;
    // Children cut at the per-node cap.
    int cut = 0;
    std::optional<ExpansionFailure> failure;
    bool willRetry = false;
};

struct AppliedBatch {
    EditBatchResult result;
    QString key;
};

struct ExpansionWriterSetup {
    std::shared_ptr<MapDatabase> database;
    QString mapId;
    QString sheetId;
    QString rootKey;
    QString rootNodeId;
    QString runId;
    // The text written into twl.analysisRunAt.
    QString runTime;
    QString projectName;
    QString modelName;
    // The lens' level names, root level first.
    QStringList levelNames;
    // Earlier runs of the sheet with their nodes, newest first.
    QList<StoredRun> earlierRuns;
    bool reanalysis = false;
    bool everything = false;
    bool resumed = false;
    // Key → node id bindings to start from (a resumed run's); the root key is bound on top.
    QHash<QString, QString> keyMap;
    QSet<QString> incompleteKeys;
    int nodeCount = 1;
};

// The hooks a write calls inside its transaction (load, append, record) should wait on nothing but
// the database, so that no other code's statements land in the open transaction.
struct ExpansionWriterHooks {
    // The session's load: the map's document, or none (the session then marks the map gone).
    std::function<QCoro::Task<std::optional<MapDocument>>()> loadMapIfPresent;
    // The recorder's append of journal entries to the run's events. A throw fails the write.
    std::function<QCoro::Task<>(QList<AnalysisRunEvent>)> appendEvents;
    std::function<std::shared_ptr<NodeSizeMeasurer>()> nodeMeasurer;
    std::function<QCoro::Task<EvidenceStamps>(QStringList paths)> stampAll;
    std::function<QCoro::Task<bool>(EvidenceStamps stored, QStringList paths)> unchangedSince;
    // Told after a write has been committed.
    std::function<void(const QSet<QString>&)> setHighlight;
    std::function<void(int nodeCount)> refreshMap;
};

class ExpansionWriter {
public:
    ExpansionWriter(ExpansionWriterSetup setup, ExpansionWriterHooks hooks);

    // Writes one outcome with its journal entries and `record` in one transaction. On failure
    // nothing of it stays, the error is kept as the write error, logged and passed on.
    QCoro::Task<> writeResult(NodeOutcome outcome, RecordStep record = {});
    // Whether the node of the key is still on the sheet; rebinds a key whose node was found again.
    QCoro::Task<bool> nodeStillOnMap(QString key);
    // What an earlier run found for the node, when its evidence has not changed since; else none.
    QCoro::Task<std::optional<UnchangedNode>> unchangedChildren(QString key);
    // After the run row exists: an analysis run again (not resumed) records what it was based on
    // and gives the root this run's id and time.
    QCoro::Task<> afterRunRecorded();

    // Applies reserved attribute changes by node id as one batch labelled with the marks label,
    // with their marked entries, in one transaction. Answers the batch's result.
    QCoro::Task<EditBatchResult> applyMarks(MapDocument document, ReservedAttributeUpdates changes, QString batchKey);

    const QHash<QString, QString>& keyMap() const { return state_.keyMap; }
    const QSet<QString>& incompleteKeys() const { return state_.incompleteKeys; }
    // Keys this run matched to nodes (added, updated, unchanged).
    const QSet<QString>& seenKeys() const { return state_.seenKeys; }
    const QHash<QString, EvidenceStamps>& stampsByKey() const { return state_.stampsByKey; }
    const QList<AppliedBatch>& batches() const { return state_.batches; }
    int nodeCount() const { return state_.nodeCount; }
    std::exception_ptr writeError() const { return writeError_; }
    const ExpansionWriterSetup& setup() const { return setup_; }

    SheetAnalysisIndex sheetIndex(const MapDocument& document) const;
    // The map as it is now; a whole load goes through the session's, which marks the map gone when
    // it finds none.
    QCoro::Task<std::optional<MapDocument>> loadMap() { return kept_.current(); }
    // A whole load of the map the session made just now, kept for the writes that follow.
    QCoro::Task<> keepLoaded(MapDocument document) { return kept_.adopt(std::move(document)); }

    // "Analysis of <project> (<n> change(s))".
    static QString expansionLabel(const QString& projectName, int changes);
    // "Analysis of <project>".
    static QString marksLabel(const QString& projectName);

private:
    struct State {
        QHash<QString, QString> keyMap;
        QSet<QString> incompleteKeys;
        QSet<QString> seenKeys;
        QHash<QString, EvidenceStamps> stampsByKey;
        QList<AppliedBatch> batches;
        int nodeCount = 1;
        QList<AnalysisRunEvent> journal;
        // Told once the transaction has been committed.
        QList<std::function<void()>> afterCommit;
    };

    // Runs the work and the journal's flush in one transaction; a failure restores the state.
    QCoro::Task<> committed(std::function<QCoro::Task<>()> work);
    QCoro::Task<> flushJournal();
    // The map as the current write or reuse test has read it, loaded on first use.
    QCoro::Task<std::optional<MapDocument>> currentDocument();
    QCoro::Task<> applyExpansion(const NodeOutcome& outcome);
    QCoro::Task<> markNode(QString key, ReservedAttributeChanges changes);
    QCoro::Task<> clearMarks(QString key, bool keepTruncated);
    QCoro::Task<EditBatchResult> applyBatch(MapDocument document, QList<MapEdit> edits,
                                            ReservedAttributeUpdates attributes, std::function<QString(int)> label);
    // `index` is the sheet's analysis index read from `document`.
    QCoro::Task<> moveBranch(const ExpansionMove& move, const MapDocument& document, const SheetAnalysisIndex& index);
    // The session's measurer, kept from batch to batch with the sizes of the sheet's nodes: a batch
    // then measures only the nodes whose content changed since an earlier batch measured them.
    std::shared_ptr<NodeSizeMeasurer> batchMeasurer(const MapDocument& document);
    KeyAliases keyAliases() const;
    std::function<QString(int)> marksLabelFor() const;
    void refreshAfterCommit();

    ExpansionWriterSetup setup_;
    ExpansionWriterHooks hooks_;
    KeptMapDocument kept_;
    State state_;
    // Read once per write or reuse test from the kept document and dropped when the writer changes the
    // map and when the step ends: the user may change the map between two steps, and the kept
    // document reads again what anyone wrote since.
    std::optional<MapDocument> document_;
    // Measures with the session's measurer's AI badges, reported sizes and font; kept while they hold.
    std::shared_ptr<NodeSizeMeasurer> sizer_;
    std::exception_ptr writeError_;
};

// Pairs the addChild edits the applier did not skip with the nodes its add-node steps added, in
// order: tempId → new node id. StateError when their numbers differ.
QList<std::pair<QString, QString>> bindNewNodes(const QList<MapEdit>& edits, const EditBatchResult& batch);

}  // namespace tarnwell
