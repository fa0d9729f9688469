/*
 * Turns a node's tags and attributes into text for editing and reads the edited text back into
 * lists. Reading back works in two stages: at each place in the text, the old values that plain
 * splitting would break or alter are tried first, and what none of them matches is read piece by
 * piece or line by line. An old value that matches is taken out of the candidates, so it answers
 * for one place in the text only.
 */
#include "app/editor/manual_node_edits.h"

#include <algorithm>

namespace tarnwell {

namespace {

bool isTagSeparator(QChar c) { return c == u',' || c == u'\n'; }

// A tag with n separators is spread over n + 1 pieces of the split text, so this count tells how
// many pieces have to be joined again to compare with it.
qsizetype separatorCount(const QString& text) { return std::count_if(text.cbegin(), text.cend(), isTagSeparator); }

// The blank test trims, but the tag is stored as given, so an old tag keeps its own outer spaces.
// The repeat test is exact and tells upper from lower case.
void addOnce(QStringList& tags, const QString& tag) {
    if (!tag.trimmed().isEmpty() && !tags.contains(tag)) tags.append(tag);
}

}  // namespace

QString tagsToText(const QStringList& tags) { return tags.join(QStringLiteral(", ")); }

QStringList parseTagsText(const QString& text, const QStringList& oldTags) {
    // n separators give n + 1 pieces; separators[i] stood between pieces i and i + 1.
    QStringList pieces;
    QList<QChar> separators;
    QString current;
    for (const QChar c : text) {
        if (isTagSeparator(c)) {
            pieces.append(std::exchange(current, QString()));
            separators.append(c);
        } else {
            current.append(c);
        }
    }
    pieces.append(current);

    // Only old tags with a separator inside need matching; splitting leaves the others whole.
    QStringList candidates;
    for (const QString& tag : oldTags)
        if (separatorCount(tag) > 0) candidates.append(tag);
    // The tag with the most separators is tried first. With old tags "a,b" and "a,b,c", the text
    // "a,b,c" then gives back the longer one instead of "a,b" and a stray "c".
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const QString& a, const QString& b) { return separatorCount(a) > separatorCount(b); });

    QStringList result;
    qsizetype d = 0;
    while (d < pieces.size()) {
        bool matched = false;
        for (qsizetype c = 0; c < candidates.size(); ++c) {
            const qsizetype k = separatorCount(candidates[c]);
            // The tag needs pieces d to d + k. With 3 pieces and d = 1, a tag with one separator
            // still fits and a tag with two does not.
            if (d + k >= pieces.size()) continue;
            QString joined = pieces[d];
            // Joined with the separators that really stood there, so a comma changed into a line
            // break no longer matches the old tag.
            for (qsizetype i = d + 1; i <= d + k; ++i) joined += separators[i - 1] + pieces[i];
            // Trimmed on both sides, because tagsToText puts a space after each comma it adds and
            // the next piece starts with that space.
            if (joined.trimmed() != candidates[c].trimmed()) continue;
            addOnce(result, candidates.takeAt(c));
            d += k + 1;
            matched = true;
            break;
        }
        if (matched) continue;
        addOnce(result, pieces[d].trimmed());
        ++d;
    }
    return result;
}

QString attributesToText(const QList<NodeAttribute>& attributes) {
    QStringList lines;
    for (const NodeAttribute& attribute : attributes)
        lines.append(attribute.value.trimmed().isEmpty() ? attribute.key
                                                         : attribute.key + QStringLiteral(": ") + attribute.value);
    return lines.join(u'\n');
}

// "a: b: c" gives key "a" and value "b: c", and ": x" gives nothing.
std::optional<NodeAttribute> parseAttributeLine(const QString& line) {
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    const qsizetype colon = trimmed.indexOf(u':');
    if (colon < 0) return NodeAttribute{trimmed, QString()};
    const QString key = trimmed.left(colon).trimmed();
    if (key.isEmpty()) return std::nullopt;
    return NodeAttribute{key, trimmed.mid(colon + 1).trimmed()};
}

QList<NodeAttribute> parseAttributesText(const QString& text, const QList<NodeAttribute>& oldAttributes) {
    const QStringList lines = text.split(u'\n');
    struct Block {
        NodeAttribute attribute;
        QStringList lines;
    };
    // Each old attribute with the lines attributesToText shows for it, so the comparison is with
    // exactly what the user was given.
    QList<Block> blocks;
    for (const NodeAttribute& attribute : oldAttributes)
        blocks.append({attribute, attributesToText({attribute}).split(u'\n')});
    // Attributes with more lines come first, so a one-line attribute that equals the first line of
    // a longer one does not take that line away from it.
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const Block& a, const Block& b) { return a.lines.size() > b.lines.size(); });

    QList<NodeAttribute> result;
    qsizetype i = 0;
    while (i < lines.size()) {
        const auto found = std::find_if(blocks.cbegin(), blocks.cend(), [&](const Block& block) {
            const qsizetype m = block.lines.size();
            return i + m <= lines.size() && std::equal(block.lines.cbegin(), block.lines.cend(), lines.cbegin() + i);
        });
        if (found != blocks.cend()) {
            result.append(found->attribute);
            i += found->lines.size();
            // Erased last, since found points into blocks and is not valid afterwards. A second
            // copy of the same lines needs a second old attribute to match.
            blocks.erase(found);
            continue;
        }
        if (const auto parsed = parseAttributeLine(lines[i])) result.append(*parsed);
        ++i;
    }
    return result;
}

}  // namespace tarnwell
