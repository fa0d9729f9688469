/*
 * Converts between note HTML and the editor's Delta. For reading, scanNoteHtml splits the HTML at
 * its tags, and noteHtmlToDelta keeps a set of current attributes that tags change and text pieces
 * are inserted with. For writing, deltaToHtml cuts the inserts at newlines into paragraphs of
 * runs, and renderDeltaRun wraps each run in its tags. Entities are decoded on the way in and
 * escaped on the way out, and links pass safeLinkTarget in both directions.
 */
#include "app/richtext/note_html.h"

#include <QRegularExpression>

namespace tarnwell {

namespace {

// Attribute names in the Delta, shared by the reader and the writer so that what one sets the
// other finds.
const QString kBold = QStringLiteral("bold");
const QString kItalic = QStringLiteral("italic");
const QString kUnderline = QStringLiteral("underline");
const QString kStrike = QStringLiteral("strike");
const QString kBackground = QStringLiteral("background");
const QString kLink = QStringLiteral("link");

// The attribute an inline tag of note HTML sets; empty for the other tags.
QString attributeOfTag(const QString& name) {
    if (name == u"b" || name == u"strong") return kBold;
    if (name == u"i" || name == u"em") return kItalic;
    if (name == u"u") return kUnderline;
    if (name == u"s" || name == u"strike" || name == u"del") return kStrike;
    if (name == u"mark") return kBackground;
    if (name == u"a") return kLink;
    return {};
}

}  // namespace

QString escapeHtmlText(const QString& text) {
    // A text with nothing to escape is shared, not copied.
    if (!text.contains(u'&') && !text.contains(u'<') && !text.contains(u'>')) return text;
    QString escaped;
    escaped.reserve(text.size() + 16);
    appendEscapedHtmlText(escaped, text);
    return escaped;
}

void appendEscapedHtmlText(QString& out, QStringView text) {
    // Runs without an entity go in whole: appending character by character costs more than the scan.
    qsizetype plainFrom = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        QStringView entity;
        switch (text[i].unicode()) {
        case u'&': entity = u"&amp;"; break;
        case u'<': entity = u"&lt;"; break;
        case u'>': entity = u"&gt;"; break;
        default: continue;
        }
        // For a<b this writes a, then the entity, and the next run starts at 2; the append after
        // the loop writes b.
        out.append(text.sliced(plainFrom, i - plainFrom));
        out.append(entity);
        plainFrom = i + 1;
    }
    out.append(text.sliced(plainFrom));
}

// The quotes come after the ampersands: the other way round, the & of &quot; would be escaped
// again.
QString escapeHtml(const QString& text) { return escapeHtmlText(text).replace(QLatin1Char('"'), QLatin1String("&quot;")); }

QString decodeNoteEntities(const QString& text) {
    QString decoded = text;
    // A no-break space turns into an ordinary one and is not restored on writing.
    decoded.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
    decoded.replace(QLatin1String("&lt;"), QLatin1String("<"));
    decoded.replace(QLatin1String("&gt;"), QLatin1String(">"));
    decoded.replace(QLatin1String("&quot;"), QLatin1String("\""));
    decoded.replace(QLatin1String("&#39;"), QLatin1String("'"));
    decoded.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return decoded;
}

NoteHtmlTag parseNoteHtmlTag(const QString& inner) {
    static const QRegularExpression namePattern(QStringLiteral("^[a-zA-Z0-9]+"));
    NoteHtmlTag tag;
    tag.body = inner.trimmed();
    if (tag.body.startsWith(QLatin1Char('/'))) {
        tag.closing = true;
        tag.body = tag.body.mid(1).trimmed();
    }
    // Takes the leading letters and digits: "br/" gives br, "/ P " gives a closing p, and "!--"
    // gives no name.
    const QRegularExpressionMatch name = namePattern.match(tag.body);
    if (name.hasMatch()) tag.name = name.captured().toLower();
    return tag;
}

