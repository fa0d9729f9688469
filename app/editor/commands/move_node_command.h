#pragma once
// Drags nodes to new places. The node the user dragged becomes hand-placed; the nodes that moved
// along with it keep their own flag. Undo puts every node back.

#include "app/db/map_database.h"
#include "app/editor/edit_command.h"
#include "app/editor/undo_history.h"
#include "app/model/map_node.h"

#include <memory>

namespace tarnwell {

// One node of a drag, coordinates relative to the sheet root.
struct NodeMove {
    // As it was before the drag.
    MapNode node;
    double newX = 0;
    double newY = 0;
    double oldX = 0;
    double oldY = 0;
};

class MoveNodeCommand final : public EditCommand {
public:
    MoveNodeCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, QList<NodeMove> moves,
                    QString draggedNodeId)
        : database_(std::move(database)),
          queue_(history.dbWorkQueue()),
          moves_(std::move(moves)),
          draggedNodeId_(std::move(draggedNodeId)) {}

    void execute() override;
    void undo() override;
    QString label() const override { return QStringLiteral("Move node"); }

private:
    void write(NodeUpdates updates);

    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    QList<NodeMove> moves_;
    QString draggedNodeId_;
};

}  // namespace tarnwell
