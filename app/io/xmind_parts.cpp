/*
 * Holds the shared steps of reading an XMind file into a map document: parsing of numbers,
 * timestamps, markers and id ranges, and the XmindRead methods that give out ids and collect
 * records. Node ids go first to a waiting list and move into the id table when enter() or lookup()
 * needs it, so both see every node taken so far. Nodes, edges and boundaries pile up in the read's
 * own lists, while the sheets list is public. finish() moves them all into the document and so
 * comes last.
 */
#include "app/io/xmind_parts.h"

#include "app/core/errors.h"
#include "app/core/uuid.h"
#include "app/io/import_helpers.h"

#include <QRegularExpression>

#include <limits>
#include <utility>
#include <stdexcept>

namespace tarnwell {

namespace {

// Built once, on first use. Keys are lower case because xmindMarkerIcon() lowers the id before it
// looks.
const QHash<QString, QString>& markerTable() {
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t{
            {QStringLiteral("flag-green"), QStringLiteral("checkmark")},
            {QStringLiteral("other-lightbulb"), QStringLiteral("idea")},
            {QStringLiteral("other-exclam"), QStringLiteral("important")},
            {QStringLiteral("other-coffee-cup"), QStringLiteral("coffee")},
            {QStringLiteral("other-smiley"), QStringLiteral("thumbs_up")},
            {QStringLiteral("other-sad"), QStringLiteral("thumbs_down")},
            {QStringLiteral("other-stop"), QStringLiteral("stop")},
            {QStringLiteral("other-bomb"), QStringLiteral("stop")},
            {QStringLiteral("task-start"), QStringLiteral("checkmark")},
            {QStringLiteral("task-done"), QStringLiteral("checkmark")},
            {QStringLiteral("task-todo"), QStringLiteral("checkmark")},
            {QStringLiteral("task-inf"), QStringLiteral("checkmark")},
            {QStringLiteral("task-quarter"), QStringLiteral("priority_4")},
            {QStringLiteral("task-half"), QStringLiteral("priority_5")},
            {QStringLiteral("task-3quar"), QStringLiteral("priority_7")},
        };
        // Green is left out here, since inserting it would replace the checkmark that flag-green
        // has above; the stars below have no such exception.
        for (const char* colour : {"red", "orange", "yellow", "blue", "purple"})
            t.insert(QStringLiteral("flag-") + QLatin1String(colour), QStringLiteral("flag"));
        for (const char* colour : {"green", "red", "orange", "yellow", "blue", "purple"})
            t.insert(QStringLiteral("star-") + QLatin1String(colour), QStringLiteral("star"));
        for (int digit = 1; digit <= 9; ++digit)
            t.insert(QStringLiteral("priority-%1").arg(digit), QStringLiteral("priority_%1").arg(digit));
        return t;
    }();
    return table;
}

}  // namespace

WholeNumber parseWholeNumber(QStringView text) {
    text = text.trimmed();
    qsizetype at = 0;
    bool negative = false;
    // A sign must touch its digits: "-5" is a value, while "-" alone and "- 5" give none.
    if (at < text.size() && (text[at] == u'-' || text[at] == u'+')) negative = text[at++] == u'-';
    if (at == text.size()) return {};
    // Accumulated negatively so that the lowest value fits too.
    qint64 value = 0;
    bool overflow = false;
    // The loop runs on after an overflow, so that a stray character later in the text still gives
    // none: twenty nines followed by "x" is no number, not an overflow.
    for (; at < text.size(); ++at) {
        const char16_t c = text[at].unicode();
        if (c < u'0' || c > u'9') return {};
        const int digit = c - u'0';
        // Tests whether value * 10 - digit would pass the minimum, without computing it. With
        // value at -922337203685477580, digit 8 gives a bound of the same number and fits exactly;
        // digit 9 gives a bound ending in 579, which value is below, so it overflows.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10) overflow = true;
        if (!overflow) value = value * 10 - digit;
    }
    // 9223372036854775808 without a minus accumulates to the minimum, whose negation does not fit
    // in 64 bits.
    if (overflow || (!negative && value == std::numeric_limits<qint64>::min())) return WholeNumber::overflowing();
    return WholeNumber::of(negative ? value : -value);
}

