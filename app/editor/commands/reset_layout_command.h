#pragma once
// "Auto-align layout": spreads the root's branches over both sides and lets the layout place every
// node of the sheet but the root again, clearing every hand-placed flag. Undo writes the sheet's
// positions, sides and flags as they were.

#include "app/db/map_database.h"
#include "app/editor/edit_command.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/undo_history.h"
#include "app/model/map_node.h"

#include <memory>

namespace tarnwell {

class ResetLayoutCommand final : public EditCommand {
public:
    // Without a measurer the layout's default one measures.
    ResetLayoutCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, QList<MapNode> sheetNodes,
                       QString rootId, std::shared_ptr<NodeSizeMeasurer> measurer)
        : database_(std::move(database)),
          queue_(history.dbWorkQueue()),
          sheetNodes_(std::move(sheetNodes)),
          rootId_(std::move(rootId)),
          measurer_(std::move(measurer)) {}

    void execute() override;
    void undo() override;
    QString label() const override { return QStringLiteral("Auto-align layout"); }

private:
    // Position, side and manual flag of every given node, stamped.
    void write(const QList<MapNode>& nodes);

    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    QList<MapNode> sheetNodes_;
    QString rootId_;
    std::shared_ptr<NodeSizeMeasurer> measurer_;
};

}  // namespace tarnwell
