#include "app/editor/commands/paste_nodes_command.h"

#include "app/db/map_rows.h"
#include "app/editor/layout_engine.h"
#include "app/editor/relayout.h"

#include <algorithm>

namespace tarnwell {

struct PasteSnapshots {
    // One per cut source, kept by the last execute that completed; none before.
    std::optional<QList<DeletedSubtreeSnapshot>> cutSources;
    // One per pasted node, kept by the last undo and consumed by the next execute.
    QList<DeletedSubtreeSnapshot> pasted;
};

namespace {

using SnapshotList = QList<DeletedSubtreeSnapshot>;

// Each node alone, without its descendants (they are in the list themselves), in list order.
QCoro::Task<SnapshotList> deleteEachAlone(std::shared_ptr<MapDatabase> database, QStringList ids) {
    SnapshotList snapshots;
    for (const QString& id : ids) {
        auto remove = database->deleteSubtree(id, /*withDescendants=*/false);
        snapshots << co_await remove;
    }
    co_return snapshots;
}

// Newest first, so that what a later delete took is back before what an earlier one took.
QCoro::Task<> restoreNewestFirst(std::shared_ptr<MapDatabase> database, SnapshotList snapshots) {
    for (auto it = snapshots.crbegin(); it != snapshots.crend(); ++it) {
        auto restore = database->restoreDeletedSubtree(*it);
        co_await restore;
    }
}

// The copies go in before anything of the cut sources is taken away, in the same transaction.
QCoro::Task<SnapshotList> storeCopies(std::shared_ptr<MapDatabase> database, QList<NodesCompanion> rows,
                                      SnapshotList undonePasted, QStringList cutSourceIds) {
    auto insert = database->insertNodes(rows);
    co_await insert;
    auto restore = restoreNewestFirst(database, undonePasted);
    co_await restore;
    auto removeSources = deleteEachAlone(database, cutSourceIds);
    co_return co_await removeSources;
}

QCoro::Task<> executeWork(std::shared_ptr<MapDatabase> database, QList<NodesCompanion> rows, QStringList cutSourceIds,
                          std::shared_ptr<PasteSnapshots> snapshots) {
    const SnapshotList undonePasted = snapshots->pasted;
    auto work = database->inTransaction([=] { return storeCopies(database, rows, undonePasted, cutSourceIds); });
    SnapshotList cutSnapshots = co_await work;
    snapshots->pasted.clear();
    snapshots->cutSources = std::move(cutSnapshots);
}

QCoro::Task<SnapshotList> removeCopies(std::shared_ptr<MapDatabase> database, QStringList pastedIds,
                                       QList<MapNode> cutSourceNodes, std::optional<SnapshotList> cutSnapshots) {
    auto remove = deleteEachAlone(database, pastedIds);
    const SnapshotList removed = co_await remove;
    if (cutSnapshots) {
        auto restore = restoreNewestFirst(database, *cutSnapshots);
        co_await restore;
    } else if (!cutSourceNodes.isEmpty()) {
        QList<NodesCompanion> rows;
        for (const MapNode& node : cutSourceNodes) rows << nodesCompanionFromNode(node);
        auto reinsert = database->insertNodes(rows);
        co_await reinsert;
    }
    co_return removed;
}

QCoro::Task<> undoWork(std::shared_ptr<MapDatabase> database, QStringList pastedIds, QList<MapNode> cutSourceNodes,
                       std::shared_ptr<PasteSnapshots> snapshots) {
    const std::optional<SnapshotList> cutSnapshots = snapshots->cutSources;
    auto work =
        database->inTransaction([=] { return removeCopies(database, pastedIds, cutSourceNodes, cutSnapshots); });
    snapshots->pasted = co_await work;
}

QStringList idsOf(const QList<MapNode>& nodes) {
    QStringList ids;
    ids.reserve(nodes.size());
    for (const MapNode& node : nodes) ids << node.id;
    return ids;
}

}  // namespace

bool pasteKeepsAnalysisMarks(const QList<MapNode>& pastedNodes, const QList<MapNode>& cutSourceNodes) {
    if (pastedNodes.isEmpty() || cutSourceNodes.isEmpty()) return false;
    const MapNode& first = pastedNodes.first();
    return std::all_of(cutSourceNodes.cbegin(), cutSourceNodes.cend(), [&first](const MapNode& source) {
        return source.mapId == first.mapId && source.sheetId == first.sheetId;
    });
}

PasteNodesCommand::PasteNodesCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history,
                                     QList<MapNode> pastedNodes, QList<MapNode> sheetNodes, QString rootId,
                                     std::shared_ptr<NodeSizeMeasurer> measurer, QList<MapNode> cutSourceNodes,
                                     std::function<void()> onDone)
    : database_(std::move(database)),
      queue_(history.dbWorkQueue()),
      pastedNodes_(std::move(pastedNodes)),
      sheetNodes_(std::move(sheetNodes)),
      rootId_(std::move(rootId)),
      measurer_(std::move(measurer)),
      cutSourceNodes_(std::move(cutSourceNodes)),
      onDone_(std::move(onDone)),
      snapshots_(std::make_shared<PasteSnapshots>()) {
    if (pasteKeepsAnalysisMarks(pastedNodes_, cutSourceNodes_)) return;
    for (MapNode& node : pastedNodes_) node = node.withoutAnalysisMarks();
}

QString PasteNodesCommand::label() const {
    return cutSourceNodes_.isEmpty() ? QStringLiteral("Paste copy") : QStringLiteral("Paste cut");
}

void PasteNodesCommand::execute() {
    const QStringList pastedIds = idsOf(pastedNodes_);
    // The copies are placed among their new siblings; no node already on the sheet moves.
    const QHash<QString, MapNode> placed =
        relayoutMovedNodes(sheetNodes_ + pastedNodes_, pastedIds, rootId_, measurerOrDefault(measurer_));
    QList<NodesCompanion> rows;
    rows.reserve(pastedNodes_.size());
    for (const MapNode& node : pastedNodes_) rows << nodesCompanionFromNode(placed.value(node.id, node));
    queue_->enqueue([database = database_, rows, cutSourceIds = idsOf(cutSourceNodes_), snapshots = snapshots_] {
        return executeWork(database, rows, cutSourceIds, snapshots);
    });
    whenDone();
}

void PasteNodesCommand::undo() {
    queue_->enqueue([database = database_, pastedIds = idsOf(pastedNodes_), cutSourceNodes = cutSourceNodes_,
                     snapshots = snapshots_] { return undoWork(database, pastedIds, cutSourceNodes, snapshots); });
    whenDone();
}

// After the work, not after queueing: the reload must read what the work wrote.
void PasteNodesCommand::whenDone() {
    if (onDone_) queue_->whenSettled(onDone_);
}

}  // namespace tarnwell
