#pragma once
// Model replies read as data: the reasoning blocks some models write before their answer.

#include <QString>

namespace tarnwell {

// The text without <think>…</think> blocks (any letter case), without an unclosed block to the end,
// and without everything up to a closing tag whose opening was lost; then trimmed.
QString stripReasoning(const QString& text);

}  // namespace tarnwell