Timestamp xmindTimestamp(const WholeNumber& millis, Timestamp now) {
    // Must come before the test below: an overflowing number carries the value 0 and would
    // otherwise pass as the read's time.
    if (millis.kind == WholeNumber::Kind::overflow)
        throw std::out_of_range("Invalid date: the timestamp lies outside the range of dates");
    if (millis.kind == WholeNumber::Kind::none || millis.value < 1) return now;
    // Values up to 9223372036854775 pass, the most that can be multiplied by 1000 within 64 bits.
    if (millis.value > std::numeric_limits<qint64>::max() / 1000)
        throw std::out_of_range("Invalid date: the timestamp lies outside the range of dates");
    return Timestamp::fromMillisecondsSinceEpoch(millis.value);
}

std::optional<QString> xmindMarkerIcon(const QString& markerId) {
    const auto it = markerTable().constFind(markerId.toLower());
    if (it == markerTable().cend()) return std::nullopt;
    return *it;
}

// The start must be 0 or more; the loop checks the upper end alone. With three ids, 1 to 5 gives
// the last two, and a start of 3 gives an empty list.
QStringList sliceIds(const QStringList& ids, qint64 start, qint64 end) {
    QStringList slice;
    for (qint64 at = start; at <= end && at < ids.size(); ++at) slice.append(ids[qsizetype(at)]);
    return slice;
}

