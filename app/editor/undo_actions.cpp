#include "app/editor/undo_actions.h"

#include "app/core/async.h"
#include "app/db/map_document_provider.h"
#include "app/editor/ai_review.h"
#include "app/editor/undo_history.h"

#include <QPointer>

namespace tarnwell {

namespace {

// Runs the history step, then reloads the document after the queued work, also when the step threw
// part-way (a batch may have written some of its steps).
template <class Step>
void stepAndReload(ProviderScope& scope, const QString& mapId, UndoHistory& history, Step step) {
    auto reload = [guard = QPointer<ProviderScope>(&scope), mapId] {
        if (guard) guard->invalidate(mapDocumentProvider(mapId));
    };
    try {
        step();
    } catch (...) {
        history.dbWorkQueue()->whenSettled(reload);
        throw;
    }
    history.dbWorkQueue()->whenSettled(reload);
}

}  // namespace

QCoro::Task<> undoLastCommand(ProviderScope& scope, QString mapId) {
    const auto history = scope.read(undoHistoryFor(mapId));
    // The undo takes back what the user did last, once that is pushed.
    if (history->turnsWaiting()) {
        history->inTurn([guard = QPointer<ProviderScope>(&scope), mapId] {
            if (guard) detach(undoLastCommand(*guard, mapId));
        });
        co_return;
    }
    if (!history->canUndo()) co_return;
    const auto pending = scope.read(pendingAiChange(mapId))->state();
    if (pending && pending == history->undoStack().last()) {
        QPointer<ProviderScope> guard(&scope);
        auto dismiss = dismissAiReview(scope, mapId, true);
        co_await dismiss;
        if (!guard || !history->canUndo()) co_return;
    }
    stepAndReload(scope, mapId, *history, [&history] { history->undo(); });
}

void redoLastCommand(ProviderScope& scope, const QString& mapId) {
    const auto history = scope.read(undoHistoryFor(mapId));
    if (history->turnsWaiting()) {
        history->inTurn([guard = QPointer<ProviderScope>(&scope), mapId] {
            if (guard) redoLastCommand(*guard, mapId);
        });
        return;
    }
    if (!history->canRedo()) return;
    stepAndReload(scope, mapId, *history, [&history] { history->redo(); });
}

void pushAndReload(ProviderScope& scope, const QString& mapId, std::shared_ptr<EditCommand> command) {
    const auto history = scope.read(undoHistoryFor(mapId));
    stepAndReload(scope, mapId, *history, [&history, &command] { history->push(std::move(command)); });
}

}  // namespace tarnwell
