#pragma once
// The undo entry of a share import. The notice's Undo is the same step as the history's Undo, and
// the command knows whether its import is in the database, so the two never take it back twice.
// Every undo and redo runs on the map's work queue, so two never interleave.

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

    // The step that places what an application of the import wrote (whose added rows have ids of
    // their own each time); none when nothing needs a place.
    using PlacementMaker = std::function<QCoro::Task<std::shared_ptr<EditCommand>>(AppliedTransfer applied)>;

    // Made for an import already applied, to be recorded in `history`, or pushed there when it has a
    // `placer`: after each application the import's step places what it wrote, and the placement is
    // taken back before the import is.
    ShareImportCommand(std::shared_ptr<MapDatabase> database, const std::shared_ptr<UndoHistory>& history,
                       AppliedTransfer applied, ChangeCallback changed, PlacementMaker placer = nullptr);

    // Applies the stored plan again unless it is applied (a redo), then places it; a failure is
    // logged and the old transfer kept.
    void execute() override;
    // Queues the placement's undo and the import's; a failure is logged and the import stays.
    void undo() override;
    QString label() const override;

    // The notice's Undo, whose failure reaches the caller. On top of the history it is the
    // history's Undo, so the import then waits on the redo stack as after Ctrl+Z. Below later steps
    // it is taken back out of turn and leaves the history once undone. Does nothing when the import
    // is not applied.
    QCoro::Task<> undoNow();

    bool isApplied() const { return isApplied_; }
    const AppliedTransfer& applied() const { return applied_; }

private:
    struct NoticeWaiter;
    QCoro::Task<> undoJob(std::shared_ptr<NoticeWaiter> waiter);
    QCoro::Task<> redoJob(quint64 turn);

    std::shared_ptr<MapDatabase> database_;
    std::weak_ptr<UndoHistory> history_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    AppliedTransfer applied_;
    ChangeCallback changed_;
    PlacementMaker placer_;
    std::shared_ptr<EditCommand> placement_;
    // Counts the undos: a placement made for an application that an undo already follows is dropped.
    quint64 turn_ = 0;
    bool isApplied_ = true;
    // Set while the notice's undo goes through the history, for the undo() that the history calls.
    std::shared_ptr<NoticeWaiter> noticeWaiter_;
};

}  // namespace tarnwell
