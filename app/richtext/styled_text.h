#pragma once
// Styled runs: what the Markdown view and the note preview show, built from note HTML and Markdown
// by our own readers, and written into a QTextDocument by our own code (never Qt's HTML import).

#include "app/richtext/markdown_tree.h"
#include "app/richtext/math_text.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QTextCharFormat>

#include <optional>

class QTextCursor;

namespace tarnwell {

class FormulaWriter;

struct TextFlags {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    bool mark = false;
    bool code = false;
    QString link;  // a safe target, or empty
    bool operator==(const TextFlags&) const = default;
};

struct StyledRun {
    QString text;  // for a formula: its source, shown until it is typeset
    TextFlags flags;
    std::optional<ContentSpan> math;
    bool operator==(const StyledRun&) const = default;
};

// Text with each inline math and arXiv-citation span replaced by a numbered placeholder that the
// Markdown parser reads as plain text, so the spans take precedence over Markdown's own syntaxes.
struct MarkedText {
    QString text;
    QList<InlineSpanMatch> spans;
};
MarkedText markInlineSpans(const QString& text);
// The runs of parsed inline nodes of marked text.
QList<StyledRun> runsOfMarkdownNodes(const QList<MarkdownNode>& nodes, const MarkedText& marked, const TextFlags& flags);
// Marked text as it was written (for code).
QString sourceOfMarkedText(const QString& text, const MarkedText& marked);

// Inline Markdown (CommonMark inline syntaxes, with inline math and arXiv citations ahead of them)
// as runs over the given flags; raw HTML stays text. Line starts that would open a block are text.
QList<StyledRun> inlineMarkdownRuns(const QString& text, const TextFlags& flags);

// Writes the runs at the cursor: weight 700, italics, underline, line-through, the highlight
// background, monospace code, links as underlined anchors in the link colour; over the base format.
// Formulas go through the writer, else they stay their source text.
void insertStyledRuns(QTextCursor& cursor, const QList<StyledRun>& runs, const QColor& linkColour,
                      const QTextCharFormat& base = {}, FormulaWriter* formulas = nullptr);

}  // namespace tarnwell
