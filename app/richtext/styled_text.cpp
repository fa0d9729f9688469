/*
 * Turns inline Markdown into styled runs and writes runs into a text document. Formulas and
 * citations are first swapped for numbered placeholders by markInlineSpans, so the Markdown parser
 * cannot read their characters as markup. RunBuilder then walks the parsed nodes, collects flags
 * on the way down and puts each placeholder's span back as a formula or a link. The MarkedText
 * holds both the marked text and the spans the numbers point to, so the two must stay together
 * until the runs are built.
 */
#include "app/richtext/styled_text.h"

#include "app/richtext/delta.h"
#include "app/richtext/formula_text_object.h"
#include "app/richtext/markdown_tree.h"
#include "app/richtext/note_html.h"

#include <QRegularExpression>
#include <QTextCursor>

namespace tarnwell {

namespace {

// Private-use characters around a span's number: plain text to the Markdown parser.
constexpr QChar kSpanOpen(0xE000);
constexpr QChar kSpanClose(0xE001);

// A backslash before what would open a block at a line start, so the text is read as inline text.
QString escapeBlockStarts(const QString& text) {
    // Group 1 is the indentation; 4 and 5 are the number and the mark of an ordered list item. The
    // other groups are headings and quotes, bullets, rules and underlines, link definitions, and
    // fences.
    static const QRegularExpression blockStart(QStringLiteral(
        R"re((?m)^([ \t]*)(?:([#>])|([-+*])(?=[ \t]|$)|(\d{1,9})([.)])(?=[ \t]|$)|([-=_*])(?=[-=_* \t]*$)|(\[)(?=[^\]\n]*\]:)|(```|~~~)))re"));
    QString out;
    qsizetype last = 0;
    for (auto it = blockStart.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        out += text.mid(last, match.capturedStart() - last) + match.captured(1);
        // In a list number the mark is escaped, not the digit: "1. x" becomes "1\. x". Elsewhere
        // the backslash goes right after the indentation, so "  # x" becomes "  \# x".
        if (match.hasCaptured(4))
            out += match.captured(4) + u'\\' + match.captured(5);
        else
            out += u'\\' + match.captured().mid(match.captured(1).size());
        last = match.capturedEnd();
    }
    return out + text.mid(last);
}

// Holds references to the caller's MarkedText, which must outlive the builder.
struct RunBuilder {
    const MarkedText& marked;
    const QList<InlineSpanMatch>& spans = marked.spans;
    QList<StyledRun> runs;

    // Joins text to the previous run when the flags are equal, so "a" and "b" in the same style
    // make one run "ab". A formula run is never extended, and empty text adds nothing.
    void add(const QString& text, const TextFlags& flags) {
        if (text.isEmpty()) return;
        if (!runs.isEmpty() && !runs.last().math && runs.last().flags == flags)
            runs.last().text += text;
        else
            runs.append(StyledRun{text, flags, std::nullopt});
    }

    // Text with span placeholders: the spans become formulas and citation links.
    void addText(const QString& text, const TextFlags& flags) {
        qsizetype last = 0;
        for (qsizetype open = text.indexOf(kSpanOpen); open >= 0; open = text.indexOf(kSpanOpen, last)) {
            const qsizetype close = text.indexOf(kSpanClose, open);
            bool ok = false;
            const qsizetype index = close < 0 ? -1 : text.mid(open + 1, close - open - 1).toLongLong(&ok);
            // A placeholder with no close, no valid number or an index out of range ends the
            // search; the text from last on, its marks included, is then written as it stands.
            if (!ok || index < 0 || index >= spans.size()) break;
            add(text.mid(last, open - last), flags);
            addSpan(spans[index], flags);
            last = close + 1;
        }
        add(text.mid(last), flags);
    }

    // A citation inside a link keeps the outer target and gets the arXiv address only when there
    // is none. A formula is a run of its own, with its source as the text for writers that draw no
    // formulas.
    void addSpan(const InlineSpanMatch& span, TextFlags flags) {
        if (span.kind == InlineSpanMatch::Kind::arxivCitation) {
            if (flags.link.isEmpty()) flags.link = arxivAbsUrl(span.arxivId);
            return add(span.text, flags);
        }
        const ContentSpan math{span.display ? ContentSpanKind::displayMath : ContentSpanKind::inlineMath, span.text,
                               span.source};
        runs.append(StyledRun{span.source, flags, math});
    }

