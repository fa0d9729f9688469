#include "app/editor/undo_history.h"

#include "app/core/async.h"
#include "app/db/database_providers.h"
#include "app/editor/command_log.h"
#include "app/logging/logger.h"

namespace tarnwell {

UndoHistory::UndoHistory(Callback onChange) : onChange_(std::move(onChange)) {}

void UndoHistory::push(std::shared_ptr<EditCommand> command) {
    logCommandRun(CommandVerb::push, *command);
    command->execute();
    file(std::move(command));
    changed();
    notifyListeners();
}

void UndoHistory::record(std::shared_ptr<EditCommand> command) {
    file(std::move(command));
    notifyListeners();
}

void UndoHistory::file(std::shared_ptr<EditCommand> command) {
    undoStack_.append(std::move(command));
    if (undoStack_.size() > kCapacity) undoStack_.removeFirst();
    redoStack_.clear();
}

void UndoHistory::undo() {
    if (undoStack_.isEmpty()) return;
    const std::shared_ptr<EditCommand> command = undoStack_.last();
    logCommandRun(CommandVerb::undo, *command);
    command->undo();
    undoStack_.removeLast();
    redoStack_.append(command);
    changed();
    notifyListeners();
}

void UndoHistory::redo() {
    if (redoStack_.isEmpty()) return;
    const std::shared_ptr<EditCommand> command = redoStack_.last();
    logCommandRun(CommandVerb::redo, *command);
    command->execute();
    redoStack_.removeLast();
    undoStack_.append(command);
    changed();
    notifyListeners();
}

void UndoHistory::clear() {
    undoStack_.clear();
    redoStack_.clear();
    notifyListeners();
}

UndoHistory::ListenerId UndoHistory::addListener(Callback listener) {
    const ListenerId id = nextListenerId_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

void UndoHistory::removeListener(ListenerId id) {
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

QString UndoHistory::undoActionText() const {
    return canUndo() ? QStringLiteral("Undo: ") + undoStack_.last()->label() : QStringLiteral("Nothing to undo");
}

QString UndoHistory::redoActionText() const {
    return canRedo() ? QStringLiteral("Redo: ") + redoStack_.last()->label() : QStringLiteral("Nothing to redo");
}

void UndoHistory::changed() {
    if (!onChange_) return;
    try {
        onChange_();
    } catch (...) {
        logWarn(QStringLiteral("[cmd] change callback failed"), {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

void UndoHistory::notifyListeners() {
    // A copy, so that a listener may add or remove listeners while being told.
    const auto listeners = listeners_;
    for (const auto& entry : listeners) entry.second();
}

namespace {

QCoro::Task<> markMapChanged(std::shared_ptr<MapDatabase> database, QString mapId) {
    try {
        co_await database->markMapModified(mapId);
    } catch (...) {
        logWarn(QStringLiteral("[cmd] could not mark map changed"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

}  // namespace

std::shared_ptr<UndoHistory> makeMapUndoHistory(std::shared_ptr<MapDatabase> database, QString mapId) {
    return std::make_shared<UndoHistory>([database, mapId] { detach(markMapChanged(database, mapId)); });
}

const ProviderFamily<UndoHistory, QString> undoHistoryFor(
    QStringLiteral("undoHistoryFor"), [](ProviderRef& ref, const QString& mapId) {
        auto history = makeMapUndoHistory(ref.read(mapDatabaseProvider), mapId);
        ref.onDispose([history] { history->clear(); });
        return history;
    });

const ProviderFamily<PendingAiChange, QString> pendingAiChange(
    QStringLiteral("pendingAiChange"), [](ProviderRef&, const QString&) { return std::make_shared<PendingAiChange>(); });

}  // namespace tarnwell
