#include "app/editor/commands/node_field_command.h"

#include "app/editor/layout_engine.h"
#include "app/editor/resize_shifts.h"

namespace tarnwell {

NodeFieldCommand::NodeFieldCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, MapNode node,
                                   MapNode updated, NodesCompanion newColumns, NodesCompanion oldColumns,
                                   std::optional<ReflowContext> reflow)
    : database_(std::move(database)),
      queue_(history.dbWorkQueue()),
      node_(std::move(node)),
      updated_(std::move(updated)),
      newColumns_(std::move(newColumns)),
      oldColumns_(std::move(oldColumns)),
      reflow_(std::move(reflow)) {}

void NodeFieldCommand::planAhead() {
    if (!reflow_) return;
    plannedReflow_ = reflowAfterResize();
    reflow_.reset();
}

void NodeFieldCommand::execute() {
    // Measured before anything is queued, so that a failing measurement leaves nothing written.
    planAhead();
    write(newColumns_);
    if (!plannedReflow_) return;
    plannedReflow_->execute();
    pendingReflow_ = plannedReflow_;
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

std::shared_ptr<ReflowNodesCommand> NodeFieldCommand::reflowAfterResize() const {
    if (!reflow_) return nullptr;
    const bool isRoot = node_.id == reflow_->rootId;
    const NodeSizeMeasurer& given = measurerOrDefault(reflow_->measurer);
    // A measurer of the given one's inputs measures the same sizes but keeps its own measured
    // nodes: the given one shares the canvas's, and keeping the edited node in it would copy them all.
    NodeSizeMeasurer measurer(given.aiNodeIds(), given.presized(), given.baseFont());
    const QSizeF oldSize = measurer.measure(node_, isRoot);
    const QSizeF newSize = measurer.measure(updated_, isRoot);
    if (oldSize.width() == newSize.width() && oldSize.height() == newSize.height()) return nullptr;
    auto reflow =
        buildNodeReflowCommand(database_, queue_, reflow_->sheetNodes, updated_, measurer, reflow_->rootId);
    return reflow->movesAnyNode() ? reflow : nullptr;
}

}  // namespace tarnwell
