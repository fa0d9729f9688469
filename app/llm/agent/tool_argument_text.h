#pragma once
// How the agent echoes what the model sent (arguments, tool names) in its answers and in the calls
// it sends back: cut short, so that a runaway text does not come back whole into the model's
// context.

#include <QString>

namespace tarnwell {

// Longer than any real path segment and most whole paths.
inline constexpr qsizetype kQuotedArgumentChars = 512;

// The text in double quotes; a longer one keeps its first characters, then "…" and its length.
// Characters are code points: a character outside the BMP counts once and is never cut in two.
QString quotedArgument(const QString& text);
// A tool name as the model's call goes back to it: a longer one keeps its first characters, then "…".
QString echoedToolName(const QString& name);

}  // namespace tarnwell
