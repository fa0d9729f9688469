#pragma once
// Commands that record what ran, and the log lines written since a mark.

#include "app/core/errors.h"
#include "app/editor/edit_command.h"
#include "app/logging/logger.h"
#include "tests/support/log_capture.h"

#include <QStringList>

#include <memory>
#include <stdexcept>

namespace tarnwell::test {

// Appends "<name>.execute" / "<name>.undo" to a shared trace; throws or refuses when told to.
class TracingCommand final : public EditCommand {
public:
    TracingCommand(QString name, std::shared_ptr<QStringList> trace) : name_(std::move(name)), trace_(std::move(trace)) {}

    void execute() override {
        checkExecutable();
        trace_->append(name_ + QStringLiteral(".execute"));
        if (failExecute) throw std::runtime_error("execute failed");
    }
    void undo() override {
        trace_->append(name_ + QStringLiteral(".undo"));
        if (failUndo) throw std::runtime_error("undo failed");
    }
    void checkExecutable() const override {
        if (refuse) throw UserFacingError(QStringLiteral("refused"));
    }
    QString label() const override { return name_; }

    bool failExecute = false;
    bool failUndo = false;
    bool refuse = false;

private:
    QString name_;
    std::shared_ptr<QStringList> trace_;
};

}  // namespace tarnwell::test
