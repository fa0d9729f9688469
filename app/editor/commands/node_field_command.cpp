#include "app/editor/commands/node_field_command.h"

#include "app/editor/resize_shifts.h"

namespace tarnwell {

NodeFieldCommand::NodeFieldCommand(std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue,
                                   MapNode node, MapNode updated, NodesCompanion newColumns, NodesCompanion oldColumns,
                                   std::optional<ReflowContext> reflow)
    : database_(std::move(database)),
      queue_(std::move(queue)),
      node_(std::move(node)),
      updated_(std::move(updated)),
      newColumns_(std::move(newColumns)),
      oldColumns_(std::move(oldColumns)),
      reflow_(std::move(reflow)) {}

void NodeFieldCommand::execute() {
    write(newColumns_);
    reflowAfterResize();
}

void NodeFieldCommand::undo() {
    if (pendingReflow_) {
        pendingReflow_->undo();
        pendingReflow_.reset();
    }
    write(oldColumns_);
}

void NodeFieldCommand::write(const NodesCompanion& changes) {
    queue_->enqueue([database = database_, node = node_, changes]() { return database->updateNode(node, changes); });
}

void NodeFieldCommand::reflowAfterResize() {
    if (!reflow_) return;
    const bool isRoot = node_.id == reflow_->rootId;
    const QSizeF oldSize = reflow_->measurer->measure(node_, isRoot);
    const QSizeF newSize = reflow_->measurer->measure(updated_, isRoot);
    if (oldSize.width() == newSize.width() && oldSize.height() == newSize.height()) return;
    auto reflow = buildSiblingReflow(database_, queue_, updated_, *reflow_);
    if (!reflow->movesAnyNode()) return;
    reflow->execute();
    pendingReflow_ = std::move(reflow);
}

std::shared_ptr<ReflowNodesCommand> buildSiblingReflow(std::shared_ptr<MapDatabase> database,
                                                       std::shared_ptr<SerialDbWorkQueue> queue, const MapNode& updated,
                                                       const ReflowContext& context) {
    QList<MapNode> nodesAfter = context.sheetNodes;
    for (MapNode& node : nodesAfter)
        if (node.id == updated.id) node = updated;
    return buildReflowCommand(std::move(database), std::move(queue), context.sheetNodes, *context.measurer, nodesAfter,
                              *context.measurer, {updated.id}, context.rootId);
}

}  // namespace tarnwell
