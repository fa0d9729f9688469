#include "app/editor/commands/add_node_command.h"

#include "app/db/map_rows.h"
#include "app/logging/logger.h"

namespace tarnwell {

namespace {

QCoro::Task<> insertWithUndone(std::shared_ptr<MapDatabase> database, NodesCompanion row,
                               std::optional<DeletedSubtreeSnapshot> undone) {
    auto insert = database->insertNode(row);
    co_await insert;
    if (!undone) co_return;
    auto restore = database->restoreDeletedSubtree(*undone);
    co_await restore;
}

// The snapshot is forgotten only once it is back in the database, so a failed redo can be tried again.
QCoro::Task<> insertRow(std::shared_ptr<MapDatabase> database, NodesCompanion row, SnapshotSlot undone) {
    const std::optional<DeletedSubtreeSnapshot> snapshot = *undone;
    auto write = database->inTransaction([=] { return insertWithUndone(database, row, snapshot); });
    co_await write;
    undone->reset();
}

// The row of a new node: its identity, text, place, side, type, times and style; note, detail, link,
// icons, tags and attributes empty (field commands add them afterwards). position_manual is not
// carried, so a new node takes the column's default.
NodesCompanion newNodeRow(const MapNode& node) {
    MapNode bare = node;
    bare.noteHtml = bare.detailHtml = bare.imageRef = bare.link = bare.localisedStyleRef = std::nullopt;
    bare.collapsed = false;
    bare.edgeStyle = std::nullopt;
    bare.cloud = std::nullopt;
    bare.task = std::nullopt;
    bare.icons = bare.tags = bare.summaryOf = {};
    bare.attributes = {};
    NodesCompanion row = nodesCompanionFromNode(bare);
    row.positionManual = Value<bool>::absent();
    row.embedding = std::optional<QByteArray>();
    return row;
}

}  // namespace

void AddNodeCommand::execute() {
    logEvent(QStringLiteral("[cmd] add node"), LogLevel::info,
             {BoolLogField(QStringLiteral("hasParent"), node_.parentId.has_value()),
              BoolLogField(QStringLiteral("positioned"), node_.positionX.has_value())});
    queue_->enqueue(
        [database = database_, row = newNodeRow(node_), undone = undone_] { return insertRow(database, row, undone); });
}

void AddNodeCommand::undo() {
    queue_->enqueue([database = database_, id = node_.id, undone = undone_] {
        return deleteBranchKeepingSnapshot(database, id, undone);
    });
}

}  // namespace tarnwell