QStringList rangeTextSlice(const QString& text, const QStringList& ids) {
    // No minus sign can match, so the start handed to sliceIds() is never negative.
    static const QRegularExpression pattern(QStringLiteral("\\((\\d+),(\\d+)\\)"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) return {};
    bool startOk = false;
    bool endOk = false;
    const qint64 start = match.capturedView(1).toLongLong(&startOk);
    const qint64 end = match.capturedView(2).toLongLong(&endOk);
    // The conversions fail for digits too many for 64 bits, which gives an empty list as an
    // unmatched text does.
    if (!startOk || !endOk || end < start) return {};
    return sliceIds(ids, start, end);
}

QString XmindRead::enter(const QString& xmindId) {
    // Without this, an XMind id already taken by a node but still waiting would be given a second
    // id here.
    enterTakenIds();
    // One lookup: a new entry starts empty, and no id made is.
    EnteredId& entered = ids_[xmindId];
    if (entered.id.isEmpty()) entered.id = uuidV4();
    return entered.id;
}

// 36 is the length of a UUID's text with its hyphens. The id is written into the room first and
// then taken, so the two calls must stay in this order and agree on the length.
QString XmindRead::freshId() {
    nodeIds_.writeNext(texts_.room(36));
    return texts_.take(36);
}

QString XmindRead::takeNodeId(const std::optional<QString>& xmindId) {
    if (!xmindId) return freshId();
    // An id the table holds is taken there; any other is fresh, as the table would give it, and
    // waits to be entered.
    if (!ids_.isEmpty())
        if (const auto it = ids_.find(*xmindId); it != ids_.end())
            return std::exchange(it->takenByNode, true) ? freshId() : it->id;
    QString id = freshId();
    takenIds_.emplaceBack(*xmindId, id);
    return id;
}

// Const because lookups need it; the table and the waiting list are mutable for this.
void XmindRead::enterTakenIds() const {
    if (takenIds_.isEmpty()) return;
    ids_.reserve(ids_.size() + takenIds_.size());
    for (auto& [xmindId, id] : takenIds_) {
        EnteredId& entered = ids_[xmindId];
        // Such an entry comes from an earlier pair with the same XMind id. If "a" was taken twice
        // as u1 and u2, the table keeps u1, and u2 stays known only to its node.
        if (!entered.id.isEmpty()) continue;
        entered.id = std::move(id);
        entered.takenByNode = true;
    }
    takenIds_.clear();
}

std::optional<QString> XmindRead::lookup(const QString& xmindId) const {
    enterTakenIds();
    const auto it = ids_.constFind(xmindId);
    if (it == ids_.cend()) return std::nullopt;
    return it->id;
}

QStringList XmindRead::translateAll(const QStringList& xmindIds) const {
    QStringList translated;
    translated.reserve(xmindIds.size());
    for (const QString& id : xmindIds) translated.append(translateOrKeep(id));
    return translated;
}

// The fresh id is recorded too, so a later candidate equal to it is also replaced.
QString XmindRead::unique(QSet<QString>& used, const QString& candidate) {
    // One lookup: the set grows exactly when the candidate was not in it.
    const qsizetype before = used.size();
    used.insert(candidate);
    if (used.size() != before) return candidate;
    const QString fresh = uuidV4();
    used.insert(fresh);
    return fresh;
}

void XmindRead::reserveNodes(qsizetype count) {
    reserveNodeRecords(nodes_, count);
    // Starts a new run of ids, so this belongs before the first node id is taken.
    nodeIds_ = AscendingUuidsV4(count);
}

void XmindRead::markSummary(const QString& nodeId, const QStringList& summarised) {
    // Indexes just the nodes added since the last call: after five nodes and then three more, a
    // second call enters positions 5 to 7. This relies on nodes being only appended and keeping
    // their ids.
    for (; indexedNodes_ < nodes_.size(); ++indexedNodes_)
        nodeIndex_.insert(std::as_const(nodes_)[indexedNodes_].id, indexedNodes_);
    const auto it = nodeIndex_.constFind(nodeId);
    if (it == nodeIndex_.cend()) return;
    MapNode& node = nodes_[*it];
    node.nodeType = NodeType::summary;
    node.summaryOf = summarised;
}

void XmindRead::appendBoundary(const QString& id, const QString& sheetId, QStringList nodeIds,
                               std::optional<QString> title) {
    boundaries_.append(MapBoundary{uniqueBoundaryId(id), mapId, sheetId, std::move(nodeIds), std::move(title), {}});
}

void XmindRead::appendEdge(const QString& id, const QString& sheetId, const QString& sourceId,
                           const QString& targetId, std::optional<QString> label) {
    MapEdge edge;
    edge.id = uniqueEdgeId(id);
    edge.mapId = mapId;
    edge.sheetId = sheetId;
    edge.sourceId = sourceId;
    edge.targetId = targetId;
    edge.label = std::move(label);
    edges_.append(std::move(edge));
}

MapNode& XmindRead::addNode(const QString& id, const QString& sheetId, const std::optional<QString>& parentId,
                            NodeType type, const WholeNumber& timestamp) {
    // Worked out before the node is added, because it can throw and would otherwise leave a
    // half-filled node in the list.
    const Timestamp createdAt = xmindTimestamp(timestamp, now);
    MapNode& node = nodes_.emplaceBack();
    node.id = id;
    node.mapId = mapId;
    node.sheetId = sheetId;
    node.parentId = parentId;
    node.nodeType = type;
    node.createdAt = createdAt;
    node.modifiedAt = createdAt;
    return node;
}

MapDocument XmindRead::finish(const QString& fileName, QList<NamedStyle> namedStyles, MapSettings settings) {
    QSet<QString> rootIds;
    for (const MapSheet& sheet : std::as_const(sheets)) rootIds.insert(sheet.rootNodeId);
    // Needs the nodes still in nodes_ and the root ids from the sheets, so it precedes the moves
    // below.
    balanceRootSides(nodes_, rootIds);
    MapDocument document;
    document.id = mapId;
    // The title is read from the first sheet before the sheets are moved away.
    document.title = sheets.isEmpty() ? titleFromFileName(fileName) : sheets.first().title;
    document.sourceFormat = SourceFormat::xmind;
    document.createdAt = now;
    document.modifiedAt = now;
    document.sheets = std::move(sheets);
    document.nodes = std::move(nodes_);
    document.edges = std::move(edges_);
    document.namedStyles = std::move(namedStyles);
    document.boundaries = std::move(boundaries_);
    document.settings = std::move(settings);
    return document;
}

}  // namespace tarnwell
