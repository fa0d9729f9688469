#pragma once
// Commands that record what ran, and the log lines written since a mark.

#include "app/core/errors.h"
#include "app/editor/edit_command.h"
#include "app/logging/logger.h"

#include <QStringList>
#include <QUuid>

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

// The process log's lines written after construction.
class LogCapture {
public:
    LogCapture() : mark_(QStringLiteral("[test] mark ") + QUuid::createUuid().toString(QUuid::Id128)) {
        logEvent(mark_);
    }
    QStringList lines() const {
        const QStringList all = recentLogLines();
        for (qsizetype i = all.size() - 1; i >= 0; --i)
            if (all[i].contains(mark_)) return all.mid(i + 1);
        return all;
    }
    QStringList linesWith(const QString& text) const {
        QStringList matching;
        for (const QString& line : lines())
            if (line.contains(text)) matching.append(line);
        return matching;
    }

private:
    QString mark_;
};

}  // namespace tarnwell::test