    void addNodes(const QList<MarkdownNode>& nodes, const TextFlags& flags) {
        for (const MarkdownNode& node : nodes) {
            if (node.isText()) {
                addText(node.text, flags);
                continue;
            }
            // Each node changes its own copy, so its flags reach its children but not the siblings
            // after it.
            TextFlags inner = flags;
            if (node.tag == u"strong") inner.bold = true;
            if (node.tag == u"em") inner.italic = true;
            if (node.tag == u"del") inner.strike = true;
            // A hard break stays inside its paragraph; soft breaks arrive as "\n" in the text.
            if (node.tag == u"br") add(QString(QChar::LineSeparator), flags);
            if (node.tag == u"code") {
                inner.code = true;
                inner.link.clear();
                // Code shows what was typed: placeholders turn back into source instead of
                // formulas, and the children are not visited.
                add(sourceOfMarkedText(node.textContent(), marked), inner);
                continue;
            }
            // A refused target leaves the link as it was, so an enclosing link still applies.
            if (node.tag == u"a")
                if (const std::optional<QString> target = safeLinkTarget(node.href)) inner.link = *target;
            addNodes(node.children, inner);
        }
    }
};

}  // namespace

// "see $x$ now" becomes "see ", a placeholder numbered 0, and " now", with the formula as
// spans[0]. The number is taken before the span is appended, so it equals the span's index.
MarkedText markInlineSpans(const QString& text) {
    MarkedText marked;
    for (qsizetype position = 0; position < text.size();) {
        if (const std::optional<InlineSpanMatch> span = matchInlineSpanAt(text, position)) {
            marked.text += kSpanOpen + QString::number(marked.spans.size()) + kSpanClose;
            marked.spans.append(*span);
            position += span->length;
        } else {
            marked.text += text[position++];
        }
    }
    return marked;
}

// Puts back a formula with its delimiters and a citation as its text. The closing mark is part of
// the search, so number 1 does not match inside 11.
QString sourceOfMarkedText(const QString& text, const MarkedText& marked) {
    QString out = text;
    for (qsizetype i = marked.spans.size() - 1; i >= 0; --i) {
        const InlineSpanMatch& span = marked.spans[i];
        out.replace(kSpanOpen + QString::number(i) + kSpanClose,
                    span.kind == InlineSpanMatch::Kind::math ? span.source : span.text);
    }
    return out;
}

QList<StyledRun> runsOfMarkdownNodes(const QList<MarkdownNode>& nodes, const MarkedText& marked,
                                     const TextFlags& flags) {
    RunBuilder builder{marked, marked.spans, {}};
    builder.addNodes(nodes, flags);
    return builder.runs;
}

QList<StyledRun> inlineMarkdownRuns(const QString& text, const TextFlags& flags) {
    const MarkedText whole = markInlineSpans(text);
    const QString& marked = whole.text;
    // The parser drops the blanks around a paragraph; they belong to the text here.
    qsizetype start = 0;
    while (start < marked.size() && marked[start].isSpace()) ++start;
    qsizetype end = marked.size();
    while (end > start && marked[end - 1].isSpace()) --end;

    RunBuilder builder{whole, whole.spans, {}};
    // For text that is all blanks, start and end both equal its size: it is written whole here,
    // and the last add gets nothing.
    builder.add(marked.left(start), flags);
    // Escaping comes after marking, so a formula line that starts with "-" gets no backslash into
    // its source.
    const QList<MarkdownNode> blocks = parseMarkdown(escapeBlockStarts(marked.mid(start, end - start)),
                                                     MarkdownDialect::CommonMark);
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        if (i > 0) builder.add(QStringLiteral("\n\n"), flags);
        // Paragraph nodes are opened and their children added; a bare text node has no children to
        // add and is passed on itself.
        builder.addNodes(blocks[i].isText() ? QList<MarkdownNode>{blocks[i]} : blocks[i].children, flags);
    }
    builder.add(marked.mid(end), flags);
    return builder.runs;
}

void insertStyledRuns(QTextCursor& cursor, const QList<StyledRun>& runs, const QColor& linkColour,
                      const QTextCharFormat& base, FormulaWriter* formulas) {
    for (const StyledRun& run : runs) {
        const TextFlags& flags = run.flags;
        // Each run starts from the base format again, so no style leaks from the run before.
        QTextCharFormat format = base;
        if (flags.bold) format.setFontWeight(QFont::Bold);
        if (flags.italic) format.setFontItalic(true);
        if (flags.underline || !flags.link.isEmpty()) format.setFontUnderline(true);
        if (flags.strike) format.setFontStrikeOut(true);
        if (flags.mark) format.setBackground(QColor::fromString(kHighlightColour));
        if (flags.code) format.setFontFamilies({QStringLiteral("monospace")});
        if (!flags.link.isEmpty()) {
            format.setAnchor(true);
            format.setAnchorHref(flags.link);
            format.setForeground(linkColour);
        }
        // Without a writer a formula is inserted as its source text, like any other run.
        if (run.math && formulas)
            formulas->write(cursor, *run.math, run.text, format);
        else
            cursor.insertText(run.text, format);
    }
}

}  // namespace tarnwell
