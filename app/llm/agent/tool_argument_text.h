#pragma once
// How the agent's tools echo what the model sent (arguments, tool names) in their answers: in
// double quotes and cut short, so that a runaway text does not come back whole into the model's
// context.

#include <QString>

namespace tarnwell {

// Longer than any real path segment and most whole paths.
inline constexpr qsizetype kQuotedArgumentChars = 512;

// The text in double quotes; a longer one keeps its first characters, then "…" and its length.
// Characters are code points: a character outside the BMP counts once and is never cut in two.
QString quotedArgument(const QString& text);

}  // namespace tarnwell
