/*
 * Turns Markdown into the small HTML of a note: paragraphs with bold, italic, struck text, links
 * and line breaks. markdownToNoteHtml swaps formulas for numbered placeholders before parsing,
 * renders the tree into a buffer, then puts the formulas back escaped. renderNoteBlock makes the
 * paragraphs and renderInlineNode what is inside them; text is escaped as it is written.
 * messageNoteHtml chooses between HTML it is given and this conversion.
 */
#include "app/richtext/markdown_note_html.h"

#include "app/richtext/markdown_tree.h"
#include "app/richtext/note_html.h"

#include <QRegularExpression>

namespace tarnwell {

namespace {

// Each placeholder replaced by its formula, passed through the escape.
QString restoreFormulas(const QString& text, const QStringList& formulas, QString (*escape)(const QString&)) {
    static const QRegularExpression placeholder(QStringLiteral("TWLMATH(\\d+)ENDTWL"));
    QString restored;
    qsizetype last = 0;
    for (auto it = placeholder.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        bool ok = false;
        const qsizetype index = match.captured(1).toLongLong(&ok);
        restored += text.mid(last, match.capturedStart() - last);
        // A number too large to convert comes back as 0, so without the ok test it would insert
        // the first formula. A placeholder without a formula, which must have stood in the text
        // itself, is left as it was.
        restored += ok && index < formulas.size() ? escape(formulas[index]) : match.captured();
        last = match.capturedEnd();
    }
    return restored + text.mid(last);
}

QString unescaped(const QString& text) { return text; }

QString renderNoteInline(const QList<MarkdownNode>& nodes, const QStringList& formulas);

QString renderInlineNode(const MarkdownNode& node, const QStringList& formulas) {
    if (node.isText()) return escapeHtmlText(node.text);
    const QString inner = node.tag == u"code" ? QString() : renderNoteInline(node.children, formulas);
    if (node.tag == u"strong") return QLatin1String("<b>") + inner + QLatin1String("</b>");
    if (node.tag == u"em") return QLatin1String("<i>") + inner + QLatin1String("</i>");
    if (node.tag == u"del") return QLatin1String("<s>") + inner + QLatin1String("</s>");
    if (node.tag == u"code") return escapeHtmlText(node.textContent());
    if (node.tag == u"br") return QStringLiteral("<br>");
    if (node.tag == u"a") {
        // A formula inside a link target is part of the target: restored before the check, so it
        // is escaped as an attribute value and never written unchecked.
        if (const std::optional<QString> target = safeLinkTarget(restoreFormulas(node.href, formulas, &unescaped)))
            return QLatin1String("<a href=\"") + escapeHtml(*target) + QLatin1String("\">") + inner +
                   QLatin1String("</a>");
    }
    // Tags without a case above, and links whose target is refused, lose their markup but keep
    // their content.
    return inner;
}

QString renderNoteInline(const QList<MarkdownNode>& nodes, const QStringList& formulas) {
    QString html;
    for (const MarkdownNode& node : nodes) html += renderInlineNode(node, formulas);
    return html;
}

void renderNoteBlock(const MarkdownNode& node, const QStringList& formulas, QString& buffer) {
    const auto paragraph = [&](const QString& html) {
        if (!html.isEmpty()) buffer += QLatin1String("<p>") + html + QLatin1String("</p>");
    };
    const QString& tag = node.tag;
    if (node.isText()) return paragraph(escapeHtmlText(node.text).trimmed());
    if (tag.size() == 2 && tag.startsWith(u'h') && tag[1] >= u'1' && tag[1] <= u'6')
        return paragraph(QLatin1String("<b>") + renderNoteInline(node.children, formulas) + QLatin1String("</b>"));
    if (tag == u"ul" || tag == u"ol") {
        // Ordered and unordered lists alike become one bulleted paragraph for each item. A list
        // nested in an item goes through renderNoteInline, so its text joins the paragraph of the
        // outer item.
        for (const MarkdownNode& item : node.children)
            if (item.tag == u"li") paragraph(QStringLiteral("\u2022 ") + renderNoteInline(item.children, formulas));
        return;
    }
    if (tag == u"blockquote") {
        for (const MarkdownNode& child : node.children) renderNoteBlock(child, formulas, buffer);
        return;
    }
    if (tag == u"pre") return paragraph(escapeHtmlText(node.textContent()).trimmed());
    if (tag == u"hr") return;
    paragraph(renderNoteInline(node.children, formulas));
}

}  // namespace

QString markdownToNoteHtml(const QString& markdown) {
    if (markdown.trimmed().isEmpty()) return {};
    // Taken out first because the parser would read underscores and stars in a formula as emphasis
    // and drop the backslash of \( as an escape. So a $x_1$ b is parsed as a TWLMATH0ENDTWL b. The
    // double dollar alternative comes first, and the lookarounds keep a single dollar from
    // matching half of a pair; dots match newlines, so a formula may span lines.
    static const QRegularExpression formulaPattern(
        QStringLiteral(R"(\$\$.*?\$\$|\\\[.*?\\\]|\\\(.*?\\\)|(?<!\$)\$(?!\$).*?(?<!\$)\$(?!\$))"),
        QRegularExpression::DotMatchesEverythingOption);
    QStringList formulas;
    QString text;
    qsizetype last = 0;
    for (auto it = formulaPattern.globalMatch(markdown); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        text += markdown.mid(last, match.capturedStart() - last);
        text += QStringLiteral("TWLMATH%1ENDTWL").arg(formulas.size());
        formulas.append(match.captured());
        last = match.capturedEnd();
    }
    text += markdown.mid(last);

    QString buffer;
    for (const MarkdownNode& node : parseMarkdown(text, MarkdownDialect::GitHub))
        renderNoteBlock(node, formulas, buffer);
    // One pass, so that a restored formula is never searched for placeholders again.
    return restoreFormulas(buffer, formulas, &escapeHtmlText);
}

QString messageNoteHtml(const QString& text, const std::optional<QString>& contentHtml) {
    static const QRegularExpression formatting(QStringLiteral("</(b|i|u|s|mark)>"),
                                               QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression leftoverMarkdown(QStringLiteral(R"(\*\*|~~|(^|>)\s*#{1,6}\s|(^|>)\s*\*\s)"));
    // The given HTML is kept only if it closes at least one formatting tag and shows no raw
    // Markdown. <p>plain</p> fails the first test and <b>a</b> **b** the second; both are then
    // rebuilt from text, as is a message without HTML.
    if (contentHtml && formatting.match(*contentHtml).hasMatch() && !leftoverMarkdown.match(*contentHtml).hasMatch())
        return *contentHtml;
    return markdownToNoteHtml(text);
}

}  // namespace tarnwell
