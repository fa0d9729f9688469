#pragma once
// Several commands undone as one, under the label of the batch's main command.

#include "app/editor/edit_command.h"

#include <QList>

#include <memory>

namespace tarnwell {

enum class CommandPhase { execute, undo };
QString name(CommandPhase phase);

class CompoundCommand final : public EditCommand {
public:
    using Steps = QList<std::shared_ptr<EditCommand>>;

    CompoundCommand(Steps commands, QString label) : commands_(std::move(commands)), label_(std::move(label)) {}

    void execute() override { runSteps(commands_, CommandPhase::execute); }
    // The steps' undo in reverse order.
    void undo() override;
    QString label() const override { return label_; }
    int partCount() const override { return int(commands_.size()); }
    const Steps& commands() const { return commands_; }

    // Runs every step even when some throw, logging each failure; then rethrows the first error.
    void runSteps(const Steps& steps, CommandPhase phase) const;

private:
    Steps commands_;
    QString label_;
};

}  // namespace tarnwell
