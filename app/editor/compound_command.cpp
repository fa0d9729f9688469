/*
 * Runs a list of commands as one, forwards or backwards, and puts back what a run did when one of
 * its steps throws. execute and undo both go through runSteps, which walks the steps in the
 * phase's order, records each finished one in completed_ and, after a failure, walks those back.
 * Because completed_ outlives the run, a later run skips the steps that already stand where it
 * would bring them.
 */
#include "app/editor/compound_command.h"

#include "app/core/async.h"
#include "app/logging/logger.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace tarnwell {

namespace {

// The class name without its namespace, e.g. "AddNodeCommand".
QString commandTypeName(const EditCommand& command) {
    // typeid of a reference to a polymorphic class gives the object's own class, not EditCommand.
    const char* mangled = typeid(command).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString text = QString::fromLatin1(status == 0 && demangled ? demangled : mangled);
    // The demangler allocates its result with malloc, so it goes back with free, which also
    // accepts the null of a failed call; text holds its own copy by now.
    std::free(demangled);
    const qsizetype separator = text.lastIndexOf(QLatin1String("::"));
    // For "tarnwell::AddNodeCommand" the separator is at 8, so the text from 10 on is kept.
    return separator < 0 ? text : text.mid(separator + 2);
}

void runPhase(EditCommand& step, CommandPhase phase) {
    if (phase == CommandPhase::undo)
        step.undo();
    else
        step.execute();
}

CommandPhase opposite(CommandPhase phase) {
    return phase == CommandPhase::undo ? CommandPhase::execute : CommandPhase::undo;
}

}  // namespace

QString name(CommandPhase phase) {
    return phase == CommandPhase::undo ? QStringLiteral("undo") : QStringLiteral("execute");
}

// completed_ can take its size from commands_ because commands_ is declared, and so initialised,
// first.
CompoundCommand::CompoundCommand(Steps commands, QString label)
    : commands_(std::move(commands)), label_(std::move(label)), completed_(commands_.size()) {}

void CompoundCommand::execute() {
    checkExecutable();
    runSteps(CommandPhase::execute);
}

void CompoundCommand::undo() { runSteps(CommandPhase::undo); }

void CompoundCommand::checkExecutable() const {
    // Steps whose last completed phase is execute are not asked, as runSteps would skip them too.
    for (qsizetype i = 0; i < commands_.size(); ++i)
        if (completed_[i] != CommandPhase::execute) commands_[i]->checkExecutable();
}

void CompoundCommand::planAhead() {
    for (const auto& command : commands_) command->planAhead();
}

void CompoundCommand::runSteps(CommandPhase phase) {
    const qsizetype count = commands_.size();
    const auto stepFields = [&](CommandPhase runPhase, qsizetype position, qsizetype index) {
        return LogFields{IdLogField(QStringLiteral("phase"), name(runPhase)),
                         IntLogField(QStringLiteral("step"), position), IntLogField(QStringLiteral("of"), count),
                         IdLogField(QStringLiteral("cmd"), commandTypeName(*commands_[index])),
                         TextLogField(QStringLiteral("batch"), label_)};
    };
    int failures = 0;
    std::exception_ptr firstError;
    // The indexes this run completed, with their 1-based place in the run's order.
    QList<std::pair<qsizetype, qsizetype>> ran;
    for (qsizetype position = 1; position <= count; ++position) {
        // With three steps, positions 1, 2, 3 are indexes 0, 1, 2 when executing and 2, 1, 0 when
        // undoing.
        const qsizetype index = phase == CommandPhase::undo ? count - position : position - 1;
        // A skipped step is not added to ran either, so a failure in this run does not take it
        // back.
        if (completed_[index] == phase) continue;
        try {
            runPhase(*commands_[index], phase);
            // Set only once the step has returned: a step that throws keeps its earlier phase and
            // is tried again by the next run.
            completed_[index] = phase;
            ran.append({index, position});
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            logWarn(QStringLiteral("[batch] step failed"), stepFields(phase, position, index));
            logEvent(QStringLiteral("[batch] step failed"), LogLevel::error, {ErrorLogField(QStringLiteral("err"), error)});
            ++failures;
            if (!firstError) firstError = error;
        }
    }
    if (failures == 0) return;
    const CommandPhase back = opposite(phase);
    // If the second of three steps throws in execute, the first and third have run; the third is
    // undone first, then the first.
    for (auto it = ran.crbegin(); it != ran.crend(); ++it) {
        const auto [index, position] = *it;
        try {
            runPhase(*commands_[index], back);
            completed_[index] = back;
        } catch (...) {
            logWarn(QStringLiteral("[batch] step could not be taken back"), stepFields(back, position, index));
            logEvent(QStringLiteral("[batch] step could not be taken back"), LogLevel::error,
                     {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
    logWarn(QStringLiteral("[batch] finished with failures"),
            {IdLogField(QStringLiteral("phase"), name(phase)), IntLogField(QStringLiteral("failed"), failures),
             IntLogField(QStringLiteral("of"), count), TextLogField(QStringLiteral("batch"), label_)});
    detach(flushLog());
    std::rethrow_exception(firstError);
}

}  // namespace tarnwell
