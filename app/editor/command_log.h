#pragma once
// The log line of every command the undo history runs.

#include "app/editor/edit_command.h"

namespace tarnwell {

enum class CommandVerb { push, undo, redo };
QString name(CommandVerb verb);

void logCommandRun(CommandVerb verb, const EditCommand& command);

}  // namespace tarnwell
