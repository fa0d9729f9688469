/*
 * Puts the outcome of each node request on the map as one database transaction that covers the
 * edits, the attribute marks, the journal entries and the caller's own record. Public writes go
 * through committed(), which snapshots state_, runs the work, flushes the journal and restores the
 * snapshot if anything throws. Inside that work, markNode() and applyExpansion() hand their
 * changes to applyBatch(), while branch moves run as a separate command first. state_ carries the
 * key-to-node bindings from one write to the next, so a parent must be written before its children
 * can find it. Highlighting and map refreshes wait in afterCommit until the transaction has
 * succeeded.
 */
#include "app/analysis/engine/expansion_writer.h"

#include "app/analysis/engine/run_journal.h"
#include "app/db/map_database.h"
#include "app/editor/commands/add_node_command.h"
#include "app/editor/commands/reparent_nodes_command.h"
#include "app/editor/layout_engine.h"
#include "app/editor/undo_history.h"
#include "app/logging/logger.h"
#include "app/model/reserved_attributes.h"

#include <QScopeGuard>

#include <algorithm>
#include <utility>

namespace tarnwell {

namespace {

QString mark(const char16_t* name) { return QString::fromUtf16(name); }

// The pointer points into the document's own node list, so it is good only while that document
// lives unchanged. A node with the right id on another sheet counts as not found.
const MapNode* findNode(const MapDocument& document, const QString& nodeId, const QString& sheetId) {
    for (const MapNode& node : document.nodes)
        if (node.id == nodeId && node.sheetId == sheetId) return &node;
    return nullptr;
}

int sheetNodeCount(const MapDocument& document, const QString& sheetId) {
    return int(std::count_if(document.nodes.begin(), document.nodes.end(),
                             [&sheetId](const MapNode& node) { return node.sheetId == sheetId; }));
}

// Keeps the order of first appearance, the node's own paths ahead of its children's: a node with
// [a, b] and a child with [b, c] give [a, b, c].
QStringList uniquePaths(const AnalysisRunNode& node, const QList<AnalysisRunNode>& children) {
    QStringList paths;
    const auto add = [&paths](const QStringList& evidence) {
        for (const QString& path : evidence)
            if (!paths.contains(path)) paths << path;
    };
    add(node.evidence);
    for (const AnalysisRunNode& child : children) add(child.evidence);
    return paths;
}

ReservedAttributeChanges failureMark(ExpansionFailure failure) {
    return {{mark(analysis_mark::incomplete), name(failure)}};
}

// The mark's value is the number of children cut, so a cut of 3 is stored as the text "3".
ReservedAttributeChanges truncationMark(int cut) { return {{mark(analysis_mark::truncated), QString::number(cut)}}; }

}  // namespace

// kept_ is built from setup_ and not from the parameter, which has been moved from by then; setup_
// therefore has to be declared before kept_. The loader captures this, so the writer must stay at
// one address.
ExpansionWriter::ExpansionWriter(ExpansionWriterSetup setup, ExpansionWriterHooks hooks)
    : setup_(std::move(setup)),
      hooks_(std::move(hooks)),
      kept_(setup_.database, setup_.mapId, setup_.sheetId, [this](QList<qint64>*) { return hooks_.loadMapIfPresent(); }) {
    state_.keyMap = setup_.keyMap;
    // Inserted after the given map is copied, so the root's node id replaces any binding that map
    // held for the root key.
    state_.keyMap.insert(setup_.rootKey, setup_.rootNodeId);
    state_.incompleteKeys = setup_.incompleteKeys;
    state_.nodeCount = setup_.nodeCount;
}

// One change gives "(1 change)"; any other count, zero included, takes the plural, as in "(3
// changes)".
QString ExpansionWriter::expansionLabel(const QString& projectName, int changes) {
    return marksLabel(projectName) + QStringLiteral(" (") + QString::number(changes) + QStringLiteral(" change") +
           (changes == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(")");
}

QString ExpansionWriter::marksLabel(const QString& projectName) { return QStringLiteral("Analysis of ") + projectName; }

// A batch of marks has a label without a count, so the number passed in is ignored. The project
// name is captured by value and the label does not depend on the writer's lifetime.
std::function<QString(int)> ExpansionWriter::marksLabelFor() const {
    return [project = setup_.projectName](int) { return marksLabel(project); };
}

SheetAnalysisIndex ExpansionWriter::sheetIndex(const MapDocument& document) const {
    return buildSheetAnalysisIndex(document.nodes, setup_.levelNames, setup_.rootNodeId, setup_.sheetId);
}

// Picks one of three ways: a changed base font starts a new measurer, changed AI node ids or
// presized sizes derive one from the current measurer, and otherwise the current one is used as it
// is.
std::shared_ptr<NodeSizeMeasurer> ExpansionWriter::batchMeasurer(const MapDocument& document) {
    // Held in a named local because base below may refer to the object it owns.
    const std::shared_ptr<NodeSizeMeasurer> given = hooks_.nodeMeasurer ? hooks_.nodeMeasurer() : nullptr;
    const NodeSizeMeasurer& base = measurerOrDefault(given);
    // A size the editor reported stays while its signature holds; the measurer kept from batch to
    // batch remembers every other, so a batch measures only the nodes whose content changed.
    if (!sizer_ || sizer_->baseFont() != base.baseFont())
        sizer_ = std::make_shared<NodeSizeMeasurer>(base.aiNodeIds(), base.presized(), base.baseFont());
    else if (sizer_->aiNodeIds() != base.aiNodeIds() || !sizer_->presized().isSharedWith(base.presized()))
        sizer_ = sizer_->withInputs(base.aiNodeIds(), base.presized());
    QString rootId;
    for (const MapSheet& sheet : document.sheets)
        if (sheet.id == setup_.sheetId) rootId = sheet.rootNodeId;
    // Measured here, in the sheet's order, so that the layout's copies of the measurer find every
    // node they lay out already measured.
    for (const MapNode& node : document.nodes)
        if (node.sheetId == setup_.sheetId) sizer_->measure(node, node.id == rootId);
    return sizer_;
}

KeyAliases ExpansionWriter::keyAliases() const {
    KeyAliases aliases;
    for (auto it = state_.keyMap.constBegin(); it != state_.keyMap.constEnd(); ++it)
        aliases.append({it.key(), it.value()});
    return aliases;
}

// The count is read when the effect runs, not when it is queued. If a write queues several
// refreshes, each therefore reports the final count.
void ExpansionWriter::refreshAfterCommit() {
    state_.afterCommit << [this] {
        if (hooks_.refreshMap) hooks_.refreshMap(state_.nodeCount);
    };
}

// Everything that changes state_ together with the map belongs inside work. A throw from work or
// from the journal flush restores state_ and reaches the caller unchanged.
QCoro::Task<> ExpansionWriter::committed(std::function<QCoro::Task<>()> work) {
    // The copy includes the journal, the applied batches and the queued effects, so a failed write
    // leaves no binding, entry or refresh behind for the next one to pick up.
    const State saved = state_;
    std::exception_ptr failure;
    try {
        // The journal is flushed as the last step inside the transaction, so map changes are not
        // committed when their entries could not be appended.
        auto step = [this, &work]() -> QCoro::Task<> {
            co_await work();
            co_await flushJournal();
        };
        auto transaction = setup_.database->inTransaction(std::move(step));
        co_await transaction;
    } catch (...) {
        failure = std::current_exception();
    }
    // Dropped on success and on failure alike: the document was read during this transaction and
    // must not serve a later one.
    document_.reset();
    if (failure) {
        // kept_ may have been read while the transaction was open and so may hold changes that
        // were just rolled back.
        kept_.forget();
        state_ = saved;
        std::rethrow_exception(failure);
    }
    // The list is emptied before the effects run, so the next commit does not repeat them.
    for (const std::function<void()>& effect : std::exchange(state_.afterCommit, {})) effect();
}

// Entries leave state_ before the append is awaited. Without an appendEvents hook they are simply
// dropped.
QCoro::Task<> ExpansionWriter::flushJournal() {
    if (state_.journal.isEmpty()) co_return;
    QList<AnalysisRunEvent> entries = std::exchange(state_.journal, {});
    if (hooks_.appendEvents) co_await hooks_.appendEvents(std::move(entries));
}

// Reads through kept_ only when no document is held, which is the case after each batch or move.
// An empty result means there is no map to write to; callers in this class then stop without an
// error.
QCoro::Task<std::optional<MapDocument>> ExpansionWriter::currentDocument() {
    if (!document_) document_ = co_await kept_.current();
    // A copy: the task's promise moves from a named member handed to co_return.
    co_return std::optional<MapDocument>(document_);
}

// The one route to applyMapEditBatch, for edits and for marks. It takes its own copy of the
// document, so a caller can still compare with the values from before the batch, while the next
// currentDocument() reads the map anew.
QCoro::Task<EditBatchResult> ExpansionWriter::applyBatch(MapDocument document, QList<MapEdit> edits,
                                                         ReservedAttributeUpdates attributes,
                                                         std::function<QString(int)> label) {
    EditBatchRequest request;
    request.database = setup_.database;
    request.labelFor = std::move(label);
    request.edits = std::move(edits);
    request.keyAliases = keyAliases();
    // Moved in before the measurer is chosen, which is why batchMeasurer() gets request.document
    // and not the emptied parameter.
    request.document = std::move(document);
    // Only edits lay nodes out; a batch of marks alone measures what it changes.
    request.measurer = request.edits.isEmpty() ? (hooks_.nodeMeasurer ? hooks_.nodeMeasurer() : nullptr)
                                               : batchMeasurer(request.document);
    request.modelName = setup_.modelName;
    request.reservedAttributes = std::move(attributes);
    request.sheetId = setup_.sheetId;
    // Only the branches that gain or lose children are laid out again, not the whole sheet.
    request.layoutScope = AiReflow::subtree;
    // Dropped before the batch runs, so that even a batch that fails halfway leaves no document behind.
    document_.reset();
    auto apply = applyMapEditBatch(std::move(request));
    co_return co_await apply;
}

// Writes one outcome in one transaction. The first failure of all writes is kept in writeError_,
// and each failure is logged and rethrown.
QCoro::Task<> ExpansionWriter::writeResult(NodeOutcome outcome, RecordStep record) {
    std::exception_ptr failure;
    try {
        // File stamps are read before the transaction opens: nothing else's statements may land in it
        // while a file is read.
        std::optional<EvidenceStamps> stamps;
        // Only a leaf or an expansion rests on files that were read to the end of a request;
        // failed and carried-over outcomes get no new stamps.
        const bool stamped = outcome.kind == NodeOutcomeKind::leaf || outcome.kind == NodeOutcomeKind::expanded;
        if (stamped && hooks_.stampAll) stamps = co_await hooks_.stampAll(uniquePaths(outcome.node, outcome.children));
        auto work = [this, &outcome, &record, &stamps]() -> QCoro::Task<> {
            const QString& key = outcome.node.key;
            switch (outcome.kind) {
                // A failure that will be retried leaves the map alone, but record still runs for
                // it. For a final failure the key joins incompleteKeys, which is how clearMarks()
                // knows of the mark if a later attempt succeeds.
                case NodeOutcomeKind::failed:
                    if (outcome.willRetry) break;
                    state_.incompleteKeys.insert(key);
                    co_await markNode(key, failureMark(outcome.failure.value_or(ExpansionFailure::error)));
                    break;
                case NodeOutcomeKind::leaf:
                    co_await clearMarks(key, false);
                    break;
                // Old marks go first, then the children are written, then the truncation mark.
                // With a cut of 3, clearMarks() is told to leave an old truncation mark in place,
                // since markNode() overwrites it with "3" at the end.
                case NodeOutcomeKind::expanded:
                    co_await clearMarks(key, outcome.cut > 0);
                    co_await applyExpansion(outcome);
                    if (outcome.cut > 0) co_await markNode(key, truncationMark(outcome.cut));
                    break;
                // Only the key's place in incompleteKeys is given up; nothing on the map changes.
                case NodeOutcomeKind::carriedOver:
                    state_.incompleteKeys.remove(key);
                    break;
            }
            // Set inside the work, so a rollback also takes the stamps back.
            if (stamps && !stamps->isEmpty()) state_.stampsByKey.insert(key, *stamps);
            // Runs last and in the same transaction, so the caller's record and the map change are
            // committed together or not at all.
            if (record) co_await record();
        };
        auto write = committed(std::move(work));
        co_await write;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (!writeError_) writeError_ = failure;
    logError(QStringLiteral("[analysis] an expansion could not be written"), failure);
    std::rethrow_exception(failure);
}

// Sets or clears attributes on the node bound to key; a change whose value is nullopt clears. An
// unbound key or an absent map is passed over silently, since an outcome may arrive for a node
// that never got onto the map.
QCoro::Task<> ExpansionWriter::markNode(QString key, ReservedAttributeChanges changes) {
    const auto bound = state_.keyMap.constFind(key);
    if (bound == state_.keyMap.constEnd()) co_return;
    const QString nodeId = *bound;
    const std::optional<MapDocument> document = co_await currentDocument();
    if (!document) co_return;
    const ReservedAttributeUpdates attributes{{nodeId, changes}};
    const EditBatchResult batch = co_await applyBatch(*document, QList<MapEdit>(), attributes, marksLabelFor());
    const bool written = batch.attributeNodeIds.contains(nodeId);
    if (!written)
        logWarn(QStringLiteral("[analysis] a node to mark is not on the map; left unmarked"),
                {IntLogField(QStringLiteral("expected"), 1),
                 IntLogField(QStringLiteral("written"), batch.attributeNodeIds.size())});
    // Without an undo entry there is no applied batch to keep, so the journal and the refresh are
    // skipped too.
    if (!batch.undoEntry) co_return;
    state_.batches << AppliedBatch{batch, key};
    if (const MapNode* node = findNode(*document, nodeId, setup_.sheetId); node && written) {
        ReservedAttributeChanges before;
        // document is the copy from before the batch, so these are the old values, listed in the
        // same order as the changes.
        for (const auto& [attribute, value] : changes) before.append({attribute, attributeValue(*node, attribute)});
        state_.journal << markedEntry(before, key, nodeId, changes);
    }
    refreshAfterCommit();
}

// Works in two passes. The first removes an incomplete mark that incompleteKeys knows of; the
// second reads the node itself for marks left by earlier runs.
QCoro::Task<> ExpansionWriter::clearMarks(QString key, bool keepTruncated) {
    if (state_.incompleteKeys.remove(key)) {
        const ReservedAttributeChanges cleared{{mark(analysis_mark::incomplete), std::nullopt}};
        co_await markNode(key, cleared);
    }
    // With no earlier run and no reanalysis, incompleteKeys already accounts for the marks to
    // clear, so the map need not be read.
    if (setup_.earlierRuns.isEmpty() && !setup_.reanalysis) co_return;
    const auto bound = state_.keyMap.constFind(key);
    if (bound == state_.keyMap.constEnd()) co_return;
    const QString nodeId = *bound;
    // If the first pass wrote a batch, the held document was dropped, so this read shows the node
    // with that mark already gone and it is not cleared twice.
    const std::optional<MapDocument> document = co_await currentDocument();
    if (!document) co_return;
    const MapNode* node = findNode(*document, nodeId, setup_.sheetId);
    if (!node) co_return;
    ReservedAttributeChanges cleared;
    if (attributeValue(*node, analysis_mark::incomplete)) cleared.append({mark(analysis_mark::incomplete), std::nullopt});
    if (!keepTruncated && attributeValue(*node, analysis_mark::truncated))
        cleared.append({mark(analysis_mark::truncated), std::nullopt});
    // Skipping an empty list avoids running a batch that would change nothing.
    if (!cleared.isEmpty()) co_await markNode(key, cleared);
}

// Moves a node with everything beneath it to a new parent. The document and index passed in
// describe the map before the move, so the caller has to read both again before using them
// further.
QCoro::Task<> ExpansionWriter::moveBranch(const ExpansionMove& move, const MapDocument& document,
                                          const SheetAnalysisIndex& index) {
    const QList<MapNode> sheetNodes = nodesOfSheet(document, setup_.sheetId);
    const QStringList below = index.descendantsOf(move.nodeId);
    const QSet<QString> beneath(below.begin(), below.end());
    // The branch's top node is put in front wherever it stands in the sheet: an order of d1, top,
    // d2 becomes top, d1, d2.
    QList<MapNode> moved;
    for (const MapNode& node : sheetNodes)
        if (node.id == move.nodeId)
            moved.prepend(node);
        else if (beneath.contains(node.id))
            moved.append(node);
    // Executed on a history of its own, so the map's undo history never offers it.
    UndoHistory history(UndoHistory::Callback(), setup_.database);
    auto command =
        std::make_shared<ReparentNodesCommand>(setup_.database, history, moved, move.to, sheetNodes, setup_.rootNodeId,
                                               hooks_.nodeMeasurer ? hooks_.nodeMeasurer() : nullptr);
    document_.reset();
    // push() leaves its database work on the history's queue. Waiting for the queue to settle
    // keeps that work inside the open transaction and within the life of the local history, and
    // failureOf() turns a failed command into a throw that rolls back the write.
    history.push(command);
    auto settled = history.dbWorkQueue()->settled();
    co_await settled;
    if (const std::exception_ptr failure = history.dbWorkQueue()->failureOf(command)) std::rethrow_exception(failure);
    state_.journal << nodeMovedEntry(move.key, move.nodeId, move.from, move.to);
}

// Compiles the proposed children against the sheet, carries out the moves, applies the remaining
// edits as one batch, then binds the keys and writes the journal. The order matters: edits and
// bindings rely on the tree as the moves left it.
QCoro::Task<> ExpansionWriter::applyExpansion(const NodeOutcome& outcome) {
    if (outcome.children.isEmpty()) co_return;
    const QString& expandedKey = outcome.node.key;
    const auto bound = state_.keyMap.constFind(expandedKey);
    if (bound == state_.keyMap.constEnd()) {
        logDebug(QStringLiteral("[analysis] the expanded node never reached the map; its children are left out"));
        co_return;
    }
    const QString expandedId = *bound;
    std::optional<MapDocument> document = co_await currentDocument();
    if (!document) co_return;
    if (!findNode(*document, expandedId, setup_.sheetId)) {
        logDebug(QStringLiteral("[analysis] the expanded node was deleted; its children are left out"));
        co_return;
    }

    QList<NodeProposal> proposals;
    for (const AnalysisRunNode& child : outcome.children) proposals << proposalFromRunNode(child);
    SheetAnalysisIndex index = sheetIndex(*document);
    const ExpansionChanges changes = compileExpansion(proposals, expandedId, setup_.runTime, setup_.runId, index);
    for (const QString& key : changes.report.reportedKeys()) state_.seenKeys.insert(key);
    QSet<QString> updatedIds;
    for (const UpdatedNode& updated : changes.report.updated) updatedIds.insert(updated.nodeId);
    // Copied before the moves and the batch, because the journal's update entries need the nodes
    // as they were.
    QHash<QString, MapNode> nodesBefore;
    for (const MapNode& node : document->nodes)
        if (updatedIds.contains(node.id)) nodesBefore.insert(node.id, node);

    // Each move changes the tree, so document and index are read again before the next one. A node
    // that is no longer on the sheet is passed over.
    for (const ExpansionMove& move : changes.moves) {
        if (!findNode(*document, move.nodeId, setup_.sheetId)) continue;
        co_await moveBranch(move, *document, index);
        document = co_await currentDocument();
        if (!document) co_return;
        index = sheetIndex(*document);
    }

    const ReservedAttributeUpdates attributes =
        changes.moves.isEmpty() ? changes.attributes : mergeMoveAttributes(changes.attributes, changes.moves);
    std::function<QString(int)> label = [project = setup_.projectName](int applied) {
        return expansionLabel(project, applied);
    };
    // The document is copied into the batch; the local one keeps the state before it, which the
    // marked entries and the node count below rely on.
    const EditBatchResult batch = co_await applyBatch(*document, changes.edits, attributes, std::move(label));
    if (batch.undoEntry) state_.batches << AppliedBatch{batch, expandedKey};

    const QList<std::pair<QString, QString>> newNodes = bindNewNodes(changes.edits, batch);
    QSet<QString> newIds;
    for (const auto& [key, nodeId] : newNodes) {
        // Once bound, a new child can be found when its own outcome is written later; without this
        // its children would be left out.
        state_.keyMap.insert(key, nodeId);
        newIds.insert(nodeId);
    }
    for (const UpdatedNode& updated : changes.report.updated) state_.keyMap.insert(updated.key, updated.nodeId);
    // Unchanged children bring no node id in the report, so it is looked up in the index, with the
    // expanded node given as the parent.
    for (const QString& key : changes.report.unchanged)
        if (const AnalysedNode* entry = index.lookupKey(key, expandedId))
            state_.keyMap.insert(key, entry->nodeId);

    const QHash<QString, QString> hashes = attributeNodeHashes(batch);
    if (!newNodes.isEmpty()) {
        QList<AddedNodeRecord> records;
        for (const auto& [key, nodeId] : newNodes)
            records << AddedNodeRecord{hashes.contains(nodeId) ? std::optional(hashes.value(nodeId)) : std::nullopt,
                                       nodeId, key};
        state_.journal << nodesAddedEntry(batch.contributionRowIds, batch.relationIds, records, expandedId,
                                          expandedKey);
    }
    state_.journal << nodeUpdatedEntries(changes, nodesBefore, hashes, batch);
    state_.journal << markedEntries(*document, attributes, batch.attributeNodeIds);

    int written = 0;
    for (const QString& nodeId : newIds)
        if (batch.attributeNodeIds.contains(nodeId)) ++written;
    if (written < newIds.size())
        logWarn(
            QStringLiteral("[analysis] new nodes were left without their analysis attributes"),
            {IntLogField(QStringLiteral("expected"), newIds.size()), IntLogField(QStringLiteral("written"), written)});

    // Counted without reading the map again: 12 nodes on the sheet before the batch and 3 added
    // give 15.
    state_.nodeCount = sheetNodeCount(*document, setup_.sheetId) + int(batch.addedNodeIds.size());
    int updatedCount = 0;
    for (const UpdatedNode& updated : changes.report.updated)
        if (updated.touches(ReconcileField::title) || updated.touches(ReconcileField::detail) ||
            updated.touches(ReconcileField::role) || updated.touches(ReconcileField::parent) ||
            updated.touches(ReconcileField::stale))
            ++updatedCount;
    // A set, so a node with two kept fields counts once in the log.
    QSet<QString> keptNodes;
    for (const KeptField& kept : changes.report.kept) keptNodes.insert(kept.nodeId);
    logDebug(
        QStringLiteral("[analysis] expansion applied"),
        {IntLogField(QStringLiteral("level"), outcome.node.level),
         IntLogField(QStringLiteral("added"), batch.addedNodeIds.size()),
         IntLogField(QStringLiteral("updated"), updatedCount), IntLogField(QStringLiteral("kept"), keptNodes.size()),
         IntLogField(QStringLiteral("missing"), changes.report.missing.size()),
         IntLogField(QStringLiteral("moved"), changes.moves.size()),
         IntLogField(QStringLiteral("skipped"), batch.skipped.size()),
         IntLogField(QStringLiteral("nodes"), state_.nodeCount)});
    // Copied out because the effect runs after this coroutine and its batch are gone.
    const QStringList changedIds = batch.changedNodeIds;
    state_.afterCommit << [this, changedIds] {
        if (hooks_.setHighlight) hooks_.setHighlight(QSet<QString>(changedIds.begin(), changedIds.end()));
    };
    refreshAfterCommit();
}

// Applies marks prepared by the caller in a transaction of their own. The lambda works on this
// coroutine's parameters and result by reference, which holds because committed() is awaited here
// before they go away.
QCoro::Task<EditBatchResult> ExpansionWriter::applyMarks(MapDocument document, ReservedAttributeUpdates changes,
                                                         QString batchKey) {
    EditBatchResult result;
    auto work = [this, &document, &changes, &batchKey, &result]() -> QCoro::Task<> {
        result = co_await applyBatch(document, QList<MapEdit>(), changes, marksLabelFor());
        if (result.undoEntry) {
            state_.batches << AppliedBatch{result, batchKey};
            refreshAfterCommit();
        }
        // document still shows the values from before the batch, since applyBatch() was given a
        // copy.
        state_.journal << markedEntries(document, changes, result.attributeNodeIds);
    };
    auto write = committed(std::move(work));
    co_await write;
    co_return result;
}

// Checks the bound id with a single-row query first and reads the whole map only if that id is
// gone. A key that was never bound is answered with false, without a search.
QCoro::Task<bool> ExpansionWriter::nodeStillOnMap(QString key) {
    if (key == setup_.rootKey) co_return true;
    const auto bound = state_.keyMap.constFind(key);
    if (bound == state_.keyMap.constEnd()) co_return false;
    const SqlArguments arguments{*bound, setup_.sheetId};
    const QList<SqlRow> rows = co_await setup_.database->selectRows(
        QStringLiteral("SELECT 1 AS n FROM nodes WHERE id = ? AND sheet_id = ?"), arguments);
    if (!rows.isEmpty()) co_return true;
    const std::optional<MapDocument> document = co_await kept_.current();
    if (!document) co_return false;
    const MapNode* found = nullptr;
    for (const MapNode& node : document->nodes) {
        if (node.sheetId != setup_.sheetId || analysisKeyOf(node) != key) continue;
        // The first match is taken, but a node written by this run replaces it. With matches A
        // (earlier run), B (this run) and C (earlier run), B is chosen.
        if (!found || attributeValue(node, analysis_mark::runId) == setup_.runId) found = &node;
    }
    if (!found) co_return false;
    // Rebinding makes later writes for this key go to the node that was found.
    state_.keyMap.insert(key, found->id);
    co_return true;
}

// Answers from an earlier run when the node's evidence has not changed; nullopt means that its
// result cannot be reused. It edits nothing on the map, but it does bind child keys and update the
// node count.
QCoro::Task<std::optional<UnchangedNode>> ExpansionWriter::unchangedChildren(QString key) {
    // This read happens outside committed(), so the guard drops the document on each way out,
    // early returns and throws included.
    const auto forgetDocument = qScopeGuard([this] { document_.reset(); });
    const std::optional<MapDocument> document = co_await currentDocument();
    if (!document) co_return std::nullopt;
    const SheetAnalysisIndex index = sheetIndex(*document);
    const AnalysedNode* entry = index.lookupKey(key);
    if (!entry) co_return std::nullopt;
    const MapNode* node = findNode(*document, entry->nodeId, setup_.sheetId);
    if (!node || attributeValue(*node, analysis_mark::incomplete) || attributeValue(*node, analysis_mark::truncated))
        co_return std::nullopt;

    const StoredRun* earlier = nullptr;
    const AnalysisRunNode* earlierNode = nullptr;
    // Stops at the first listed run that got as far as an outcome for this key. If that outcome is
    // neither expanded nor leaf, the search does not go on to another run; the checks below return
    // nullopt.
    for (const StoredRun& run : setup_.earlierRuns) {
        for (const AnalysisRunNode& runNode : run.runNodes)
            if (runNode.key == key && runNode.status != AnalysisNodeStatus::pending &&
                runNode.status != AnalysisNodeStatus::beyondDepth) {
                earlier = &run;
                earlierNode = &runNode;
                break;
            }
        if (earlier) break;
    }
    if (!earlierNode) co_return std::nullopt;
    const bool expanded = earlierNode->status == AnalysisNodeStatus::expanded;
    if ((!expanded && earlierNode->status != AnalysisNodeStatus::leaf) || earlierNode->droppedChildren > 0)
        co_return std::nullopt;
    QList<AnalysisRunNode> children;
    for (const AnalysisRunNode& runNode : earlier->runNodes)
        if (runNode.parentKey == key) children << runNode;
    // Compares the same set of paths that writeResult() stamps: the node's own evidence and that
    // of its children.
    const bool unchanged =
        co_await hooks_.unchangedSince(earlierNode->evidenceStamps, uniquePaths(*earlierNode, children));
    if (!unchanged) co_return std::nullopt;
    if (!expanded) co_return UnchangedNode{earlierNode->evidenceStamps, {}, earlierNode->leafReason};

    // Built from two sources: children the earlier run recorded that are still on the map, then
    // children found only on the map. With a and b recorded, and a and c on the map, the result is
    // a from the record and c from the map. Stale nodes are left out of both.
    QList<NodeProposal> proposals;
    QSet<QString> taken;
    // A key that is already bound keeps its node, so this lookup does not redirect later writes.
    const auto bindOnce = [this](const QString& childKey, const QString& nodeId) {
        if (!state_.keyMap.contains(childKey)) state_.keyMap.insert(childKey, nodeId);
    };
    for (const AnalysisRunNode& child : children) {
        const AnalysedNode* onMap = index.lookupKey(child.key);
        if (!onMap || onMap->stale || taken.contains(child.key)) continue;
        taken.insert(child.key);
        proposals << proposalFromRunNode(child);
        bindOnce(child.key, onMap->nodeId);
    }
    for (const AnalysedNode* child : index.childrenOf(entry->nodeId)) {
        if (child->stale || taken.contains(*child->key)) continue;
        taken.insert(*child->key);
        proposals << NodeProposal{*child->key, child->levelKind.value_or(QString()), child->title, QString(),
                                  child->evidence};
        bindOnce(*child->key, child->nodeId);
    }
    state_.nodeCount = sheetNodeCount(*document, setup_.sheetId);
    co_return UnchangedNode{earlierNode->evidenceStamps, proposals, std::nullopt};
}

// Applies only to a reanalysis that was not resumed. It journals which runs this one is based on
// and marks the root with this run's id and time, both in one transaction.
QCoro::Task<> ExpansionWriter::afterRunRecorded() {
    if (!setup_.reanalysis || setup_.resumed) co_return;
    auto work = [this]() -> QCoro::Task<> {
        QStringList basedOn;
        for (const StoredRun& run : setup_.earlierRuns) basedOn << run.run.id;
        state_.journal << reanalysisEntry(basedOn, setup_.everything);
        const ReservedAttributeChanges runMarks{{mark(analysis_mark::runId), setup_.runId},
                                                {mark(analysis_mark::runAt), setup_.runTime}};
        co_await markNode(setup_.rootKey, runMarks);
    };
    auto write = committed(std::move(work));
    co_await write;
}

// Pairs each proposed key with the id its node received, by position, so it relies on nodes being
// added in the order of their edits. For edits add a, update, add b with index 0 skipped, the keys
// are [b], and b is paired with the one added node.
QList<std::pair<QString, QString>> bindNewNodes(const QList<MapEdit>& edits, const EditBatchResult& batch) {
    QSet<int> skipped;
    for (const SkippedEdit& edit : batch.skipped) skipped.insert(edit.index);
    QStringList tempIds;
    for (int i = 0; i < edits.size(); ++i)
        if (edits.at(i).action == MapEditAction::addChild && !skipped.contains(i))
            tempIds << edits.at(i).tempId.value_or(QString());
    QStringList addedIds;
    if (batch.undoEntry)
        for (const std::shared_ptr<EditCommand>& step : batch.undoEntry->commands())
            if (const auto* add = dynamic_cast<const AddNodeCommand*>(step.get())) addedIds << add->node().id;
    // With unequal counts the positions no longer tell which node belongs to which key. The throw
    // passes through committed(), so no wrong binding survives.
    if (addedIds.size() != tempIds.size())
        throw StateError(QStringLiteral("The applier added ") + QString::number(addedIds.size()) +
                         QStringLiteral(" nodes for ") + QString::number(tempIds.size()) +
                         QStringLiteral(" children."));
    QList<std::pair<QString, QString>> bound;
    for (qsizetype i = 0; i < tempIds.size(); ++i) bound.append({tempIds.at(i), addedIds.at(i)});
    return bound;
}

}  // namespace tarnwell
