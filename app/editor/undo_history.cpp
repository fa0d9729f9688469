/*
 * Runs edit commands, moves them between the undo and redo stacks, and takes off those whose
 * database writes fail. Each push, undo or redo runs the command on the write queue first, then
 * sets the stacks, then removes failed commands and tells the listeners. A failure during a run is
 * only collected; one that comes later is handled on arrival. Turns keep steps in the order they
 * were asked for, even when an earlier one is still being prepared. The end of the code makes
 * histories whose change callback queues the map's modified mark.
 */
#include "app/editor/undo_history.h"

#include "app/core/worker.h"
#include "app/db/database_providers.h"
#include "app/db/write_failure.h"
#include "app/editor/command_log.h"
#include "app/logging/logger.h"

#include <algorithm>
#include <utility>

namespace tarnwell {

UndoHistory::UndoHistory(Callback onChange, std::shared_ptr<MapDatabase> database)
    : onChange_(std::move(onChange)), dbWorkQueue_(SerialDbWorkQueue::create(std::move(database))) {
    // The handler holds a bare pointer to this history, so the destructor has to unset it on a
    // queue that others may still share.
    dbWorkQueue_->setFailureHandler([this](const SerialDbWorkQueue::Owner& command) { writeFailed(command); });
}

UndoHistory::~UndoHistory() { dbWorkQueue_->setFailureHandler(nullptr); }

void UndoHistory::run(const std::shared_ptr<EditCommand>& command, void (EditCommand::*phase)()) {
    inRun_ = true;
    try {
        dbWorkQueue_->runFor(command, [&] {
            ((*command).*phase)();
            // Work the callback queues joins the command's transaction under no command of its own:
            // it lands with the change or not at all, and its failure takes no command off.
            dbWorkQueue_->runFor(nullptr, [this] { changed(); });
        });
    } catch (...) {
        inRun_ = false;
        // The caller is left by the exception and never reaches its own clean-up, so commands that
        // failed during this run are taken off here.
        if (!failedWrites_.isEmpty()) {
            takeOffFailed();
            notifyListeners();
        }
        throw;
    }
    inRun_ = false;
}

void UndoHistory::push(std::shared_ptr<EditCommand> command) {
    logCommandRun(CommandVerb::push, *command);
    run(command, &EditCommand::execute);
    // Filing comes before taking off: a command whose write failed during the run must be on the
    // stack to be removed, or it would be filed afterwards and stay undoable.
    file(std::move(command));
    takeOffFailed();
    notifyListeners();
}

void UndoHistory::record(std::shared_ptr<EditCommand> command) {
    file(std::move(command));
    notifyListeners();
}

void UndoHistory::file(std::shared_ptr<EditCommand> command) {
    undoStack_.append(std::move(command));
    // What a large map's commands hold takes long enough to free to be felt on the event loop.
    QList<std::shared_ptr<EditCommand>> dropped = std::exchange(redoStack_, {});
    // The 101st command pushes the oldest one out, so the stack ends at 100.
    if (undoStack_.size() > kCapacity) dropped.append(undoStack_.takeFirst());
    if (!dropped.isEmpty()) releaseOnWorker(std::move(dropped));
}

void UndoHistory::undo() {
    if (undoStack_.isEmpty()) return;
    // A reference of its own keeps the command alive while it moves between the stacks.
    const std::shared_ptr<EditCommand> command = undoStack_.last();
    logCommandRun(CommandVerb::undo, *command);
    run(command, &EditCommand::undo);
    ++undosRun_;
    // Reached only when the run did not throw, so a failed undo stays last and is not counted.
    undoStack_.removeLast();
    redoStack_.append(command);
    takeOffFailed();
    notifyListeners();
}

void UndoHistory::redo() {
    if (redoStack_.isEmpty()) return;
    const std::shared_ptr<EditCommand> command = redoStack_.last();
    logCommandRun(CommandVerb::redo, *command);
    run(command, &EditCommand::execute);
    redoStack_.removeLast();
    // Moved directly, because file would drop the rest of the redo stack. The capacity still
    // holds: file empties the redo stack, and undo and redo only move commands, so both stacks
    // together never exceed it.
    undoStack_.append(command);
    takeOffFailed();
    notifyListeners();
}

void UndoHistory::forget(const std::shared_ptr<EditCommand>& command) {
    // A command on neither stack changes nothing, and no listener is told.
    if (undoStack_.removeAll(command) + redoStack_.removeAll(command) > 0) notifyListeners();
}

void UndoHistory::clear() {
    // Waiting steps are dropped without being run, and a turn taken later finds no entry.
    turns_.clear();
    undoStack_.clear();
    redoStack_.clear();
    notifyListeners();
}

// The empty step holds the place. If turn 1 is reserved and an undo is then given to inTurn, the
// undo waits as turn 2; taking turn 1 with a push runs the push, then the undo.
UndoHistory::TurnId UndoHistory::reserveTurn() {
    const TurnId turn = nextTurnId_++;
    turns_.emplace_back(turn, std::nullopt);
    return turn;
}

void UndoHistory::takeTurn(TurnId turn, Callback step) {
    const auto at = std::find_if(turns_.begin(), turns_.end(), [turn](const auto& entry) { return entry.first == turn; });
    // Cleared meanwhile: the history's map closed.
    if (at == turns_.end()) return;
    // A turn that came to nothing still gets a callable step, since an entry without one would
    // block every turn behind it.
    at->second = step ? std::move(step) : Callback([] {});
    runReadyTurns();
}

void UndoHistory::inTurn(Callback step) {
    // Run directly, a step's exception reaches the caller.
    if (turns_.empty()) {
        step();
        return;
    }
    turns_.emplace_back(nextTurnId_++, std::move(step));
}

void UndoHistory::runReadyTurns() {
    // A step that reserves or runs turns itself is in order already: the ones before it have run.
    if (runningTurns_) return;
    runningTurns_ = true;
    // Stops at the first turn not yet taken, even if later ones have their steps.
    while (!turns_.empty() && turns_.front().second) {
        const Callback step = std::move(*turns_.front().second);
        // Removed before it runs, so the step may reserve or clear turns without touching its own
        // entry.
        turns_.pop_front();
        try {
            step();
        } catch (...) {
            logWarn(QStringLiteral("[cmd] a step run in its turn failed"),
                    {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
    runningTurns_ = false;
}

UndoHistory::ListenerId UndoHistory::addListener(Callback listener) {
    // Both kinds of listener draw on one counter, so an id belongs to a single entry and
    // removeListener can search both lists.
    const ListenerId id = nextListenerId_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

UndoHistory::ListenerId UndoHistory::addNoticeListener(NoticeListener listener) {
    const ListenerId id = nextListenerId_++;
    noticeListeners_.emplace_back(id, std::move(listener));
    return id;
}

void UndoHistory::removeListener(ListenerId id) {
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
    std::erase_if(noticeListeners_, [id](const auto& entry) { return entry.first == id; });
}

void UndoHistory::writeFailed(const std::shared_ptr<EditCommand>& command) {
    failedWrites_.append(command);
    if (inRun_) return;
    takeOffFailed();
    notifyListeners();
}

void UndoHistory::takeOffFailed() {
    // Emptied first, so a failure reported while the notices go out starts a new list.
    const QList<std::shared_ptr<EditCommand>> failed = std::exchange(failedWrites_, {});
    // All failed commands leave both stacks before the first notice, so no notice listener sees
    // one still there. After an undo the command sits on the redo stack, so both are searched.
    for (const auto& command : failed) {
        undoStack_.removeAll(command);
        redoStack_.removeAll(command);
    }
    for (const auto& command : failed) {
        logWarn(QStringLiteral("[cmd] command taken off the history after a failed write"),
                {TextLogField(QStringLiteral("label"), command->label())});
        const QString notice = writeFailureNotice(
            QStringLiteral("“%1” could not be saved and was removed from the undo history.").arg(command->label()),
            dbWorkQueue_->failureOf(command));
        const auto noticeListeners = noticeListeners_;
        for (const auto& entry : noticeListeners) {
            try {
                entry.second(notice);
            } catch (...) {
                logError(QStringLiteral("[cmd] notice listener failed"), std::current_exception());
            }
        }
    }
}

QString UndoHistory::undoActionText() const {
    return canUndo() ? QStringLiteral("Undo: ") + undoStack_.last()->label() : QStringLiteral("Nothing to undo");
}

QString UndoHistory::redoActionText() const {
    return canRedo() ? QStringLiteral("Redo: ") + redoStack_.last()->label() : QStringLiteral("Nothing to redo");
}

// An error here is logged and goes no further; otherwise it would make a command that has already
// run count as failed.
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

// The arguments are taken by value, so the coroutine's frame keeps them through the await. An
// error is logged here and does not reach the queue as a failed job.
QCoro::Task<> markMapChanged(std::shared_ptr<MapDatabase> database, QString mapId) {
    try {
        co_await database->markMapModified(mapId);
    } catch (...) {
        logWarn(QStringLiteral("[cmd] could not mark map changed"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

}  // namespace

// The callback is needed to build the history, but the queue it uses exists only afterwards, so it
// reads the queue from a shared slot filled last. The slot is weak, so the callback does not keep
// the queue alive.
std::shared_ptr<UndoHistory> makeMapUndoHistory(std::shared_ptr<MapDatabase> database, QString mapId) {
    // The queue is the history's own, made with it.
    auto queue = std::make_shared<std::weak_ptr<SerialDbWorkQueue>>();
    auto history = std::make_shared<UndoHistory>(
        [database, mapId, queue] {
            // Once the queue is gone, nothing is marked.
            if (const std::shared_ptr<SerialDbWorkQueue> jobs = queue->lock())
                jobs->enqueue([database, mapId] { return markMapChanged(database, mapId); });
        },
        database);
    *queue = history->dbWorkQueue();
    return history;
}

const ProviderFamily<UndoHistory, QString> undoHistoryFor(
    QStringLiteral("undoHistoryFor"), [](ProviderRef& ref, const QString& mapId) {
        // Its queue writes through this database: once that is closed, the history goes with it.
        auto history = makeMapUndoHistory(ref.watch(mapDatabaseProvider), mapId);
        // The captured pointer keeps the history alive until disposal has cleared it.
        ref.onDispose([history] { history->clear(); });
        return history;
    });

const ProviderFamily<PendingAiChange, QString> pendingAiChange(
    QStringLiteral("pendingAiChange"), [](ProviderRef&, const QString&) { return std::make_shared<PendingAiChange>(); });

}  // namespace tarnwell
