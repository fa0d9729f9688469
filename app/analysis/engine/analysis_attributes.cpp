/*
 * Reduces a node's title, detail and note to short content hashes and later compares stored hashes
 * with fresh ones to tell whether the content is still what was hashed. nodeContentHash normalises
 * and hashes each field, format writes the parts as one text and parse reads it back. userChanged
 * and fieldOwner compare, which works only while both sides are normalised alike: a change to
 * htmlToText or to the hashing makes untouched nodes look edited. The remaining functions build
 * parent and evidence texts and pick a role.
 */
#include "app/analysis/engine/analysis_attributes.h"

#include "app/core/crypto.h"
#include "app/core/json.h"

#include <QRegularExpression>
#include <QStringTokenizer>

#include <algorithm>

namespace tarnwell {

namespace {

// Upper-case digits are refused: the later comparison is by exact text, and hash8 writes lower
// case.
bool isHashPart(QStringView value) {
    return value.size() == 8 && std::all_of(value.cbegin(), value.cend(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

QString hash8(QByteArrayView bytes) { return QString::fromLatin1(crypto::sha1(bytes).toHex().left(8)); }

}  // namespace

QString analysisHash8(const QString& text) {
    // Most nodes have no note and many no detail: the hash of nothing is taken once.
    static const QString ofNothing = hash8(QByteArrayView());
    return text.isEmpty() ? ofNothing : hash8(text.toUtf8());
}

QString htmlToText(const std::optional<QString>& html) {
    if (!html || html->isEmpty()) return {};
    // The word boundary keeps longer names out: pre does not match as p, nor link as li, so both
    // count as formatting.
    static const QRegularExpression blockTag(QStringLiteral("<\\s*/?\\s*(p|br|div|li|ul|ol)\\b[^>]*>"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression anyTag(QStringLiteral("<[^>]+>"));
    QString withoutBlocks = *html;
    withoutBlocks.replace(blockTag, QStringLiteral(" "));
    // A tag that survives the removal of block tags is formatting: a bold word inside a paragraph
    // sets this, a plain paragraph does not.
    const bool formatted = anyTag.match(withoutBlocks).hasMatch();

    QString text = *html;
    // Tags go before entities are decoded; the other way round, escaped angle brackets in the text
    // would turn into a tag and be deleted.
    text.replace(anyTag, QStringLiteral(" "));
    // Ampersand last, so an escaped entity stays the entity's text.
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "))
        .replace(QStringLiteral("&lt;"), QStringLiteral("<"))
        .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
        .replace(QStringLiteral("&quot;"), QStringLiteral("\""))
        .replace(QStringLiteral("&#39;"), QStringLiteral("'"))
        .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    text = collapseWhitespace(text);
    if (formatted) text += QStringLiteral(" \u0001formatted");
    return text;
}

AnalysisHash AnalysisHash::parse(const std::optional<QString>& text) {
    AnalysisHash hash;
    if (!text || text->isEmpty()) return hash;
    // Views of the text: a revert parses one hash per node it may take.
    for (const QStringView piece : QStringTokenizer(*text, u';')) {
        const qsizetype colon = piece.indexOf(u':');
        // Skips a piece without a colon (-1) as well as one with an empty name (0).
        if (colon <= 0) continue;
        const QStringView value = piece.mid(colon + 1).trimmed();
        // "t:0a1b2c3d;d:XYZ" sets t and leaves d unset, which userChanged then counts as changed.
        if (!isHashPart(value)) continue;
        const QStringView partName = piece.left(colon).trimmed();
        if (partName == u"t")
            hash.t = value.toString();
        else if (partName == u"d")
            hash.d = value.toString();
        else if (partName == u"n")
            hash.n = value.toString();
        else if (partName == u"p")
            hash.p = value.toString();
    }
    return hash;
}

// The order is fixed, so equal hashes give equal texts; no parts give an empty text, which parse
// reads back as no parts.
QString AnalysisHash::format() const {
    QStringList parts;
    if (t) parts << QStringLiteral("t:") + *t;
    if (d) parts << QStringLiteral("d:") + *d;
    if (n) parts << QStringLiteral("n:") + *n;
    if (p) parts << QStringLiteral("p:") + *p;
    return parts.join(u';');
}

FieldOwner fieldOwner(const std::optional<QString>& storedPart, const QString& current) {
    if (!storedPart) return FieldOwner::unknown;
    return *storedPart == analysisHash8(current) ? FieldOwner::analysis : FieldOwner::user;
}

bool AnalysisHash::userChanged(const MapNode& node) const {
    const AnalysisHash current = nodeContentHash(node);
    // p is not compared, so a different parent alone does not count as a change.
    return !(t && t == current.t && d && d == current.d && n && n == current.n);
}

AnalysisHash nodeContentHash(const MapNode& node) {
    // A missing detail or note hashes like an empty one, so t, d and n are set even for a node
    // that has only a title.
    return AnalysisHash{analysisHash8(collapseWhitespace(node.text)), analysisHash8(htmlToText(node.detailHtml)),
                        analysisHash8(htmlToText(node.noteHtml)), std::nullopt};
}

QString parentReference(const std::optional<QString>& parentKey, const std::optional<QString>& parentId) {
    if (parentKey) return *parentKey;
    return QStringLiteral("node:") + parentId.value_or(QString());
}

QString evidenceLine(const QStringList& evidence) {
    return QStringLiteral("Evidence: ") + evidence.join(QStringLiteral(", "));
}

QString proposalDetailText(const NodeProposal& proposal) {
    QStringList parts;
    if (!proposal.detail.isEmpty()) parts << proposal.detail;
    if (!proposal.evidence.isEmpty()) parts << evidenceLine(proposal.evidence);
    return collapseWhitespace(parts.join(u' '));
}

QString encodeEvidenceList(const QStringList& entries) {
    QStringList kept;
    for (const QString& entry : entries) {
        const QString trimmed = entry.trimmed();
        // Trimming comes before the repeat test: " a", "a" and "" leave one entry, placed where it
        // first appeared.
        if (!trimmed.isEmpty() && !kept.contains(trimmed)) kept << trimmed;
    }
    OrderedJson list = OrderedJson::array();
    for (const QString& entry : kept) list.push_back(toUtf8(entry));
    return fromUtf8(compactJson(list));
}

std::optional<QString> roleForKind(const QString& kind) {
    // Case and outer blanks do not matter: " Module " gives "service".
    const QString level = kind.trimmed().toLower();
    if (level == u"module") return QStringLiteral("service");
    if (level == u"feature") return QStringLiteral("feature");
    if (level == u"aggregate") return QStringLiteral("data");
    if (level == u"entity") return QStringLiteral("entity");
    if (level == u"technology") return QStringLiteral("external");
    return std::nullopt;
}

}  // namespace tarnwell
