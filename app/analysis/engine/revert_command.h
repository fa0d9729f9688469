#pragma once
// Carries out a revert plan as one undoable edit of the map. Undo puts back everything the revert
// took (branches, contribution rows, fields, attributes and the run's state) unless the sheet has
// been analysed again since; then the undo is refused for good and says so.

#include "app/analysis/engine/revert_plan.h"
#include "app/analysis/project/analysis_lens.h"
#include "app/core/providers.h"
#include "app/db/deleted_subtree_snapshot.h"
#include "app/editor/edit_command.h"
#include "app/editor/undo_history.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tarnwell {

class MapDatabase;

class RevertAnalysisCommand final : public EditCommand {
public:
    // `onChanged` refreshes what shows the map after each database job; `onMessage` shows the user a
    // text (a refused undo).
    RevertAnalysisCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history,
                          std::function<void()> onChanged, std::function<void(const QString&)> onMessage,
                          RevertPlan plan);

    void execute() override;
    void undo() override;
    // "Revert analysis of " and the project's name.
    QString label() const override;
    // Completes once the work queued so far has ended.
    QCoro::Task<> done() const;

    // The state the queued jobs share; they may run after the command is gone.
    struct State;

private:
    std::shared_ptr<SerialDbWorkQueue> queue_;
    std::shared_ptr<State> state_;
};

struct RevertRefused {
    QString message;
};
struct RevertDone {};
using RevertOutcome = std::variant<RevertRefused, RevertDone>;

// What a revert needs of the application around it.
struct RevertServices {
    std::shared_ptr<MapDatabase> database;
    // The plan's map's history.
    std::shared_ptr<UndoHistory> history;
    LiveSessionReader liveSession;
    // Tells the run controller to drop a live session of the run.
    std::function<void(const QString& runId)> forgetRun;
    // Reloads the map and the run summaries; called after every job of the command.
    std::function<void()> refresh;
};

// Pushes the plan's command when its run is still the latest of its sheet and may be reverted; does
// not wait for the command's database work.
QCoro::Task<RevertOutcome> revertAnalysis(RevertServices services, RevertPlan plan,
                                          std::function<void(const QString&)> onMessage);

// Asks the user to confirm the plan (the lens is that of the run, none when unknown); true only
// when the user confirmed. The screens put their dialog here.
struct RevertConfirmation {
    std::function<QCoro::Task<bool>(const RevertPlan& plan, std::optional<AnalysisLens> lens)> confirm;
};
// Until a screen is installed, nothing is confirmed.
extern const Provider<RevertConfirmation> confirmRevertProvider;

}  // namespace tarnwell
