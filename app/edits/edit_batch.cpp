/*
 * Runs a compiled batch of edits as one compound history entry, with the contribution rows as its
 * last step, and reports what was applied. Control goes from applyMapEditBatch, which compiles, to
 * applyCompiledBatch, which pushes the entry and waits for the history's work queue to settle.
 * Database writes run as queued jobs after execute has returned, so a ContributionWrite shared
 * between command and job carries the progress. reviewAppliedBatch then publishes the result to
 * the scope's providers.
 */
#include "app/edits/edit_batch.h"

#include "app/db/map_document_provider.h"
#include "app/editor/ai_review.h"
#include "app/logging/logger.h"

#include <QPointer>

namespace tarnwell {

// One execute's write, shared with its queued job.
struct ContributionWrite {
    // Leaves queued once, for either calledOff by undo or started by the job; neither changes
    // afterwards.
    enum class State { queued, calledOff, started };
    State state = State::queued;
    QStringList written;
};

namespace {

QCoro::Task<> writeRows(std::shared_ptr<MapDatabase> database, QList<AiContributionsCompanion> rows,
                        std::shared_ptr<ContributionWrite> run);

}  // namespace

WriteContributionsCommand::WriteContributionsCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history,
                                                     QList<AiContributionsCompanion> rows)
    : database_(std::move(database)), queue_(history.dbWorkQueue()), rows_(std::move(rows)) {}

void WriteContributionsCommand::execute() {
    // Each execute gets a fresh record, so running the command again after a called-off write is
    // not stopped by the old calledOff state.
    auto run = std::make_shared<ContributionWrite>();
    run_ = run;
    queue_->enqueue([database = database_, rows = rows_, run] { return writeRows(database, rows, run); });
}

void WriteContributionsCommand::undo() {
    if (run_ && run_->state == ContributionWrite::State::queued) {
        run_->state = ContributionWrite::State::calledOff;
        return;
    }
    // The write has started or ended, so the deletion is queued behind it. It names every row of
    // the batch, including those a failed write never reached.
    QStringList ids;
    for (const AiContributionsCompanion& row : rows_) ids.append(row.id.value());
    queue_->enqueue([database = database_, ids] { return database->deleteAiContributions(ids); });
}

QStringList WriteContributionsCommand::writtenIds() const { return run_ ? run_->written : QStringList(); }

namespace {

QCoro::Task<> writeRows(std::shared_ptr<MapDatabase> database, QList<AiContributionsCompanion> rows,
                        std::shared_ptr<ContributionWrite> run) {
    // Checked once, before the first row: from here on undo can no longer call the write off and
    // queues a deletion instead.
    if (run->state == ContributionWrite::State::calledOff) co_return;
    run->state = ContributionWrite::State::started;
    for (const AiContributionsCompanion& row : rows) {
        auto write = database->upsertAiContribution(row);
        co_await write;
        // Added only after the row's write has ended, so if the third row fails, the list holds
        // the first two ids.
        run->written.append(row.id.value());
    }
}

EditBatchResult nothingApplied(QList<SkippedEdit> skipped) {
    EditBatchResult result;
    result.skipped = std::move(skipped);
    return result;
}

}  // namespace

QCoro::Task<EditBatchResult> applyCompiledBatch(std::shared_ptr<MapDatabase> database,
                                                std::shared_ptr<UndoHistory> history, CompiledEditBatch batch,
                                                std::function<QString(int)> labelFor, bool pushed) {
    if (batch.commands.isEmpty()) {
        logDebug(QStringLiteral("[apply] batch had nothing to apply"),
                 {IntLogField(QStringLiteral("skipped"), batch.skipped.size())});
        co_return nothingApplied(std::move(batch.skipped));
    }
    CompoundCommand::Steps steps = batch.commands;
    std::shared_ptr<WriteContributionsCommand> rows;
    if (!batch.contributionRows.isEmpty()) {
        rows = std::make_shared<WriteContributionsCommand>(database, *history, batch.contributionRows);
        steps.append(rows);
    }
    auto entry = std::make_shared<CompoundCommand>(std::move(steps), labelFor(batch.appliedCount));
    // A step that throws makes the entry take back the steps that ran, and the history files nothing.
    std::exception_ptr failure;
    try {
        history->push(entry);
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch block, and the queue has
        // to settle before the caller hears of the error.
        failure = std::current_exception();
    }
    // The caller reloads what the database holds once the writes and any take-back have ended.
    auto settled = history->dbWorkQueue()->settled();
    co_await settled;
    // An error thrown by the push wins; the queue is asked only when the push went through, and
    // only now that the entry's writes have ended.
    if (!failure) failure = history->dbWorkQueue()->failureOf(entry);
    if (failure) std::rethrow_exception(failure);

    logDebug(QStringLiteral("[apply] batch applied"),
             {IntLogField(QStringLiteral("applied"), batch.appliedCount),
              IntLogField(QStringLiteral("skipped"), batch.skipped.size()), BoolLogField(QStringLiteral("pushed"), pushed)});
    EditBatchResult result;
    result.relationIds = std::move(batch.relationIds);
    result.attributeNodeIds = std::move(batch.attributeNodeIds);
    result.undoEntry = entry;
    result.skipped = std::move(batch.skipped);
    result.addedNodeIds = std::move(batch.addedNodeIds);
    result.changedNodeIds = std::move(batch.changedNodeIds);
    // Read after the wait, since the queued job fills this list.
    if (rows) result.contributionRowIds = rows->writtenIds();
    result.contentNodeIds = std::move(batch.contentNodeIds);
    co_return result;
}

QCoro::Task<EditBatchResult> applyMapEditBatch(EditBatchRequest request) {
    const bool pushed = request.undoHistory != nullptr;
    // The same history serves compilation and push, so the commands and the wait share one work
    // queue. One made here lives in this coroutine's frame until the batch is done.
    std::shared_ptr<UndoHistory> history =
        pushed ? request.undoHistory : std::make_shared<UndoHistory>(UndoHistory::Callback(), request.database);
    CompiledEditBatch batch =
        compileMapEdits(request.database, *history, request.edits, std::nullopt, request.document, request.measurer,
                        request.modelName, request.sheetId,
                        {.layoutScope = request.layoutScope,
                         .keyAliases = request.keyAliases,
                         .reservedAttributes = request.reservedAttributes});
    auto apply = applyCompiledBatch(request.database, history, std::move(batch), request.labelFor, pushed);
    co_return co_await apply;
}

void reviewAppliedBatch(ProviderScope& scope, const QString& mapId, const QString& sheetId,
                        const EditBatchResult& result, const UndoHistory& history) {
    // Set even when nothing was applied, in which case the entry is null; the two id sets below
    // keep their earlier values when there are no new ids.
    scope.read(pendingAiChange(mapId))->set(result.undoEntry);
    if (!result.contributionRowIds.isEmpty())
        scope.read(newContributionIds(sheetId))
            ->set(QSet<QString>(result.contributionRowIds.cbegin(), result.contributionRowIds.cend()));
    const QStringList touched = result.addedNodeIds + result.changedNodeIds;
    if (!touched.isEmpty()) scope.read(aiTouchedNodeIds(sheetId))->set(QSet<QString>(touched.cbegin(), touched.cend()));
    // The callback may run after the scope is destroyed, so it holds a QPointer and does nothing
    // then.
    history.dbWorkQueue()->whenSettled([alive = QPointer<ProviderScope>(&scope), mapId] {
        if (alive) alive->invalidate(mapDocumentProvider(mapId));
    });
}

}  // namespace tarnwell
