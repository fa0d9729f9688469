#pragma once
// Note HTML shown as compact styled text: the note's own tags, and the Markdown and LaTeX that AI
// notes often hold inside their paragraphs. Display formulas become blocks of their own.

#include "app/richtext/styled_text.h"

namespace tarnwell {

struct PreviewBlock {
    QList<StyledRun> runs;            // a text block
    std::optional<ContentSpan> math;  // or a display formula
    bool operator==(const PreviewBlock&) const = default;
};

// Text blocks and display-formula blocks in order; one text block for text without formulas.
QList<PreviewBlock> notePreviewBlocks(const QString& noteHtml);
// The runs of note HTML: its tags set the flags (unsafe links are dropped), its text is inline
// Markdown; trailing blank lines are left out.
QList<StyledRun> htmlToStyledRuns(const QString& html);

}  // namespace tarnwell
