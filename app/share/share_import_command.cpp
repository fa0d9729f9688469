#include "app/share/share_import_command.h"

#include "app/logging/logger.h"

#include <QPromise>

#include <qcoro/qcorofuture.h>

namespace tarnwell {

ShareImportCommand::ShareImportCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history,
                                       AppliedTransfer applied, ChangeCallback changed)
    : database_(std::move(database)),
      queue_(history.dbWorkQueue()),
      applied_(std::move(applied)),
      changed_(std::move(changed)) {}

QString ShareImportCommand::label() const {
    const qsizetype added = applied_.plan.adds.size();
    const qsizetype changed = applied_.plan.updates.size() + applied_.plan.deletions.size();
    if (changed == 0) return QStringLiteral("Import (%1 added)").arg(added);
    return QStringLiteral("Import (%1 added, %2 changed)").arg(added).arg(changed);
}

void ShareImportCommand::execute() {
    queue_->enqueue([self = shared_from_this()] { return self->redoJob(); });
}

void ShareImportCommand::undo() {
    queue_->enqueue([self = shared_from_this()] { return self->undoJob(false); });
}

QCoro::Task<> ShareImportCommand::undoNow() {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    auto failure = std::make_shared<std::exception_ptr>();
    queue_->enqueue([self = shared_from_this(), promise, failure]() -> QCoro::Task<> {
        try {
            co_await self->undoJob(true);
        } catch (...) {
            *failure = std::current_exception();
        }
        promise->finish();
    });
    co_await done;
    if (*failure) std::rethrow_exception(*failure);
}

QCoro::Task<> ShareImportCommand::undoJob(bool rethrow) {
    if (!isApplied_) co_return;
    try {
        auto undoing = undoSharedImport(database_, applied_);
        co_await std::move(undoing);
    } catch (...) {
        if (rethrow) throw;
        logError(QStringLiteral("[share] undoing an import failed"), std::current_exception());
        co_return;
    }
    isApplied_ = false;
    if (changed_) changed_();
}

QCoro::Task<> ShareImportCommand::redoJob() {
    if (isApplied_) co_return;
    try {
        auto applying = applyMergePlan(database_, applied_.plan);
        applied_ = co_await std::move(applying);
    } catch (...) {
        logError(QStringLiteral("[share] redoing an import failed"), std::current_exception());
        co_return;
    }
    isApplied_ = true;
    if (changed_) changed_();
}

}  // namespace tarnwell
