#include "app/richtext/markdown_note_html.h"

#include "app/richtext/markdown_tree.h"
#include "app/richtext/note_html.h"

#include <QRegularExpression>

namespace tarnwell {

namespace {

QString renderNoteInline(const QList<MarkdownNode>& nodes);

QString renderInlineNode(const MarkdownNode& node) {
    if (node.isText()) return escapeHtmlText(node.text);
    const QString inner = node.tag == u"code" ? QString() : renderNoteInline(node.children);
    if (node.tag == u"strong") return QLatin1String("<b>") + inner + QLatin1String("</b>");
    if (node.tag == u"em") return QLatin1String("<i>") + inner + QLatin1String("</i>");
    if (node.tag == u"del") return QLatin1String("<s>") + inner + QLatin1String("</s>");
    if (node.tag == u"code") return escapeHtmlText(node.textContent());
    if (node.tag == u"br") return QStringLiteral("<br>");
    if (node.tag == u"a") {
        if (const std::optional<QString> target = safeLinkTarget(node.href))
            return QLatin1String("<a href=\"") + escapeHtml(*target) + QLatin1String("\">") + inner +
                   QLatin1String("</a>");
    }
    return inner;
}

QString renderNoteInline(const QList<MarkdownNode>& nodes) {
    QString html;
    for (const MarkdownNode& node : nodes) html += renderInlineNode(node);
    return html;
}

void renderNoteBlock(const MarkdownNode& node, QString& buffer) {
    const auto paragraph = [&](const QString& html) {
        if (!html.isEmpty()) buffer += QLatin1String("<p>") + html + QLatin1String("</p>");
    };
    const QString& tag = node.tag;
    if (node.isText()) return paragraph(escapeHtmlText(node.text).trimmed());
    if (tag.size() == 2 && tag.startsWith(u'h') && tag[1] >= u'1' && tag[1] <= u'6')
        return paragraph(QLatin1String("<b>") + renderNoteInline(node.children) + QLatin1String("</b>"));
    if (tag == u"ul" || tag == u"ol") {
        for (const MarkdownNode& item : node.children)
            if (item.tag == u"li") paragraph(QStringLiteral("\u2022 ") + renderNoteInline(item.children));
        return;
    }
    if (tag == u"blockquote") {
        for (const MarkdownNode& child : node.children) renderNoteBlock(child, buffer);
        return;
    }
    if (tag == u"pre") return paragraph(escapeHtmlText(node.textContent()).trimmed());
    if (tag == u"hr") return;
    paragraph(renderNoteInline(node.children));
}

}  // namespace

QString escapeHtmlText(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    escaped.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    escaped.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return escaped;
}

QString markdownToNoteHtml(const QString& markdown) {
    if (markdown.trimmed().isEmpty()) return {};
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
    for (const MarkdownNode& node : parseMarkdown(text, MarkdownDialect::GitHub)) renderNoteBlock(node, buffer);

    // One pass, so that a restored formula is never searched for placeholders again.
    static const QRegularExpression placeholder(QStringLiteral("TWLMATH(\\d+)ENDTWL"));
    QString restored;
    last = 0;
    for (auto it = placeholder.globalMatch(buffer); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        bool ok = false;
        const qsizetype index = match.captured(1).toLongLong(&ok);
        restored += buffer.mid(last, match.capturedStart() - last);
        restored += ok && index < formulas.size() ? escapeHtmlText(formulas[index]) : match.captured();
        last = match.capturedEnd();
    }
    restored += buffer.mid(last);
    return restored;
}

QString messageNoteHtml(const QString& text, const std::optional<QString>& contentHtml) {
    static const QRegularExpression formatting(QStringLiteral("</(b|i|u|s|mark)>"),
                                               QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression leftoverMarkdown(QStringLiteral(R"(\*\*|~~|(^|>)\s*#{1,6}\s|(^|>)\s*\*\s)"));
    if (contentHtml && formatting.match(*contentHtml).hasMatch() && !leftoverMarkdown.match(*contentHtml).hasMatch())
        return *contentHtml;
    return markdownToNoteHtml(text);
}

}  // namespace tarnwell
