#include "app/editor/compound_command.h"

#include "app/core/async.h"
#include "app/logging/logger.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

namespace tarnwell {

namespace {

// The class name without its namespace, e.g. "AddNodeCommand".
QString commandTypeName(const EditCommand& command) {
    const char* mangled = typeid(command).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString text = QString::fromLatin1(status == 0 && demangled ? demangled : mangled);
    std::free(demangled);
    const qsizetype separator = text.lastIndexOf(QLatin1String("::"));
    return separator < 0 ? text : text.mid(separator + 2);
}

}  // namespace

QString name(CommandPhase phase) {
    return phase == CommandPhase::undo ? QStringLiteral("undo") : QStringLiteral("execute");
}

void CompoundCommand::undo() {
    Steps reversed = commands_;
    std::reverse(reversed.begin(), reversed.end());
    runSteps(reversed, CommandPhase::undo);
}

void CompoundCommand::runSteps(const Steps& steps, CommandPhase phase) const {
    int failures = 0;
    std::exception_ptr firstError;
    for (qsizetype i = 0; i < steps.size(); ++i) {
        EditCommand& step = *steps[i];
        try {
            if (phase == CommandPhase::undo)
                step.undo();
            else
                step.execute();
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            logWarn(QStringLiteral("[batch] step failed"),
                    {IdLogField(QStringLiteral("phase"), name(phase)), IntLogField(QStringLiteral("step"), i + 1),
                     IntLogField(QStringLiteral("of"), steps.size()),
                     IdLogField(QStringLiteral("cmd"), commandTypeName(step)),
                     TextLogField(QStringLiteral("batch"), label_)});
            logEvent(QStringLiteral("[batch] step failed"), LogLevel::error, {ErrorLogField(QStringLiteral("err"), error)});
            ++failures;
            if (!firstError) firstError = error;
        }
    }
    if (failures == 0) return;
    logWarn(QStringLiteral("[batch] finished with failures"),
            {IdLogField(QStringLiteral("phase"), name(phase)), IntLogField(QStringLiteral("failed"), failures),
             IntLogField(QStringLiteral("of"), steps.size()), TextLogField(QStringLiteral("batch"), label_)});
    detach(flushLog());
    std::rethrow_exception(firstError);
}

}  // namespace tarnwell
