#include "app/editor/commands/add_node_command.h"

#include "app/model/stored_json.h"
#include "app/shell/logger.h"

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
    const std::optional<QString> none;
    const std::optional<QString> emptyList = QStringLiteral("[]");
    NodesCompanion row;
    row.id = node.id;
    row.mapId = node.mapId;
    row.sheetId = node.sheetId;
    row.parentId = node.parentId;
    row.nodeText = node.text;
    row.noteHtml = none;
    row.detailHtml = none;
    row.imageRef = none;
    row.link = none;
    row.positionX = node.positionX;
    row.positionY = node.positionY;
    row.collapsed = false;
    row.positionSide = name(node.positionSide);
    row.nodeType = name(node.nodeType);
    row.createdAt = node.createdAt;
    row.modifiedAt = node.modifiedAt;
    row.styleJson = std::optional<QString>(QString::fromStdString(toJsonText(node.style)));
    row.edgeStyleJson = none;
    row.cloudJson = none;
    row.taskJson = none;
    row.localisedStyleRef = none;
    row.iconsJson = emptyList;
    row.tagsJson = emptyList;
    row.attributesJson = emptyList;
    row.summaryOfJson = emptyList;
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
