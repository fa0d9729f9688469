/*
 * Turns HTML markup into the plain text a reader of it would see. textOfHtml first rewrites line
 * breaks and named entities so that the markup has a chance to parse as XML; if it parses,
 * htmlTextContent walks the tree, and if not, the markup as given goes through textOfTagSoup and
 * then decodedEntities. Both ways ask the same helpers which elements are hidden and which part
 * words, so a change there moves both alike. Blanks are added freely on the way, because
 * textOfHtml collapses them at the end.
 */
#include "app/io/html_text.h"

#include "app/core/map_file_characters.h"
#include "app/io/xml_document.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <string_view>

namespace tarnwell {

namespace {

// HTML 4's entities beyond XML's five: Latin-1 from U+00A0 in order, then the special ones.
constexpr std::array<const char*, 96> kLatin1Entities{
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

// XML's own five are listed as well, because decodedEntities has no XML parser behind it to
// resolve them; withHtmlEntitiesAsReferences sorts them out through isXmlEntity before it looks
// here.
constexpr std::pair<const char*, char32_t> kSpecialEntities[] = {
    {"OElig", 0x152},   {"oelig", 0x153},   {"Scaron", 0x160},  {"scaron", 0x161},  {"Yuml", 0x178},
    {"circ", 0x2C6},    {"tilde", 0x2DC},   {"ensp", 0x2002},   {"emsp", 0x2003},   {"thinsp", 0x2009},
    {"zwnj", 0x200C},   {"zwj", 0x200D},    {"lrm", 0x200E},    {"rlm", 0x200F},    {"ndash", 0x2013},
    {"mdash", 0x2014},  {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"sbquo", 0x201A},  {"ldquo", 0x201C},
    {"rdquo", 0x201D},  {"bdquo", 0x201E},  {"dagger", 0x2020}, {"Dagger", 0x2021}, {"bull", 0x2022},
    {"hellip", 0x2026}, {"permil", 0x2030}, {"lsaquo", 0x2039}, {"rsaquo", 0x203A}, {"euro", 0x20AC},
    {"trade", 0x2122},  {"amp", '&'},       {"lt", '<'},        {"gt", '>'},        {"quot", '"'},
    {"apos", '\''}};

// The character an entity name stands for, or 0. Names are matched as written, as HTML does.
char32_t entityValue(QStringView name) {
    static const QHash<QString, char32_t> table = [] {
        QHash<QString, char32_t> t;
        // The place in the array gives the code point: index 0 is "nbsp" at U+00A0, index 9 "copy"
        // at U+00A9, index 95 "yuml" at U+00FF. A name added or dropped in the middle would shift
        // all that follow.
        for (size_t i = 0; i < kLatin1Entities.size(); ++i)
            t.insert(QString::fromLatin1(kLatin1Entities[i]), char32_t(0xA0 + i));
        for (const auto& [entity, value] : kSpecialEntities) t.insert(QString::fromLatin1(entity), value);
        return t;
    }();
    // No entry has the value 0, so 0 can mean "unknown name" to the callers.
    return table.value(name.toString(), 0);
}

bool isXmlEntity(QStringView name) {
    return name == u"amp" || name == u"lt" || name == u"gt" || name == u"quot" || name == u"apos";
}

// Elements that start and end a line of their own, as a browser lays them out.
bool isBlockElement(std::string_view name) {
    // Lower case only and compared exactly, so callers pass a name already lowered. "br" is not
    // here because it has no content to lay out; partsWords adds it.
    static constexpr std::string_view blocks[] = {
        "address",  "article",    "aside",  "blockquote", "caption", "center", "dd", "div", "dl",  "dt",
        "fieldset", "figcaption", "figure", "footer",     "form",    "h1",     "h2", "h3",  "h4",  "h5",
        "h6",       "header",     "hr",     "li",         "main",    "nav",    "ol", "p",   "pre", "section",
        "table",    "tbody",      "td",     "tfoot",      "th",      "thead",  "tr", "ul"};
    return std::find(std::begin(blocks), std::end(blocks), name) != std::end(blocks);
}

bool partsWords(std::string_view name) { return name == "br" || isBlockElement(name); }

// Elements whose content is not shown.
bool isHiddenElement(std::string_view name) {
    return name == "head" || name == "style" || name == "script" || name == "title";
}

std::string lowerName(pugi::xml_node element) {
    std::string name(localNameOf(element));
    // Folds ASCII letters only, which is enough to match the lists above; the other bytes of a
    // UTF-8 name pass unchanged.
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return name;
}

void appendCharacter(QString& text, char32_t c, qsizetype& leftOut) {
    if (!isMapFileCharacter(c)) {
        // Added to the caller's count, never reset, so that one counter can run over several
        // texts.
        ++leftOut;
        return;
    }
    // QString holds UTF-16, so a character above U+FFFF takes two units: U+1F600 becomes D83D
    // DE00.
    if (QChar::requiresSurrogates(c)) {
        text += QChar(QChar::highSurrogate(c));
        text += QChar(QChar::lowSurrogate(c));
    } else {
        text += QChar(char16_t(c));
    }
}

// Named and numeric references decoded; an unknown name stays as written.
QString decodedEntities(const QString& text, qsizetype& leftOut) {
    // The digit limits keep the numbers far inside 32 bits: at most 9999999 in decimal and FFFFFF
    // in hex. A longer reference does not match and stays as text.
    static const QRegularExpression reference(
        QStringLiteral("&(?:([A-Za-z][A-Za-z0-9]*)|#([0-9]{1,7})|#[xX]([0-9A-Fa-f]{1,6}));"));
    QString out;
    qsizetype from = 0;
    for (QRegularExpressionMatchIterator it = reference.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        out += QStringView(text).sliced(from, match.capturedStart() - from);
        from = match.capturedEnd();
        // Exactly one of the three groups takes part in a match: "&eacute;" fills the first,
        // "&#233;" the second, "&#xE9;" the third, and all give U+00E9. Decoded text is not
        // scanned again, so "&amp;lt;" ends as "&lt;".
        if (match.hasCaptured(1)) {
            if (const char32_t value = entityValue(match.capturedView(1)))
                appendCharacter(out, value, leftOut);
            else
                out += match.capturedView();
        } else {
            appendCharacter(out,
                            match.hasCaptured(2) ? char32_t(match.capturedView(2).toUInt())
                                                 : char32_t(match.capturedView(3).toUInt(nullptr, 16)),
                            leftOut);
        }
    }
    out += QStringView(text).sliced(from);
    return out;
}

bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The text of markup that is not XML, by the same rules, in one pass: a tag is "<", an optional
// "/", a letter and no "<" before its ">"; a hidden element without its end tag hides the rest.
QString textOfTagSoup(QStringView html) {
    QString out;
    out.reserve(html.size());
    const qsizetype n = html.size();
    qsizetype i = 0;
    while (i < n) {
        const qsizetype open = html.indexOf(u'<', i);
        out += html.sliced(i, (open < 0 ? n : open) - i);
        if (open < 0) break;
        const bool closing = open + 1 < n && html[open + 1] == u'/';
        const qsizetype nameStart = open + (closing ? 2 : 1);
        qsizetype nameEnd = nameStart;
        while (nameEnd < n && (isAsciiLetter(html[nameEnd]) || html[nameEnd].isDigit())) ++nameEnd;
        // Stopping at the next "<" as well as at ">" keeps the scan linear: a tag left open costs
        // only the stretch up to the next "<", not the rest of the markup.
        qsizetype close = nameEnd;
        while (close < n && html[close] != u'>' && html[close] != u'<') ++close;
        // Not a tag, so the "<" is text and the scan goes on right behind it. "a < b" stays whole,
        // and in "<b <i>" the first "<" is kept while "<i>" is still taken as a tag.
        if (nameEnd == nameStart || !isAsciiLetter(html[nameStart]) || close >= n || html[close] != u'>') {
            out += u'<';
            i = open + 1;
            continue;
        }
        const std::string name = html.sliced(nameStart, nameEnd - nameStart).toString().toLower().toStdString();
        i = close + 1;
        if (!closing && isHiddenElement(name)) {
            // Skips to behind the end tag, content and all, and adds no blank:
            // "a<style>p{}</style>b" gives "ab". An end tag that lacks its ">" hides the rest too.
            const qsizetype end =
                html.indexOf(QString(QStringLiteral("</") + QString::fromStdString(name)), i, Qt::CaseInsensitive);
            if (end < 0) break;
            const qsizetype endClose = html.indexOf(u'>', end);
            i = endClose < 0 ? n : endClose + 1;
        } else if (partsWords(name)) {
            // Start and end tags both count, so "a<p>b</p>c" becomes "a b c".
            out += u' ';
        }
    }
    return out;
}

}  // namespace

QString htmlTextContent(pugi::xml_node scope) {
    std::string text;
    // Iterative, like every walk here, so that nesting never costs stack.
    pugi::xml_node node = scope.first_child();
    // Goes down to the first child where it may, otherwise on to the next sibling, climbing as far
    // as needed to find one. The scope's own name is never tested, and a scope without children
    // gives an empty text.
    while (node) {
        bool descend = false;
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            text += node.value();
        } else if (node.type() == pugi::node_element) {
            const std::string name = lowerName(node);
            if (!isHiddenElement(name)) {
                // A block starts on a line of its own and ends its line; so does a line break, which
                // a browser takes again at its end tag and whose text it keeps.
                if (partsWords(name)) text += ' ';
                // An element without children is not entered, so the climb below adds no second
                // blank for it; the one above is enough.
                descend = bool(node.first_child());
            }
        }
        if (descend) {
            node = node.first_child();
            continue;
        }
        // Each parent climbed to is an element that ends here, so a block adds its closing blank.
        // In "<div><p>a</p></div>b" the climb from "a" passes p and div, which parts "a" from "b".
        while (node != scope && !node.next_sibling()) {
            node = node.parent();
            if (node != scope && partsWords(lowerName(node))) text += ' ';
        }
        // Back at the scope, its content is done; going on would walk into the scope's own
        // siblings.
        if (node == scope) break;
        node = node.next_sibling();
    }
    return qStringOf(text);
}

QString withHtmlEntitiesAsReferences(const QString& html) {
    if (!html.contains(u'&')) return html;
    static const QRegularExpression named(QStringLiteral("&([A-Za-z][A-Za-z0-9]*);"));
    QString out;
    qsizetype from = 0;
    for (QRegularExpressionMatchIterator it = named.globalMatch(html); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        // "&nbsp;" becomes "&#160;", which an XML parser takes without a DTD.
        const char32_t value = isXmlEntity(match.capturedView(1)) ? 0 : entityValue(match.capturedView(1));
        // `from` stays where it is, so the untouched reference is copied along with the next
        // slice.
        if (!value) continue;
        out += QStringView(html).sliced(from, match.capturedStart() - from);
        out += QStringLiteral("&#%1;").arg(quint32(value));
        from = match.capturedEnd();
    }
    out += QStringView(html).sliced(from);
    return out;
}

QString textOfHtml(const QString& html, qsizetype& leftOut) {
    // HTML's own line breaks and entities, so that the markup parses as XML where it can.
    static const QRegularExpression lineBreaks(QStringLiteral("<br\\s*/?>"), QRegularExpression::CaseInsensitiveOption);
    // Works on a copy, since replace() changes the string in place and the fallback below needs
    // the markup as given.
    const QString xml = withHtmlEntitiesAsReferences(QString(html).replace(lineBreaks, QStringLiteral("<br/>")));
    if (const std::optional<XmlDocument> parsed = tryParseXml(xml)) {
        leftOut += parsed->leftOutCharacters();
        // Starting from the root's parent puts the root element itself under the rules: a root
        // that is a hidden element gives no text.
        return htmlTextContent(parsed->root().parent()).simplified();
    }
    // Tags go first and entities after, so that "&lt;b&gt;" ends as the text "<b>" and is not
    // removed as a tag.
    return decodedEntities(textOfTagSoup(html), leftOut).simplified();
}

}  // namespace tarnwell
