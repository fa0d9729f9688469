#pragma once
// Model answers (Markdown, often with LaTeX) as note HTML: formulas kept as written, the structure
// flattened into paragraphs with bold, italic, strike-through and safe links, everything else escaped.

#include "app/richtext/note_html.h"

#include <QString>

#include <optional>

namespace tarnwell {

// The empty text for blank input.
QString markdownToNoteHtml(const QString& markdown);
// The stored HTML when it holds formatting and no leftover Markdown markers; else rebuilt from the text.
QString messageNoteHtml(const QString& text, const std::optional<QString>& contentHtml);

}  // namespace tarnwell
