#pragma once
// The undo and redo stacks of one open map, and the providers that hold them per map.

#include "app/core/providers.h"
#include "app/db/map_database.h"
#include "app/editor/edit_command.h"
#include "app/editor/serial_db_work_queue.h"

#include <QList>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwell {

class UndoHistory {
public:
    static constexpr int kCapacity = 100;
    using Callback = std::function<void()>;
    using NoticeListener = std::function<void(const QString& notice)>;
    using ListenerId = quint64;

    // `onChange` marks the map as changed after every push, undo and redo, as the last step of its
    // run. With the map's database, each push, undo and redo writes in one transaction.
    explicit UndoHistory(Callback onChange, std::shared_ptr<MapDatabase> database = nullptr);
    // The queue outlives the history while its jobs run; it must not call back into a history gone.
    ~UndoHistory();
    UndoHistory(const UndoHistory&) = delete;
    UndoHistory& operator=(const UndoHistory&) = delete;

    // Runs the command and files it; an execute error reaches the caller and files nothing.
    void push(std::shared_ptr<EditCommand> command);
    // Files a command whose change was already written, without running it.
    void record(std::shared_ptr<EditCommand> command);
    // An error of the command's undo or redo reaches the caller and leaves the command where it
    // was, so the user can try again instead of losing the step.
    void undo();
    void redo();
    // Takes a command off both stacks without running it: its change was taken back outside the
    // history, out of turn, so neither undoing nor redoing it is a step of this history any more.
    void forget(const std::shared_ptr<EditCommand>& command);
    // Empties both stacks and tells the listeners; the history's owner goes away.
    void clear();

    // A command built away from the window's thread keeps its place among the user's actions: a turn
    // is reserved before it is built and taken with the step that pushes it (or with none, when
    // nothing came of it). A step given to `inTurn` (a push, an undo, a redo) runs now when no turn
    // waits, else after every turn reserved before it; a step that runs late and throws is logged.
    using TurnId = quint64;
    TurnId reserveTurn();
    void takeTurn(TurnId turn, Callback step);
    void inTurn(Callback step);
    bool turnsWaiting() const { return !turns_.empty(); }

    // Told after every change of the stacks.
    ListenerId addListener(Callback listener);
    // Told the notice to show when a command is taken off the history because one of its database
    // writes failed: its other writes may have landed, so neither its undo nor its redo is safe.
    ListenerId addNoticeListener(NoticeListener listener);
    // Either kind of listener.
    void removeListener(ListenerId id);

    bool canUndo() const { return !undoStack_.isEmpty(); }
    // How many undos have run: a caller tells by it whether one ran since it looked.
    quint64 undosRun() const { return undosRun_; }
    bool canRedo() const { return !redoStack_.isEmpty(); }
    // "Undo: <label>", or "Nothing to undo".
    QString undoActionText() const;
    QString redoActionText() const;
    const QList<std::shared_ptr<EditCommand>>& undoStack() const { return undoStack_; }
    const QList<std::shared_ptr<EditCommand>>& redoStack() const { return redoStack_; }

    // The one queue for every database write of this map's commands; commands take it from here.
    const std::shared_ptr<SerialDbWorkQueue>& dbWorkQueue() const { return dbWorkQueue_; }

private:
    // Runs the command's execute or undo with its jobs filed under it on the queue. A job may fail
    // before it returns; that command is taken off once the caller has set the stacks.
    void run(const std::shared_ptr<EditCommand>& command, void (EditCommand::*phase)());
    void file(std::shared_ptr<EditCommand> command);
    void writeFailed(const std::shared_ptr<EditCommand>& command);
    // Takes the commands whose writes failed off the stacks and tells the notice listeners.
    void takeOffFailed();
    void changed();
    void notifyListeners();

    QList<std::shared_ptr<EditCommand>> undoStack_;
    QList<std::shared_ptr<EditCommand>> redoStack_;
    quint64 undosRun_ = 0;
    std::vector<std::pair<ListenerId, Callback>> listeners_;
    std::vector<std::pair<ListenerId, NoticeListener>> noticeListeners_;
    void runReadyTurns();

    QList<std::shared_ptr<EditCommand>> failedWrites_;
    bool inRun_ = false;
    // Reserved turns and the steps waiting behind them, in order; a step is none until its turn is taken.
    std::deque<std::pair<TurnId, std::optional<Callback>>> turns_;
    TurnId nextTurnId_ = 1;
    bool runningTurns_ = false;
    ListenerId nextListenerId_ = 1;
    Callback onChange_;
    std::shared_ptr<SerialDbWorkQueue> dbWorkQueue_;
};

// A history whose change callback writes the map's modified_at in the transaction of the change.
std::shared_ptr<UndoHistory> makeMapUndoHistory(std::shared_ptr<MapDatabase> database, QString mapId);
// One history per map id, made by makeMapUndoHistory. Disposal clears it.
extern const ProviderFamily<UndoHistory, QString> undoHistoryFor;

// The AI change that waits for the user to keep or undo it, or none.
class PendingAiChange : public Notifier<std::shared_ptr<EditCommand>> {
public:
    void set(std::shared_ptr<EditCommand> command) { setState(std::move(command)); }
};
extern const ProviderFamily<PendingAiChange, QString> pendingAiChange;

}  // namespace tarnwell
