/*
 * Stores a pasted branch and takes it away again, as jobs on the map's serial queue. The call lays
 * out the pasted nodes and builds their rows; the queued job then does its writes in one
 * transaction. A copy inserts rows, and undo deletes them one by one. A cut deletes the source
 * branch and writes it anew under the same ids, and undo does the reverse. Each run leaves in
 * PasteSnapshots what the next one needs, so the jobs must run in the order they were queued.
 */
#include "app/editor/commands/paste_nodes_command.h"

#include "app/core/errors.h"
#include "app/db/map_rows.h"
#include "app/editor/layout_engine.h"
#include "app/editor/relayout.h"

#include <QSet>

#include <algorithm>

namespace tarnwell {

struct PasteSnapshots {
    // A copy: one per pasted node, kept by the last undo and consumed by the next execute.
    QList<DeletedSubtreeSnapshot> pasted;
    // A cut: what the last completed execute took from the source place; none before.
    std::optional<DeletedSubtreeSnapshot> moved;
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

// A target deleted after the paste was chosen (its reload not yet shown) must not get orphans.
QCoro::Task<> requireTarget(std::shared_ptr<MapDatabase> database, QString targetId) {
    // An empty id means the pasted root has no parent, or nothing is pasted, so there is no row to
    // look for.
    if (targetId.isEmpty()) co_return;
    auto read = database->selectRows(QStringLiteral("SELECT id FROM nodes WHERE id = ?"), {targetId});
    if ((co_await read).isEmpty()) throw StateError(QStringLiteral("the paste target no longer exists"));
}

// The check comes first, so a missing target ends the work before any row is written. The
// snapshots of the last undo then bring back what had hung on the nodes; on a first execute that
// list is empty.
QCoro::Task<> storeCopies(std::shared_ptr<MapDatabase> database, QString targetId, QList<NodesCompanion> rows,
                          SnapshotList undonePasted) {
    auto target = requireTarget(database, targetId);
    co_await target;
    auto insert = database->insertNodes(rows);
    co_await insert;
    auto restore = restoreNewestFirst(database, undonePasted);
    co_await restore;
}

QCoro::Task<> executeCopyWork(std::shared_ptr<MapDatabase> database, QString targetId, QList<NodesCompanion> rows,
                              std::shared_ptr<PasteSnapshots> snapshots) {
    // Read when the job runs, not when it is queued: an undo queued just before may not have
    // filled the snapshots at that time.
    const SnapshotList undonePasted = snapshots->pasted;
    auto work = database->inTransaction([=] { return storeCopies(database, targetId, rows, undonePasted); });
    co_await work;
    snapshots->pasted.clear();
}

QCoro::Task<> undoCopyWork(std::shared_ptr<MapDatabase> database, QStringList pastedIds,
                           std::shared_ptr<PasteSnapshots> snapshots) {
    auto work = database->inTransaction([=] { return deleteEachAlone(database, pastedIds); });
    snapshots->pasted = co_await work;
}

// For a stored row of either form.
template <class Row>
QString textIn(const Row& row, const QString& column) {
    const SqlValue& value = row.value(column);
    const QString* text = std::get_if<QString>(&value);
    return text ? *text : QString();
}

template <class Row>
QSet<QString> rowIds(const QList<Row>& rows) {
    QSet<QString> ids;
    for (const Row& row : rows) ids.insert(textIn(row, QStringLiteral("id")));
    return ids;
}

// An empty sheetId leaves the sheet column as it is. Chat messages and contributions come this
// way, since carriedTo gives them only a new map.
void placeRow(SqlRow& row, const QString& mapId, const QString& sheetId) {
    row.insert(QStringLiteral("map_id"), mapId);
    if (!sheetId.isEmpty()) row.insert(QStringLiteral("sheet_id"), sheetId);
}

// The rows a delete took from a moved branch, as they are to be written at the branch's new place.
// Node rows in `written` are stored by the caller and rows that `skip` holds are written from it; a
// relation or boundary that also reaches a node outside the branch keeps its place in its own map
// and cannot follow into another one.
DeletedSubtreeSnapshot carriedTo(const DeletedSubtreeSnapshot& taken, const QString& mapId, const QString& sheetId,
                                 const QSet<QString>& written, const DeletedSubtreeSnapshot& skip) {
    // All nodes the delete took count as the branch, also those in `written`: a relation between a
    // written node and a carried one lies inside it.
    const QSet<QString> branch = rowIds(taken.nodes);
    const QSet<QString> skipped =
        rowIds(skip.edges) | rowIds(skip.nodeChatMessages) | rowIds(skip.aiContributions);
    QSet<QString> skippedBoundaries;
    for (const BoundaryMemberRemoval& removal : skip.boundaryRemovals)
        skippedBoundaries.insert(textIn(removal.boundary, QStringLiteral("id")));

    DeletedSubtreeSnapshot carried;
    for (const CompactRow& row : taken.nodes) {
        if (written.contains(textIn(row, QStringLiteral("id")))) continue;
        SqlRow node = row.toSqlRow();
        placeRow(node, mapId, sheetId);
        carried.nodes << CompactRow(node);
    }
    // The loop copies each row before placing it. `taken` must keep the old map and sheet, because
    // moveBranch returns it as the snapshot for undo.
    for (SqlRow edge : taken.edges) {
        if (skipped.contains(textIn(edge, QStringLiteral("id")))) continue;
        // With branch {a, b}, a relation from a to b gets the new map and sheet. One from a to an
        // outside x is carried unchanged if its map_id already equals mapId, and is left out
        // otherwise.
        if (branch.contains(textIn(edge, QStringLiteral("source_id"))) &&
            branch.contains(textIn(edge, QStringLiteral("target_id"))))
            placeRow(edge, mapId, sheetId);
        else if (textIn(edge, QStringLiteral("map_id")) != mapId)
            continue;
        carried.edges << edge;
    }
    const auto carryOwned = [&](const QList<SqlRow>& rows, QList<SqlRow>& into) {
        for (SqlRow row : rows) {
            if (skipped.contains(textIn(row, QStringLiteral("id")))) continue;
            placeRow(row, mapId, {});
            into << row;
        }
    };
    carryOwned(taken.nodeChatMessages, carried.nodeChatMessages);
    carryOwned(taken.aiContributions, carried.aiContributions);
    for (BoundaryMemberRemoval removal : taken.boundaryRemovals) {
        if (skippedBoundaries.contains(textIn(removal.boundary, QStringLiteral("id")))) continue;
        // The same split as for relations, over the whole member list: {a, b} moves along, {a, x}
        // stays in its own map. An empty list counts as wholly inside, since all_of is true for an
        // empty range.
        const QStringList members = memberIdsOf(removal.boundary.value(QStringLiteral("node_ids_json")));
        if (std::all_of(members.cbegin(), members.cend(), [&branch](const QString& id) { return branch.contains(id); }))
            placeRow(removal.boundary, mapId, sheetId);
        else if (textIn(removal.boundary, QStringLiteral("map_id")) != mapId)
            continue;
        carried.boundaryRemovals << removal;
    }
    return carried;
}

// The branch keeps its ids, so its old rows are deleted before the new ones are inserted. A node
// that joined the branch after the command was built is in `taken` but not in `movedIds`, and
// carriedTo brings it along with the chats, relations and boundaries. `taken` is returned
// unchanged, since undo needs the rows as they stood at the source.
QCoro::Task<DeletedSubtreeSnapshot> moveBranch(std::shared_ptr<MapDatabase> database, QString targetId,
                                               QString rootId, QList<NodesCompanion> rows, QString mapId,
                                               QString sheetId, QSet<QString> movedIds) {
    auto target = requireTarget(database, targetId);
    co_await target;
    auto take = database->deleteSubtree(rootId, /*withDescendants=*/true);
    DeletedSubtreeSnapshot taken = co_await take;
    auto insert = database->insertNodes(rows);
    co_await insert;
    auto carry = database->restoreDeletedSubtree(carriedTo(taken, mapId, sheetId, movedIds, {}));
    co_await carry;
    co_return taken;
}

QCoro::Task<> executeCutWork(std::shared_ptr<MapDatabase> database, QString targetId, QString rootId,
                             QList<NodesCompanion> rows, QString mapId, QString sheetId, QSet<QString> movedIds,
                             std::shared_ptr<PasteSnapshots> snapshots) {
    auto work = database->inTransaction(
        [=] { return moveBranch(database, targetId, rootId, rows, mapId, sheetId, movedIds); });
    snapshots->moved = co_await work;
}

// The source rows come back as they were; whatever joined the branch at its new place follows it back.
QCoro::Task<> moveBranchBack(std::shared_ptr<MapDatabase> database, QString rootId, DeletedSubtreeSnapshot moved,
                             QString mapId, QString sheetId) {
    // The root has the same id at both places, so this takes the branch from where execute put it.
    auto take = database->deleteSubtree(rootId, /*withDescendants=*/true);
    const DeletedSubtreeSnapshot taken = co_await take;
    auto restore = database->restoreDeletedSubtree(moved);
    co_await restore;
    // Only what `moved` does not hold is carried. If `moved` has nodes a, b and message m1, and
    // the branch now also has node c and message m2, then c and m2 are written with the source's
    // map; a, b and m1 are already back from `moved`.
    auto carry = database->restoreDeletedSubtree(carriedTo(taken, mapId, sheetId, rowIds(moved.nodes), moved));
    co_await carry;
}

QCoro::Task<> undoCutWork(std::shared_ptr<MapDatabase> database, QString rootId, QString mapId, QString sheetId,
                          std::shared_ptr<PasteSnapshots> snapshots) {
    // An execute that failed moved nothing: the sources are still in place.
    if (!snapshots->moved) co_return;
    const DeletedSubtreeSnapshot moved = *snapshots->moved;
    auto work = database->inTransaction([=] { return moveBranchBack(database, rootId, moved, mapId, sheetId); });
    co_await work;
    // With the record gone, a further undo without a completed execute does nothing, instead of
    // deleting the restored branch and writing it again.
    snapshots->moved.reset();
}

QStringList idsOf(const QList<MapNode>& nodes) {
    QStringList ids;
    ids.reserve(nodes.size());
    for (const MapNode& node : nodes) ids << node.id;
    return ids;
}

}  // namespace

bool pasteKeepsAnalysisMarks(const QList<MapNode>& pastedNodes, const QList<MapNode>& cutSourceNodes) {
    // A copy has no cut sources and must be ruled out here: all_of over an empty list would be
    // true and keep its marks. The check also makes first() valid.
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
    // Reads the members, because the parameters have been moved from. The marks are dropped here,
    // before any execute turns the nodes into rows.
    if (pasteKeepsAnalysisMarks(pastedNodes_, cutSourceNodes_)) return;
    for (MapNode& node : pastedNodes_) node = node.withoutAnalysisMarks();
}

QString PasteNodesCommand::label() const {
    return cutSourceNodes_.isEmpty() ? QStringLiteral("Paste copy") : QStringLiteral("Paste cut");
}

void PasteNodesCommand::execute() {
    const QStringList pastedIds = idsOf(pastedNodes_);
    // The pasted nodes are placed among their new siblings; no node already on the sheet moves.
    const QHash<QString, MapNode> placed =
        relayoutMovedNodes(sheetNodes_ + pastedNodes_, pastedIds, rootId_, measurerOrDefault(measurer_));
    QList<NodesCompanion> rows;
    rows.reserve(pastedNodes_.size());
    for (const MapNode& node : pastedNodes_) rows << nodesCompanionFromNode(placed.value(node.id, node));
    const QString targetId = pastedNodes_.isEmpty() ? QString() : pastedNodes_.first().parentId.value_or(QString());
    // An empty paste takes the copy path, since the cut path needs a first node. undo must test
    // the same condition, or it would look for the wrong kind of snapshot.
    if (cutSourceNodes_.isEmpty() || pastedNodes_.isEmpty()) {
        // The job captures copies and shared pointers, not `this`, so it does not need the command
        // to be alive when it runs.
        queue_->enqueue([database = database_, targetId, rows, snapshots = snapshots_] {
            return executeCopyWork(database, targetId, rows, snapshots);
        });
    } else {
        const MapNode& root = pastedNodes_.first();
        const QSet<QString> movedIds(pastedIds.cbegin(), pastedIds.cend());
        queue_->enqueue([database = database_, targetId, rootId = root.id, rows, mapId = root.mapId,
                         sheetId = root.sheetId, movedIds, snapshots = snapshots_] {
            return executeCutWork(database, targetId, rootId, rows, mapId, sheetId, movedIds, snapshots);
        });
    }
    whenDone();
}

void PasteNodesCommand::undo() {
    if (cutSourceNodes_.isEmpty() || pastedNodes_.isEmpty()) {
        queue_->enqueue([database = database_, pastedIds = idsOf(pastedNodes_), snapshots = snapshots_] {
            return undoCopyWork(database, pastedIds, snapshots);
        });
    } else {
        // One source node is enough: the rows in `moved` carry their own map and sheet, so this
        // place serves only what joined the branch later.
        const MapNode& source = cutSourceNodes_.first();
        queue_->enqueue([database = database_, rootId = pastedNodes_.first().id, mapId = source.mapId,
                         sheetId = source.sheetId, snapshots = snapshots_] {
            return undoCutWork(database, rootId, mapId, sheetId, snapshots);
        });
    }
    whenDone();
}

// After the work, not after queueing: the reload must read what the work wrote.
void PasteNodesCommand::whenDone() {
    if (onDone_) queue_->whenSettled(onDone_);
}

}  // namespace tarnwell
