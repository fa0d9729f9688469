/*
 * Finds the proposed map edits in a model's free-form reply, even when its JSON is damaged or
 * wrapped in prose. parseMapEdits() runs the reading it is asked for: most first mend the text
 * with edit_repairs, then look for whole blocks, and failing that read the list element by
 * element. The standard reading also tries a response wrapper before and lenient spellings after.
 * Entries go through MapEdit's own reading and isValid(), so incomplete ones are dropped. Helpers
 * return none for "nothing found", which lets the next attempt in the chain run.
 */
#include "app/edits/map_edit_reading.h"

#include "app/core/errors.h"
#include "app/core/json.h"
#include "app/llm/agent/json_repairs.h"
#include "app/llm/reasoning_text.h"
#include "app/logging/logger.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace tarnwell {

namespace {

using EditList = QList<MapEdit>;
using MaybeEdits = std::optional<EditList>;

// The quotes belong to the key, so the bare word in a sentence is not mistaken for it.
const QString kKey = QStringLiteral("\"mapEdits\"");
// An alternation placed into several repair patterns below; a field not named here is not mended
// by them.
const QString kFieldKeys = QStringLiteral("action|nodeId|parentId|tempId|text|url");

// Reply JSON is copied and read recursively; deeper nesting than any edit list needs is refused.
constexpr int kMaxJsonDepth = 64;

// Callers catch FormatException for text that does not decode and treat it as one failed attempt.
OrderedJson decode(const QString& text) { return parseJson(toUtf8(text), kMaxJsonDepth); }

// Calls `visit` with each index from `start` on whose character lies outside JSON strings (a
// double quote starts or ends one; inside, a backslash makes the next character ordinary), until
// `visit` returns false.
template <class Visit>
void walkOutsideStrings(const QString& text, qsizetype start, Visit visit) {
    // The scan carries its state from character to character, so each one must pass through
    // inString() in order. It starts fresh at `start`, which therefore has to lie outside a
    // string.
    JsonStringScan strings;
    for (qsizetype i = start; i < text.size(); ++i) {
        const QChar c = text[i];
        if (!strings.inString(c.unicode()) && !visit(i, c)) return;
    }
}

// From `start`, the index just past the `close` that balances the `open` at `start`, counting only
// outside strings; -1 when it never closes.
qsizetype balancedEnd(const QString& text, qsizetype start, QChar open, QChar close) {
    int depth = 0;
    qsizetype end = -1;
    walkOutsideStrings(text, start, [&](qsizetype i, QChar c) {
        if (c == open) ++depth;
        // The depth goes down only on `close`, as the second test is skipped for other characters.
        // For "{a{b}}" from 0 it runs 1, 2, 1, 0 and the result is 6.
        if (c != close || --depth != 0) return true;
        end = i + 1;
        return false;
    });
    return end;
}

// Tries the first `open` in the text and no later one, so a stray bracket in prose ahead of the
// JSON decides the result.
std::optional<QString> firstBalanced(const QString& text, QChar open, QChar close) {
    const qsizetype start = text.indexOf(open);
    if (start < 0) return std::nullopt;
    const qsizetype end = balancedEnd(text, start, open, close);
    if (end < 0) return std::nullopt;
    return text.mid(start, end - start);
}

// An empty list becomes none, so that the callers' "if found, return" chains go on to the next
// attempt.
MaybeEdits nonEmpty(EditList edits) {
    if (edits.isEmpty()) return std::nullopt;
    return edits;
}

// The error is a parameter because one caller reports a wrong type without an exception in flight.
void logUndecodable(const QString& block, std::exception_ptr error) {
    logDebug(QStringLiteral("[edits] block did not decode"),
             {CharCountLogField(QStringLiteral("block"), block), ErrorLogField(QStringLiteral("err"), error)});
}

// The valid entries of a list, each read strictly; an entry that fails is dropped, with a log line
// when `logFailures`.
EditList readStrictList(const OrderedJson& list, bool logFailures) {
    EditList edits;
    for (const OrderedJson& element : list) {
        // Entries that are not objects are passed over without a log line, as are those that parse
        // but lack a needed field.
        if (!element.is_object()) continue;
        try {
            MapEdit edit = MapEdit::fromJson(element);
            if (edit.isValid()) edits.append(std::move(edit));
        } catch (const FormatException&) {
            if (logFailures)
                logDebug(QStringLiteral("[edits] skipped an edit that did not parse"),
                         {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
    return edits;
}

// Reads {"response":{"mapEdits":[...]}}. Unlike the other readings it can return an empty list,
// which counts as found: standardReading() then stops here and reports no edits instead of
// searching further.
MaybeEdits readResponseWrapper(const QString& text) {
    const auto object = firstBalanced(text, u'{', u'}');
    if (!object) return std::nullopt;
    OrderedJson value;
    try {
        value = decode(*object);
    } catch (const FormatException&) {
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    const auto response = value.find("response");
    if (response == value.end() || !response->is_object()) return std::nullopt;
    const auto list = response->find("mapEdits");
    if (list == response->end() || !list->is_array()) return std::nullopt;
    // Like every other reading, it keeps only entries with what their action needs.
    return readStrictList(*list, false);
}

MaybeEdits readEditBlock(QString text) {
    text = text.trimmed();
    // Cuts off prose after the JSON, as in {"mapEdits":[]} followed by a closing remark. Text in
    // front is not cut, so it makes the decoding fail.
    const qsizetype lastClose = std::max(text.lastIndexOf(u'}'), text.lastIndexOf(u']'));
    if (lastClose >= 0) text.truncate(lastClose + 1);
    OrderedJson value;
    try {
        value = decode(text);
        // Thrown into the handler below so that a wrong top-level type is logged like text that
        // does not decode.
        if (!value.is_object()) throw FormatException(QStringLiteral("The block is not a JSON object"));
    } catch (const FormatException&) {
        logUndecodable(text, std::current_exception());
        return std::nullopt;
    }
    const auto list = value.find("mapEdits");
    if (list == value.end() || list->is_null()) {
        logDebug(QStringLiteral("[edits] block has no mapEdits key"));
        return std::nullopt;
    }
    if (!list->is_array()) {
        logUndecodable(text, std::make_exception_ptr(FormatException(QStringLiteral("mapEdits is not a list"))));
        return std::nullopt;
    }
    EditList edits = readStrictList(*list, true);
    // Counts every entry, including those that are not objects: 3 kept out of 5 logs 2 dropped of
    // 5.
    const qsizetype total = qsizetype(list->size());
    if (edits.size() < total)
        logWarn(QStringLiteral("[edits] some proposed edits were not valid"),
                {IntLogField(QStringLiteral("dropped"), total - edits.size()), IntLogField(QStringLiteral("of"), total)});
    return nonEmpty(std::move(edits));
}

// Edits from several fenced blocks are joined in reply order, and a block that fails does not stop
// the later ones.
MaybeEdits readFencedBlocks(const QString& text) {
    static const QString open = QStringLiteral("```json");
    static const QString fence = QStringLiteral("```");
    EditList edits;
    qsizetype from = 0;
    while (true) {
        const qsizetype start = text.indexOf(open, from);
        if (start < 0) break;
        const qsizetype contentStart = start + open.size();
        // The first fence after the opening ends the block, even one inside a JSON string. A block
        // left open, as in a reply cut short, ends the search and is left to the later attempts.
        const qsizetype end = text.indexOf(fence, contentStart);
        if (end < 0) break;
        if (auto block = readEditBlock(text.mid(contentStart, end - contentStart).trimmed())) edits += *block;
        // Goes on after the closing fence, so the same fence is not examined again.
        from = end + fence.size();
    }
    return nonEmpty(std::move(edits));
}

// Braces are counted inside strings too here: this fallback serves text that is not JSON yet.
MaybeEdits readKeyedBlocks(const QString& text) {
    qsizetype from = 0;
    while (true) {
        const qsizetype at = text.indexOf(kKey, from);
        if (at < 0) return std::nullopt;
        // Moving past this key before anything can fail guarantees that the loop ends.
        from = at + kKey.size();
        // The nearest brace before the key is taken as the start of its object, which skips prose
        // and outer wrappers.
        const qsizetype start = text.lastIndexOf(u'{', at);
        if (start < 0) return std::nullopt;
        int depth = 0;
        for (qsizetype i = start; i < text.size(); ++i) {
            if (text[i] == u'{') {
                ++depth;
            } else if (text[i] == u'}' && --depth == 0) {
                // The first block with usable edits wins; otherwise the search goes on from the
                // next key.
                if (auto block = readEditBlock(text.mid(start, i + 1 - start))) return block;
                break;
            }
        }
    }
}

MaybeEdits readEditBlocks(const QString& reply) {
    // Reasoning is removed first, so a draft list in it is not taken for the answer by these block
    // readings.
    const QString text = stripReasoning(reply).trimmed();
    if (auto fenced = readFencedBlocks(text)) return fenced;
    if (auto keyed = readKeyedBlocks(text)) return keyed;
    // The last try also covers a brace inside a string value, such as "a } b", which ends the
    // keyed count too early although the whole text decodes.
    return readEditBlock(text);
}

std::optional<MapEdit> readEditElement(const QString& element) {
    try {
        const OrderedJson value = decode(element);
        if (!value.is_object()) throw FormatException(QStringLiteral("The element is not a JSON object"));
        MapEdit edit = MapEdit::fromJson(value);
        if (edit.isValid()) return edit;
        logWarn(QStringLiteral("[edits] a repaired element was still invalid"),
                {IntLogField(QStringLiteral("keys"), qint64(value.size()))});
    } catch (const FormatException&) {
        logDebug(QStringLiteral("[edits] dropped an unrepairable element"),
                 {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
    return std::nullopt;
}

// Each element is read alone, so one broken element spares the rest, and a list cut off by the
// reply's end still yields its complete elements.
MaybeEdits scanEditElements(const QString& text) {
    const qsizetype keyAt = text.indexOf(kKey);
    // Without the key the first bracket in the text is taken as the list's start.
    const qsizetype open = text.indexOf(u'[', keyAt < 0 ? 0 : keyAt);
    if (open < 0) return std::nullopt;
    EditList edits;
    int depth = 0;
    qsizetype elementStart = -1;
    walkOutsideStrings(text, open + 1, [&](qsizetype i, QChar c) {
        if (c == u'{') {
            // The start is noted only when the depth leaves 0, so objects nested in an element
            // stay part of it.
            if (depth++ == 0) elementStart = i;
        } else if (c == u'}' && depth > 0) {
            if (--depth == 0)
                if (auto edit = readEditElement(text.mid(elementStart, i + 1 - elementStart))) edits.append(*edit);
        } else if (c == u']' && depth == 0) {
            return false;
        }
        return true;
    });
    return nonEmpty(std::move(edits));
}

// FormatException when an element holds a non-string where text is expected; the caller gives up.
MaybeEdits readLenientList(const OrderedJson& list) {
    EditList edits;
    for (const OrderedJson& element : list) {
        if (!element.is_object()) continue;
        auto edit = MapEdit::fromLenientJson(element);
        if (edit && edit->isValid()) edits.append(std::move(*edit));
    }
    return nonEmpty(std::move(edits));
}

// Expects the key at the top level of the first object in the text.
MaybeEdits readLenientObject(const QString& text) {
    const auto object = firstBalanced(text, u'{', u'}');
    if (!object) return std::nullopt;
    try {
        const OrderedJson value = decode(*object);
        if (!value.is_object()) return std::nullopt;
        const auto list = value.find("mapEdits");
        if (list == value.end() || !list->is_array()) return std::nullopt;
        return readLenientList(*list);
    } catch (const FormatException&) {
        return std::nullopt;
    }
}

// For a reply that gives the list itself, without an object around it.
MaybeEdits readLenientArray(const QString& text) {
    const auto array = firstBalanced(text, u'[', u']');
    if (!array) return std::nullopt;
    try {
        const OrderedJson value = decode(*array);
        if (!value.is_array()) return std::nullopt;
        return readLenientList(value);
    } catch (const FormatException&) {
        return std::nullopt;
    }
}

// Whole blocks come first; single elements are scanned only when no block gave a valid edit.
MaybeEdits readBlocksOrElements(const QString& text) {
    if (auto blocks = readEditBlocks(text)) return blocks;
    return scanEditElements(text);
}

MaybeEdits standardReading(const QString& reply) {
    // The key's case is mended because the later searches look for its exact spelling.
    const QString text = edit_repairs::unquotedIds(edit_repairs::equalsForColon(edit_repairs::keyCase(reply)));
    // The wrapper must come before the block search, which would find the inner object by its key
    // and could not report an empty list as an answer.
    if (auto wrapped = readResponseWrapper(text)) return wrapped;
    if (auto edits = readBlocksOrElements(text)) return edits;
    // The lenient spellings come last, so they are used only when no strict entry could be read.
    if (auto lenient = readLenientObject(text)) return lenient;
    return readLenientArray(text);
}

MaybeEdits quoteRepairingReading(const QString& reply) {
    // Quoting bare keys can help or do harm, so the text is read both ways and the larger result
    // kept. With 2 edits against 3 the requoted reading wins; with 2 against 2 the less altered
    // one does.
    const MaybeEdits plain = readBlocksOrElements(edit_repairs::strayQuoteBetweenObjects(reply));
    const MaybeEdits requoted =
        readBlocksOrElements(edit_repairs::strayQuoteBetweenObjects(edit_repairs::bareKeys(reply)));
    if (!plain || (requoted && requoted->size() > plain->size())) return requoted;
    return plain;
}

MaybeEdits numberingReading(const QString& reply) {
    // The repairs run from the inside out: comments go first, then split strings are joined, and
    // the key pattern sees the joined text.
    const QString text = edit_repairs::keyMissingClosingQuote(joinSplitStringLines(stripJsonComments(reply)));
    auto edits = readBlocksOrElements(text);
    if (!edits) return std::nullopt;
    return numberAddChildEntries(*edits);
}

MaybeEdits mergingReading(const QString& reply) {
    // Merging comes before decoding because a separate id object has no action and would be
    // dropped as an invalid entry.
    const QString text = edit_repairs::actionNumbering(
        joinSplitStringLines(edit_repairs::mergeSplitIdObjects(stripJsonComments(reply))));
    auto edits = readBlocksOrElements(text);
    if (!edits) return std::nullopt;
    // Merging can leave a new child with its id under nodeId; it is moved to tempId here.
    for (MapEdit& edit : *edits) edit = nodeIdAsTempId(edit);
    return edits;
}

// QString::replace() changes its object, so the work is done on a copy.
QString replaced(const QString& text, const QRegularExpression& pattern, const QString& replacement) {
    QString result = text;
    return result.replace(pattern, replacement);
}

}  // namespace

namespace edit_repairs {

// Turns "mapedits" or "MapEdits" in quotes into the exact key.
QString keyCase(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("\"mapedits\""), QRegularExpression::CaseInsensitiveOption);
    return replaced(text, pattern, kKey);
}

// Turns "nodeId="a1" into "nodeId":"a1".
QString equalsForColon(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("\"(%1)=\"").arg(kFieldKeys));
    return replaced(text, pattern, QStringLiteral("\"\\1\":\""));
}

// Turns "nodeId": 12a, into "nodeId": "12a", and quotes plain numbers too, which the strict
// reading would refuse as ids. The words null, true and false stay as they are, but a longer id
// that starts with one, such as null1, is quoted. A comma or closing bracket must follow the
// value.
QString unquotedIds(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(
        R"re(("(?:parentId|nodeId|tempId|sourceId|targetId)"\s*:\s*)(?!(?:null|true|false)(?![0-9A-Za-z_-]))([0-9A-Za-z][0-9A-Za-z_-]*)(\s*[,}\]]))re"));
    return replaced(text, pattern, QStringLiteral("\\1\"\\2\"\\3"));
}

// Turns }, "{ into },{ by dropping the quote; the lookahead leaves the next brace in place.
QString strayQuoteBetweenObjects(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(R"re(\},\s*"(\s*)(?=\{))re"));
    return replaced(text, pattern, QStringLiteral("},\\1"));
}

// First {nodeId": becomes {"nodeId": and then {nodeId: "a1" becomes {"nodeId": "a1". The second
// pattern wants a quoted value, and keys mended by the first no longer match it because a quote
// now stands before the name.
QString bareKeys(const QString& text) {
    static const QRegularExpression halfQuoted(QStringLiteral(R"re(([{,]\s*)(%1)"(\s*:))re").arg(kFieldKeys));
    static const QRegularExpression bare(QStringLiteral(R"re(([{,]\s*)(%1)(\s*:\s*"))re").arg(kFieldKeys));
    return replaced(replaced(text, halfQuoted, QStringLiteral("\\1\"\\2\"\\3")), bare,
                    QStringLiteral("\\1\"\\2\"\\3"));
}

// Turns "nodeId: "a1" into "nodeId":"a1".
QString keyMissingClosingQuote(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(R"re("(%1):\s*")re").arg(kFieldKeys));
    return replaced(text, pattern, QStringLiteral("\"\\1\":\""));
}

// Joins an id that was written as an object of its own to the edit before it:
// {"action":"addChild","text":"X"},{"tempId":"t1"} becomes
// {"action":"addChild","text":"X","tempId":"t1"}. The first object must be free of nested braces.
QString mergeSplitIdObjects(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral(R"re((\{[^{}]*\})\s*,\s*\{\s*("(nodeId|tempId)"\s*:\s*"[^"]*")\s*\})re"));
    QString result;
    qsizetype copied = 0;
    for (auto matches = pattern.globalMatch(text); matches.hasNext();) {
        const QRegularExpressionMatch match = matches.next();
        const QString first = match.captured(1);
        result += QStringView(text).mid(copied, match.capturedStart() - copied);
        // Merged only if the first object is an edit and does not have that key yet; otherwise the
        // match is copied unchanged, so no key is doubled.
        if (first.contains(QStringLiteral("\"action\"")) &&
            !first.contains(u'"' + match.captured(3) + u'"'))
            result += first.chopped(1) + u',' + match.captured(2) + u'}';
        else
            result += match.captured();
        copied = match.capturedEnd();
    }
    // The text after the last match, or all of it when there was none.
    result += QStringView(text).mid(copied);
    return result;
}

// Turns "action": "1. addChild" into "action": "addChild". A value without any letter does not
// match and stays.
QString actionNumbering(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(R"re(("action"\s*:\s*")[^a-zA-Z"]*([a-zA-Z][^"]*"))re"));
    return replaced(text, pattern, QStringLiteral("\\1\\2"));
}

}  // namespace edit_repairs

// Gives new children without a tempId the name t1, t2 and so on by their place among the addChild
// entries. The ids already given are collected first, so a generated name cannot collide with one
// that comes later in the list.
QList<MapEdit> numberAddChildEntries(const QList<MapEdit>& edits) {
    QSet<QString> taken;
    for (const MapEdit& edit : edits)
        if (edit.tempId && !edit.tempId->isEmpty()) taken.insert(*edit.tempId);
    QList<MapEdit> numbered;
    int count = 0;
    for (const MapEdit& edit : edits) {
        if (edit.action != MapEditAction::addChild) {
            numbered.append(edit);
            continue;
        }
        // Counted before the checks, so an entry that keeps its own id still uses up a number:
        // none, "x", none becomes t1, x, t3.
        ++count;
        const QString name = QStringLiteral("t%1").arg(count);
        if ((edit.tempId && !edit.tempId->isEmpty()) || taken.contains(name)) {
            numbered.append(edit);
            continue;
        }
        // The new edit carries the action, parent, text and name; other fields are not taken over.
        numbered.append(MapEdit{.action = MapEditAction::addChild, .parentId = edit.parentId, .text = edit.text,
                                .tempId = name});
    }
    return numbered;
}

// Applies to a new child that has a nodeId and no tempId, and returns other edits unchanged. The
// id moves rather than being copied, so the result has no nodeId.
MapEdit nodeIdAsTempId(const MapEdit& edit) {
    if (edit.action != MapEditAction::addChild || (edit.tempId && !edit.tempId->isEmpty()) || !edit.nodeId ||
        edit.nodeId->isEmpty())
        return edit;
    return MapEdit{.action = MapEditAction::addChild, .parentId = edit.parentId, .text = edit.text,
                   .tempId = edit.nodeId};
}

std::optional<QList<MapEdit>> parseMapEdits(MapEditReading reading, const QString& reply) {
    try {
        switch (reading) {
            case MapEditReading::standard: return standardReading(reply);
            case MapEditReading::quoteRepairing: return quoteRepairingReading(reply);
            case MapEditReading::numbering: return numberingReading(reply);
            case MapEditReading::merging: return mergingReading(reply);
            // Reads the reply as it stands, without any repair.
            case MapEditReading::plain: return readBlocksOrElements(reply);
        }
    } catch (...) {
        logWarn(QStringLiteral("[edits] reply could not be read"),
                {CharCountLogField(QStringLiteral("reply"), reply), ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
    return std::nullopt;
}

}  // namespace tarnwell
