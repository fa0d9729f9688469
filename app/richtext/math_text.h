#pragma once
// LaTeX and the inline syntaxes that model answers mix into Markdown: repairs of the delimiters and
// list indentation models write, the renderer's LaTeX dialect, and the math and arXiv-citation spans.

#include <QString>

#include <optional>

namespace tarnwell {

enum class ContentSpanKind { inlineMath, displayMath };
// "ContentSpanKind." and the value's name.
QString name(ContentSpanKind kind);

struct ContentSpan {
    ContentSpanKind kind = ContentSpanKind::inlineMath;
    QString latex;   // without delimiters
    QString source;  // as written, delimiters included; shown when the formula cannot be rendered
    bool operator==(const ContentSpan&) const = default;
};

// Constructs the renderer lacks (array, tags, labels, numbered environments) in forms it has.
QString normalizeLatexForRenderer(const QString& latex);
// Display formulas wrapped in \text inside another, doubled backslash delimiters, and inline
// delimiters spanning lines (made display formulas).
QString normalizeLatexDelimiters(const QString& text);
// List continuation lines indented so deeply that Markdown would take them for code are moved to
// their item's content column; fenced code is copied unchanged.
QString normalizeListIndentation(const QString& text);

// A math or arXiv-citation span found at a position of inline text.
struct InlineSpanMatch {
    enum class Kind { math, arxivCitation } kind = Kind::math;
    qsizetype length = 0;  // of the whole match
    QString text;          // the LaTeX (trimmed) or the whole citation
    QString source;        // math: the whole match
    bool display = false;  // math: backslash-bracket or double-dollar form
    QString arxivId;       // citation: the id
};
// The span that starts exactly at the position: math first, then a citation. A formula of blanks
// only is no span.
std::optional<InlineSpanMatch> matchInlineSpanAt(const QString& text, qsizetype position);

// The abstract page of an arXiv id.
QString arxivAbsUrl(const QString& id);

}  // namespace tarnwell
