#pragma once
// The undo entry of a share import. It knows whether its import
// is in the database, so the notice's Undo and the history's Undo never take it back twice, and
// runs every undo and redo on the map's work queue, so two never interleave.

#include "app/db/map_database.h"
#include "app/editor/edit_command.h"
#include "app/editor/undo_history.h"
#include "app/share/merge_apply.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace tarnwell {

class ShareImportCommand final : public EditCommand, public std::enable_shared_from_this<ShareImportCommand> {
public:
    using ChangeCallback = std::function<void()>;

    // Made for an import already applied.
    ShareImportCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, AppliedTransfer applied,
                       ChangeCallback changed);

    // Redo: applies the stored plan again; a failure is logged and the old transfer kept.
    void execute() override;
    // Queues the undo; a failure is logged and the import stays.
    void undo() override;
    QString label() const override;

    // The notice's Undo: queued like undo(), but its failure reaches the caller. Does nothing when
    // the import is not applied.
    QCoro::Task<> undoNow();

    bool isApplied() const { return isApplied_; }
    const AppliedTransfer& applied() const { return applied_; }

private:
    QCoro::Task<> undoJob(bool rethrow);
    QCoro::Task<> redoJob();

    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    AppliedTransfer applied_;
    ChangeCallback changed_;
    bool isApplied_ = true;
};

}  // namespace tarnwell
