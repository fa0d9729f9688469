/*
 * Deletes a branch and restores it through queued jobs that meet in a shared snapshot slot. The
 * delete job fills the slot when it succeeds; the undo job looks into it only when it runs, so it
 * relies on the queue keeping their order.
 */
#include "app/editor/commands/delete_node_command.h"

#include "app/core/errors.h"
#include "app/db/map_rows.h"

namespace tarnwell {

namespace {

// A plain insert, so that it fails instead of overwriting a node whose delete never happened; the
// transaction takes the stamp back with it.
QCoro::Task<> reinsertNode(std::shared_ptr<MapDatabase> database, MapNode node) {
    const NodesCompanion row = nodesCompanionFromNode(node);
    QStringList ids{node.id};
    auto write = database->writeThenStamp(ids, node.mapId, TableId::nodes, database->nodes().insert(row));
    co_await write;
}

// A filled slot restores the whole branch. An empty one means no delete has succeeded, and then
// only the command's own copy of the node is inserted.
QCoro::Task<> restoreWork(std::shared_ptr<MapDatabase> database, MapNode node, SnapshotSlot slot) {
    if (*slot) {
        auto restore = database->restoreDeletedSubtree(**slot);
        co_await restore;
        co_return;
    }
    auto reinsert = database->inTransaction([database, node] { return reinsertNode(database, node); });
    co_await reinsert;
}

}  // namespace

QCoro::Task<> deleteBranchKeepingSnapshot(std::shared_ptr<MapDatabase> database, QString nodeId, SnapshotSlot slot) {
    // If the delete throws, the assignment is not reached and the slot keeps its earlier content.
    auto remove = database->deleteSubtree(nodeId, /*withDescendants=*/true);
    *slot = co_await remove;
}

void DeleteNodeCommand::checkExecutable() const {
    if (node_.id == sheetRootId_) throw UserFacingError(QStringLiteral("The root node of a sheet cannot be deleted."));
}

void DeleteNodeCommand::execute() {
    // Throws before anything is queued, so a refused delete leaves the database and the slot
    // untouched.
    checkExecutable();
    queue_->enqueue([database = database_, id = node_.id, slot = snapshot_] {
        return deleteBranchKeepingSnapshot(database, id, slot);
    });
}

void DeleteNodeCommand::undo() {
    queue_->enqueue(
        [database = database_, node = node_, slot = snapshot_] { return restoreWork(database, node, slot); });
}

}  // namespace tarnwell
