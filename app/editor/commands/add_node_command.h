#pragma once
// Adds one node. Undo deletes it with whatever has grown under it since, and a redo brings all of
// that back, not just the bare node.

#include "app/db/map_database.h"
#include "app/editor/commands/delete_node_command.h"
#include "app/editor/edit_command.h"
#include "app/editor/undo_history.h"
#include "app/model/map_node.h"

#include <memory>

namespace tarnwell {

class AddNodeCommand final : public EditCommand {
public:
    AddNodeCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, MapNode node)
        : database_(std::move(database)), queue_(history.dbWorkQueue()), node_(std::move(node)) {}

    void execute() override;
    void undo() override;
    QString label() const override { return QStringLiteral("Add child node"); }
    const MapNode& node() const { return node_; }

private:
    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    MapNode node_;
    // Set by the undo's work, put back and forgotten by the next execute's work.
    SnapshotSlot undone_ = std::make_shared<std::optional<DeletedSubtreeSnapshot>>();
};

}  // namespace tarnwell
