#pragma once
// Moves the nodes that a resized node pushes (see resize_shifts.h); undo puts them back. Position writes only:
// neither modified_at nor a revision stamp changes.

#include "app/db/map_database.h"
#include "app/editor/edit_command.h"
#include "app/editor/undo_history.h"
#include "app/model/map_node.h"

#include <QHash>
#include <QSet>

#include <memory>

namespace tarnwell {

class ReflowNodesCommand final : public EditCommand {
public:
    // `movedNodes` carry their new positions; `oldPositions` holds each one's position before.
    ReflowNodesCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, QList<MapNode> movedNodes,
                       QHash<QString, NodePosition> oldPositions)
        : ReflowNodesCommand(std::move(database), history.dbWorkQueue(), std::move(movedNodes),
                             std::move(oldPositions)) {}
    // A part of another command, writing through that command's queue.
    ReflowNodesCommand(std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue,
                       QList<MapNode> movedNodes, QHash<QString, NodePosition> oldPositions)
        : database_(std::move(database)), queue_(std::move(queue)), movedNodes_(std::move(movedNodes)),
          oldPositions_(std::move(oldPositions)) {}

    void execute() override;
    void undo() override;
    QString label() const override { return QStringLiteral("Reflow group"); }
    bool movesAnyNode() const { return !movedNodes_.isEmpty(); }
    // The moved nodes at their new positions.
    const QList<MapNode>& movedNodes() const { return movedNodes_; }
    // Where undo puts each moved node back, by id.
    const QHash<QString, NodePosition>& oldPositions() const { return oldPositions_; }
    // Nodes whose position a later step of the same change writes again: execute leaves their
    // positions to it, undo still puts them back.
    void leavePositionsToLaterStep(QSet<QString> ids) { writtenLater_ = std::move(ids); }

private:
    void write(QList<std::pair<QString, NodePosition>> positions);

    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    QList<MapNode> movedNodes_;
    QHash<QString, NodePosition> oldPositions_;
    QSet<QString> writtenLater_;
};

}  // namespace tarnwell
