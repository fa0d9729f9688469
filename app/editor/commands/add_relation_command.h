#pragma once
// Draws a relation between two nodes; undo removes it again, leaving a tombstone in a shared map.

#include "app/db/map_database.h"
#include "app/editor/edit_command.h"
#include "app/editor/undo_history.h"
#include "app/model/map_document.h"

#include <memory>

namespace tarnwell {

class AddRelationCommand final : public EditCommand {
public:
    AddRelationCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, MapEdge edge)
        : database_(std::move(database)), queue_(history.dbWorkQueue()), edge_(std::move(edge)) {}

    void execute() override;
    void undo() override;
    QString label() const override { return QStringLiteral("Add relation"); }

private:
    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    MapEdge edge_;
};

}  // namespace tarnwell
