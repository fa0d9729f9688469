#pragma once
// Hangs a branch under another parent and lets the layout place the branch there; undo puts the
// branch back under its old parent at its old places.

#include "app/db/map_database.h"
#include "app/editor/edit_command.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/undo_history.h"
#include "app/model/map_node.h"

#include <memory>
#include <optional>

namespace tarnwell {

class ReparentNodesCommand final : public EditCommand {
public:
    // `movedNodes`: the branch root first, then its descendants. Without a measurer the layout's
    // default one measures.
    ReparentNodesCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, QList<MapNode> movedNodes,
                         QString newParentId, QList<MapNode> sheetNodes, QString rootId,
                         std::shared_ptr<NodeSizeMeasurer> measurer);

    void execute() override;
    void undo() override;
    // UserFacingError when the new parent lies in the moved branch.
    void checkExecutable() const override;
    QString label() const override { return QStringLiteral("Reparent node"); }

private:
    void write(NodeUpdates updates);

    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    QList<MapNode> movedNodes_;
    QString newParentId_;
    QList<MapNode> sheetNodes_;
    QString rootId_;
    std::shared_ptr<NodeSizeMeasurer> measurer_;
    std::optional<QString> oldParentId_;
};

}  // namespace tarnwell
