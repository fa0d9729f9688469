/*
 * Cuts note HTML into text and display-formula blocks for a preview. notePreviewBlocks normalises
 * the LaTeX delimiters, finds each display formula and hands the pieces between them to
 * htmlToStyledRuns. That function scans a piece in order: tags change a shared set of flags, and
 * text is decoded and read as inline Markdown under the flags of that moment. Each piece is
 * scanned on its own and starts with no flags set.
 */
#include "app/richtext/note_preview.h"

#include "app/richtext/note_html.h"

#include <QRegularExpression>

namespace tarnwell {

QList<StyledRun> htmlToStyledRuns(const QString& html) {
    TextFlags flags;
    QList<StyledRun> runs;
    // A line end is a run of its own without flags, so no underline or highlight reaches it and
    // trailing ones can be dropped whole.
    const auto lineEnd = [&] { runs.append(StyledRun{QStringLiteral("\n"), {}, std::nullopt}); };
    scanNoteHtml(
        html,
        [&](const QString& piece) {
            if (piece.isEmpty()) return;
            const QString text = decodeNoteEntities(piece);
            if (!text.isEmpty()) runs.append(inlineMarkdownRuns(text, flags));
        },
        [&](const QString& inner) {
            const NoteHtmlTag tag = parseNoteHtmlTag(inner);
            const QString& name = tag.name;
            const bool on = !tag.closing;
            if (name == u"b" || name == u"strong") flags.bold = on;
            else if (name == u"i" || name == u"em") flags.italic = on;
            else if (name == u"u") flags.underline = on;
            else if (name == u"s" || name == u"strike" || name == u"del") flags.strike = on;
            else if (name == u"mark") flags.mark = on;
            else if (name == u"a") {
                const std::optional<QString> href = on ? hrefOfTag(tag.body) : std::nullopt;
                // A closing tag, a tag without href and a refused target all leave the link empty,
                // so the text after them carries none.
                flags.link = href ? safeLinkTarget(*href).value_or(QString()) : QString();
            } else if (name == u"br" || (tag.closing && (name == u"p" || name == u"div" || name == u"li")))
                lineEnd();
        });
    while (!runs.isEmpty() && !runs.last().math && runs.last().text.trimmed().isEmpty()) runs.removeLast();
    return runs;
}

QList<PreviewBlock> notePreviewBlocks(const QString& noteHtml) {
    static const QRegularExpression displayMath(QStringLiteral(R"(\\\[(.*?)\\\]|\$\$(.*?)\$\$)"),
                                                QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    // The offsets below belong to this normalised copy; slices must come from it, not from
    // noteHtml.
    const QString text = normalizeLatexDelimiters(noteHtml);
    QList<PreviewBlock> blocks;
    const auto textBlock = [&](const QString& piece) {
        if (!piece.isEmpty()) blocks.append(PreviewBlock{htmlToStyledRuns(piece), std::nullopt});
    };
    qsizetype last = 0;
    // For "a$$x$$b" the match spans 1 to 6: text "a", formula "x", then text "b" from 6 on.
    for (auto it = displayMath.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        textBlock(text.mid(last, match.capturedStart() - last));
        last = match.capturedEnd();
        // Tags go before entities are decoded; the other way round, "a &lt; b &gt; c" would lose
        // its middle as if it were a tag.
        const QString formula = decodeNoteEntities(
            QString(match.hasCaptured(1) ? match.captured(1) : match.captured(2)).remove(tag));
        if (!formula.trimmed().isEmpty())
            blocks.append(PreviewBlock{{}, ContentSpan{ContentSpanKind::displayMath, formula,
                                                       QStringLiteral("$$") + formula + QStringLiteral("$$")}});
    }
    textBlock(text.mid(last));
    // An empty note, or one holding just a blank formula such as "$$ $$", still gives the caller
    // one block.
    if (blocks.isEmpty()) blocks.append(PreviewBlock{htmlToStyledRuns(text), std::nullopt});
    return blocks;
}

}  // namespace tarnwell