std::optional<QString> hrefOfTag(const QString& body) {
    static const QRegularExpression doubleQuoted(QStringLiteral(R"re(\bhref\s*=\s*"([^"]*)")re"),
                                                 QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression singleQuoted(QStringLiteral(R"re(\bhref\s*=\s*'([^']*)')re"),
                                                 QRegularExpression::CaseInsensitiveOption);
    QRegularExpressionMatch match = doubleQuoted.match(body);
    if (!match.hasMatch()) match = singleQuoted.match(body);
    if (!match.hasMatch()) return std::nullopt;
    // An empty href comes back as an empty string; nullopt means that no quoted href was found.
    return decodeNoteEntities(match.captured(1));
}

Delta noteHtmlToDelta(const QString& html) {
    Delta delta;
    QJsonObject attributes;
    bool atLineStart = true;
    const auto lineBreak = [&] {
        // A break counts only after text, so </li></div> gives one newline and an empty paragraph
        // gives none.
        if (!atLineStart) delta.insert(QStringLiteral("\n"));
        atLineStart = true;
    };
    scanNoteHtml(
        html,
        [&](const QString& piece) {
            if (piece.isEmpty()) return;
            const QString text = decodeNoteEntities(piece);
            if (text.isEmpty()) return;
            delta.insert(text, attributes);
            atLineStart = false;
        },
        [&](const QString& inner) {
            const NoteHtmlTag tag = parseNoteHtmlTag(inner);
            if (tag.name.isEmpty()) return;
            if (tag.name == u"br") return lineBreak();
            if (tag.name == u"p" || tag.name == u"div" || tag.name == u"li") {
                if (tag.closing) lineBreak();
                return;
            }
            const QString attribute = attributeOfTag(tag.name);
            if (attribute.isEmpty()) return;
            // Not nested: a closing tag ends its format even inside an outer tag of the same kind.
            if (tag.closing) return void(attributes.remove(attribute));
            // A colour written in the tag is not read: a mark gets the one highlight colour.
            if (attribute == kBackground) return void(attributes.insert(kBackground, QString(kHighlightColour)));
            // The value of a link is its target and not true, so a link without an accepted target
            // sets nothing.
            if (attribute == kLink) {
                const std::optional<QString> href = hrefOfTag(tag.body);
                const std::optional<QString> target = href ? safeLinkTarget(*href) : std::nullopt;
                if (target) attributes.insert(kLink, *target);
                return;
            }
            attributes.insert(attribute, true);
        });
    // Goes in even right after a break: <p>a</p> gives a and two newlines. deltaToHtml drops empty
    // paragraphs at the end, so the extra one does not show there.
    delta.insert(QStringLiteral("\n"));
    return delta;
}

Delta documentFromNoteHtml(const std::optional<QString>& html) {
    if (!html || html->trimmed().isEmpty()) return emptyDocumentDelta();
    Delta delta = noteHtmlToDelta(*html);
    // The editor takes only a delta of inserts that ends with a newline.
    const bool valid = !delta.isEmpty() && delta.ops().last().isText() && delta.ops().last().text().endsWith(u'\n');
    return valid ? delta : emptyDocumentDelta();
}

// Builds from the inside out. The text is escaped first, so the tags put around it stay tags, and
// the fixed order gives equal attributes equal HTML: a bold italic link comes out as a around i
// around b.
QString renderDeltaRun(const DeltaRun& run) {
    QString html = escapeHtml(run.text);
    if (run.attributes.isEmpty()) return html;
    static const std::pair<QString, QLatin1StringView> formats[] = {
        {kBold, QLatin1StringView("b")},
        {kItalic, QLatin1StringView("i")},
        {kUnderline, QLatin1StringView("u")},
        {kStrike, QLatin1StringView("s")},
    };
    // Only a JSON true counts; false, a string or a missing attribute adds no tag.
    for (const auto& [attribute, tag] : formats)
        if (run.attributes.value(attribute) == QJsonValue(true))
            html = u'<' + tag + u'>' + html + QLatin1String("</") + tag + u'>';
    const QJsonValue background = run.attributes.value(kBackground);
    // The colour decides only whether there is a mark; it is not written itself.
    if (!background.isUndefined() && !background.isNull() && !background.toVariant().toString().isEmpty())
        html = QLatin1String("<mark>") + html + QLatin1String("</mark>");
    // Checked here as well because a delta need not come from noteHtmlToDelta. The target is
    // escaped with its quotes, since a bare one would end the href value.
    const QJsonValue link = run.attributes.value(kLink);
    if (link.isString())
        if (const std::optional<QString> target = safeLinkTarget(link.toString()))
            html = QLatin1String("<a href=\"") + escapeHtml(*target) + QLatin1String("\">") + html +
                   QLatin1String("</a>");
    return html;
}

QString deltaToHtml(const Delta& delta) {
    // Starts with one paragraph, so that last() is valid before the first newline.
    QList<QList<DeltaRun>> paragraphs(1);
    for (const DeltaOp& op : delta.ops()) {
        if (!op.isText()) continue;
        const QStringList pieces = op.text().split(QLatin1Char('\n'));
        // Each newline opens a paragraph: "a\nb\n" splits into a, b and an empty piece, hence
        // three paragraphs, of which the loop below drops the last. An op with newlines inside
        // yields several runs with the same attributes.
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            if (i > 0) paragraphs.emplaceBack();
            // Skipping empty pieces keeps the rule that a run has text, and lets isEmpty below
            // recognise a blank paragraph.
            if (!pieces[i].isEmpty()) paragraphs.last().append(DeltaRun{pieces[i], op.attributes});
        }
    }
    while (paragraphs.size() > 1 && paragraphs.last().isEmpty()) paragraphs.removeLast();
    QString html;
    for (const QList<DeltaRun>& paragraph : paragraphs) {
        html += QLatin1String("<p>");
        for (const DeltaRun& run : paragraph) html += renderDeltaRun(run);
        html += QLatin1String("</p>");
    }
    // The loop above keeps one paragraph even when it is empty, so an empty document arrives here
    // as a single empty p.
    return html == u"<p></p>" ? QString() : html;
}

}  // namespace tarnwell
