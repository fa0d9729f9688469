/*
 * Takes a written import back and applies it again, as jobs on the map's work queue. execute() and
 * undo() only queue redoJob() and undoJob(), and those jobs alone change isApplied_, so a job
 * judges by the state at its turn and not at the time of the call. undoNow() takes the same path
 * but leaves a NoticeWaiter for undo() to hand to its job, through which the end and any failure
 * come back.
 */
#include "app/share/share_import_command.h"

#include "app/logging/logger.h"

#include <QPromise>
#include <QScopeGuard>

#include <qcoro/qcorofuture.h>

namespace tarnwell {

// Carries the result of one undoJob() back to undoNow(). The failure is set before `done`
// finishes, so it can be read as soon as the wait ends.
struct ShareImportCommand::NoticeWaiter {
    QPromise<void> done;
    std::exception_ptr failure;
};

ShareImportCommand::ShareImportCommand(std::shared_ptr<MapDatabase> database,
                                       const std::shared_ptr<UndoHistory>& history, AppliedTransfer applied,
                                       ChangeCallback changed, PlacementMaker placer)
    : database_(std::move(database)),
      history_(history),
      queue_(history->dbWorkQueue()),
      applied_(std::move(applied)),
      changed_(std::move(changed)),
      placer_(std::move(placer)) {}

// Counts rows of all tables: 3 adds, 1 update and 1 deletion give "Import (3 added, 2 changed)".
QString ShareImportCommand::label() const {
    const qsizetype added = applied_.plan.adds.size();
    const qsizetype changed = applied_.plan.updates.size() + applied_.plan.deletions.size();
    if (changed == 0) return QStringLiteral("Import (%1 added)").arg(added);
    return QStringLiteral("Import (%1 added, %2 changed)").arg(added).arg(changed);
}

void ShareImportCommand::execute() {
    queue_->enqueue([self = shared_from_this(), turn = turn_] { return self->redoJob(turn); });
}

void ShareImportCommand::undo() {
    ++turn_;
    // The placement goes first, while the rows it moved are still there. It is then dropped,
    // because a redo writes rows with new ids and needs a new placement.
    if (placement_) placement_->undo();
    placement_.reset();
    queue_->enqueue(
        [self = shared_from_this(), waiter = std::exchange(noticeWaiter_, nullptr)] { return self->undoJob(waiter); });
}

QCoro::Task<> ShareImportCommand::undoNow() {
    const auto self = shared_from_this();
    auto waiter = std::make_shared<NoticeWaiter>();
    waiter->done.start();
    QFuture<void> done = waiter->done.future();
    const std::shared_ptr<UndoHistory> history = history_.lock();
    const bool onTop = history && history->canUndo() && history->undoStack().last() == self;
    const bool outOfTurn = history && !onTop && history->undoStack().contains(self);
    // Must be set before the undo below, since undo() takes it, whether called here or by the
    // history.
    noticeWaiter_ = waiter;
    try {
        if (onTop)
            history->undo();
        else
            undo();
    } catch (...) {
        // Otherwise a later, unrelated undo would pick up this waiter.
        noticeWaiter_.reset();
        throw;
    }
    co_await done;
    if (waiter->failure) std::rethrow_exception(waiter->failure);
    // A redo may have run during the wait; the import is then in the database again and its entry
    // must stay.
    if (!outOfTurn || isApplied_) co_return;
    if (const std::shared_ptr<UndoHistory> stillThere = history_.lock()) stillThere->forget(self);
}

QCoro::Task<> ShareImportCommand::undoJob(std::shared_ptr<NoticeWaiter> waiter) {
    // Settles the notice's wait however the job ends.
    const auto finish = qScopeGuard([&] {
        if (waiter) waiter->done.finish();
    });
    if (!isApplied_) co_return;
    try {
        auto undoing = undoSharedImport(database_, applied_);
        co_await std::move(undoing);
    } catch (...) {
        if (waiter) {
            waiter->failure = std::current_exception();
            co_return;
        }
        logError(QStringLiteral("[share] undoing an import failed"), std::current_exception());
        co_return;
    }
    isApplied_ = false;
    if (changed_) changed_();
}

QCoro::Task<> ShareImportCommand::redoJob(quint64 turn) {
    if (!isApplied_) {
        try {
            auto applying = applyMergePlan(database_, applied_.plan);
            // Replaces the old transfer, because the next undo must name the rows this application
            // wrote.
            applied_ = co_await std::move(applying);
        } catch (...) {
            logError(QStringLiteral("[share] redoing an import failed"), std::current_exception());
            co_return;
        }
        isApplied_ = true;
    }
    if (placer_) {
        auto placing = placer_(applied_);
        std::shared_ptr<EditCommand> placement = co_await std::move(placing);
        // Its writes queue behind this job, and so before any undo issued after it.
        if (placement && turn == turn_) {
            placement_ = std::move(placement);
            placement_->execute();
        }
    }
    // Told once the placement's writes are in too, so a reload shows the nodes where they stand.
    if (changed_) queue_->whenSettled(changed_);
}

}  // namespace tarnwell
