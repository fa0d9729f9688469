#pragma once
// Deletes a node with its branch and everything hanging on it; undo puts back exactly what the delete
// took away.

#include "app/db/map_database.h"
#include "app/editor/edit_command.h"
#include "app/editor/undo_history.h"
#include "app/model/map_node.h"

#include <memory>
#include <optional>

namespace tarnwell {

// What a command's last delete took away. Shared with its queued jobs, which fill and read it when
// they run: an undo issued before the delete's job ran must still see that job's snapshot.
using SnapshotSlot = std::shared_ptr<std::optional<DeletedSubtreeSnapshot>>;

// The node and its descendants as they are when the work runs, deleted in one transaction; the
// snapshot goes into `slot` once the delete has succeeded.
QCoro::Task<> deleteBranchKeepingSnapshot(std::shared_ptr<MapDatabase> database, QString nodeId, SnapshotSlot slot);

class DeleteNodeCommand final : public EditCommand {
public:
    DeleteNodeCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, MapNode node,
                      QString sheetRootId)
        : database_(std::move(database)),
          queue_(history.dbWorkQueue()),
          node_(std::move(node)),
          sheetRootId_(std::move(sheetRootId)) {}

    void execute() override;
    void undo() override;
    // UserFacingError for the sheet's root: a sheet never loses its root.
    void checkExecutable() const override;
    QString label() const override { return QStringLiteral("Delete node"); }

private:
    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    MapNode node_;
    QString sheetRootId_;
    SnapshotSlot snapshot_ = std::make_shared<std::optional<DeletedSubtreeSnapshot>>();
};

}  // namespace tarnwell
