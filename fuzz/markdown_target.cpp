/*
 * Puts arbitrary text through the Markdown conversions and checks the note HTML, the list
 * indentation and the inline spans separately. The HTML check is the one shared with the note HTML
 * target.
 */
#include "app/richtext/markdown_note_html.h"
#include "app/richtext/math_text.h"
#include "fuzz/fuzz_targets.h"

#include <QStringList>

namespace tarnwell::fuzz {

namespace {

// Strips U+0020 only, so a tab at the start of a line counts as content and must survive.
QString withoutLeadingBlanks(const QString& line) {
    qsizetype lead = 0;
    while (lead < line.size() && line[lead] == u' ') ++lead;
    return line.mid(lead);
}

}  // namespace

void fuzzMarkdown(QByteArrayView input) {
    const QString text = QString::fromUtf8(input);
    requireNoteHtmlDialect(markdownToNoteHtml(text), "markdownToNoteHtml");

    const QStringList lines = text.split(u'\n');
    const QStringList indented = normalizeListIndentation(text).split(u'\n');
    // Has to come before the loop, which indexes both lists by the same number.
    require(indented.size() == lines.size(), "normalizeListIndentation changed the number of lines");
    for (qsizetype i = 0; i < lines.size(); ++i)
        require(withoutLeadingBlanks(indented[i]) == withoutLeadingBlanks(lines[i]),
                "normalizeListIndentation changed more than the indentation of line " + std::to_string(i));

    // The result is dropped: this only exercises the two calls, one on the other's output.
    normalizeLatexForRenderer(normalizeLatexDelimiters(text));
    for (qsizetype position = 0; position < text.size(); ++position)
        if (const std::optional<InlineSpanMatch> span = matchInlineSpanAt(text, position))
            require(span->length > 0 && position + span->length <= text.size() && !span->text.trimmed().isEmpty(),
                    "inline span out of the text or empty at " + std::to_string(position));
}

}  // namespace tarnwell::fuzz
