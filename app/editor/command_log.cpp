/*
 * Writes one info line per command run, holding just the verb and the number of parts.
 */
#include "app/editor/command_log.h"

#include "app/logging/logger.h"

namespace tarnwell {

QString name(CommandVerb verb) {
    switch (verb) {
        case CommandVerb::push: return QStringLiteral("push");
        case CommandVerb::undo: return QStringLiteral("undo");
        case CommandVerb::redo: return QStringLiteral("redo");
    }
    // Reached only by a value outside the enum; without a default case, compilers can warn about
    // an unhandled verb.
    return {};
}

void logCommandRun(CommandVerb verb, const EditCommand& command) {
    logEvent(QStringLiteral("[cmd] command run"), LogLevel::info,
             {EnumLogField(QStringLiteral("verb"), verb), IntLogField(QStringLiteral("parts"), command.partCount())});
}

}  // namespace tarnwell
