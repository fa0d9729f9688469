/*
 * Checks that saved note HTML stays within a small set of tags with acceptable links, and that
 * saving settles after the first rounds. The dialect check is also what the Markdown target
 * applies to its converter.
 */
#include "app/richtext/note_html.h"
#include "fuzz/fuzz_targets.h"

#include <QRegularExpression>

namespace tarnwell::fuzz {

void requireNoteHtmlDialect(const QString& html, const std::string& context) {
    static const QRegularExpression tag(QStringLiteral("<([^>]*)>"));
    // Group 1 is the whole tag, group 2 a plain tag name and group 3 the link target. For "/mark"
    // group 3 stays uncaptured, so the link check below is skipped.
    static const QRegularExpression allowed(QStringLiteral(R"re(^(/?(p|b|i|u|s|mark|a)|br|a href="([^"<>]*)")$)re"));
    for (auto it = tag.globalMatch(html); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QRegularExpressionMatch known = allowed.match(match.captured(1));
        require(known.hasMatch(), context + " wrote the tag <" + match.captured(1).toStdString() + ">");
        if (known.hasCaptured(3))
            require(safeLinkTarget(decodeNoteEntities(known.captured(3))).has_value(),
                    context + " wrote the unsafe link " + known.captured(3).toStdString());
    }
}

void fuzzNoteHtml(QByteArrayView input) {
    const QString html = QString::fromUtf8(input);
    const QString saved = deltaToHtml(noteHtmlToDelta(html));
    requireNoteHtmlDialect(saved, "deltaToHtml");
    // Inner empty paragraphs may go on the first reading; after that a save reads back unchanged.
    const QString resaved = deltaToHtml(noteHtmlToDelta(saved));
    // The first save is not compared with the second, only the second with the third.
    require(deltaToHtml(noteHtmlToDelta(resaved)) == resaved, "saved note " + resaved.toStdString() + " changes when read");
    const Delta document = documentFromNoteHtml(html);
    require(!document.isEmpty() && document.ops().last().isText() && document.ops().last().text().endsWith(u'\n'),
            "documentFromNoteHtml gave a document without its final newline");
}

}  // namespace tarnwell::fuzz
