#pragma once
// Several commands undone as one, under the label of the batch's main command.

#include "app/editor/edit_command.h"

#include <QList>

#include <memory>
#include <optional>

namespace tarnwell {

enum class CommandPhase { execute, undo };
QString name(CommandPhase phase);

class CompoundCommand final : public EditCommand {
public:
    using Steps = QList<std::shared_ptr<EditCommand>>;

    CompoundCommand(Steps commands, QString label);

    // Every step's refusal is checked before any step runs.
    void execute() override;
    // The steps' undo in reverse order.
    void undo() override;
    void checkExecutable() const override;
    void planAhead() override;
    QString label() const override { return label_; }
    int partCount() const override { return int(commands_.size()); }
    const Steps& commands() const { return commands_; }

private:
    // Runs every step even when some throw, logging each failure. When one failed, the steps this run
    // completed are taken back, newest first, so that the batch stays wholly on its stack's side and
    // a retry starts where the failed run started; then the first error is rethrown. A step whose
    // phase already completed (its take-back failed) is not run again.
    void runSteps(CommandPhase phase);

    Steps commands_;
    QString label_;
    // Per step, the phase it completed last; none before it first ran.
    QList<std::optional<CommandPhase>> completed_;
};

}  // namespace tarnwell
