/*
 * Works out what importing a transfer would change in the local copy of one map, and returns it as
 * a plan without applying it. Database reads gather the map's rows, tombstones, version vector and
 * last sync with the sender into a snapshot, which is then compared with the payload on a worker.
 * Received tombstones are settled first, then the deletions that follow from them, then the
 * received rows, because each step reads the deleted ids and new parents that the earlier ones
 * recorded. Rows are matched by origin id, while references inside stored rows are local ids, so
 * several lookups translate between the two.
 */
#include "app/share/merge_plan.h"

#include "app/core/worker.h"
#include "app/share/share_snapshot.h"

#include <QDateTime>

#include <algorithm>
#include <bit>
#include <vector>

namespace tarnwell {

namespace {

const QString kOriginId = QStringLiteral("origin_id");
const QString kNodes = QStringLiteral("nodes");
const QString kEdges = QStringLiteral("edges");
const QString kParentId = QStringLiteral("parent_id");

// Accepts a stored 64-bit integer only. A real, a text or NULL gives none, with no conversion, so
// "7" does not pass as 7.
std::optional<qint64> sqlInteger(const SqlValue& value) {
    if (const auto* number = std::get_if<qint64>(&value)) return *number;
    return std::nullopt;
}

// A stored row's stamp: NULL gives the author "" and the counter 0.
template <class Row>
RevisionStamp localStamp(const Row& row) {
    return {sqlText(row.value(QStringLiteral("rev_author"))).value_or(QString()),
            sqlInteger(row.value(QStringLiteral("rev_counter"))).value_or(0)};
}

// (rev_author, rev_counter) when both are usable, else the fallback author with counter 0.
RevisionStamp stampOf(const SqlValue& authorValue, const SqlValue& counterValue, const QString& fallbackAuthor) {
    // The pair is taken whole or not at all: an author without a usable counter is dropped too, so
    // a stamp never joins a received author to a made-up counter.
    const auto author = sqlText(authorValue);
    const auto counter = sqlInteger(counterValue);
    if (author && counter) return {*author, *counter};
    return {fallbackAuthor, 0};
}

// Turns a value into JSON for the fingerprint: NULL becomes null, text becomes UTF-8 and a blob
// becomes its Base64 text, since JSON has no binary type. Numbers go in as they are.
OrderedJson fingerprintValue(const SqlValue& value) {
    return std::visit(
        [](const auto& alternative) -> OrderedJson {
            using T = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
            else if constexpr (std::is_same_v<T, QString>) return toUtf8(alternative);
            else if constexpr (std::is_same_v<T, QByteArray>) return alternative.toBase64().toStdString();
            else return alternative;
        },
        value);
}

// Columns that say nothing about whether two rows hold the same content. rowFingerprint and
// ContentComparison::pairUp must both use this one set; if they skipped different columns, the
// quick and the full comparison could disagree.
const QSet<QString>& fingerprintIgnored() {
    static const QSet<QString> ignored{QStringLiteral("rev_author"), QStringLiteral("rev_counter"), QStringLiteral("ext_json"),
                                       QStringLiteral("modified_at"), QStringLiteral("id"), QStringLiteral("participant_id"),
                                       QStringLiteral("rev_counter_next"), QStringLiteral("shared_at"),
                                       QStringLiteral("tombstone_horizon")};
    return ignored;
}

// Equal for rows whose form and content coincide; stamps and local-only columns do not count.
std::string rowFingerprint(const CompactRow& row) {
    // Builds an array of [name, value] pairs. The names are part of the text, so a row with an
    // extra counted column differs from one without it even when that column is NULL.
    const QSet<QString>& ignored = fingerprintIgnored();
    OrderedJson list = OrderedJson::array();
    // Rows iterate in key order.
    for (auto column = row.cbegin(); column != row.cend(); ++column)
        if (!ignored.contains(column.key())) list.push_back(OrderedJson::array({toUtf8(column.key()), fingerprintValue(*column)}));
    return compactJson(list);
}

// Bit for bit for reals: 0.0 and -0.0 are equal numbers but fingerprint apart.
bool identical(const SqlValue& a, const SqlValue& b) {
    // Two NaNs with the same bits also count as identical here, though == would call them
    // different.
    const auto* left = std::get_if<double>(&a);
    const auto* right = std::get_if<double>(&b);
    if (left && right) return std::bit_cast<quint64>(*left) == std::bit_cast<quint64>(*right);
    return a == b;
}

// The same for values as rows hold them; texts compare where they lie.
bool identical(const CompactValue& a, const CompactValue& b) {
    if (a.isText() && b.isText()) return a.textView() == b.textView();
    return identical(a.toSqlValue(), b.toSqlValue());
}

// Whether the fingerprints of two rows agree, where the counted columns alone tell: other column
// names always fingerprint apart, identical values alike. None when only the fingerprints can tell
// (values that differ can still fingerprint alike: a NaN and NULL, a blob and the text of its
// Base64). The rows of a table share their lists of column names, so which columns pair up is
// worked out once per pair of lists.
class ContentComparison {
public:
    // Tries the cheap comparison first and builds the two JSON texts only when it cannot decide.
    bool matches(const CompactRow& a, const CompactRow& b) {
        if (const std::optional<bool> quick = quickComparison(a, b)) return *quick;
        return rowFingerprint(a) == rowFingerprint(b);
    }

private:
    // Three answers: false when the counted column names differ, true when every paired value is
    // identical, and none as soon as one pair differs, because differing values may still
    // fingerprint alike.
    std::optional<bool> quickComparison(const CompactRow& a, const CompactRow& b) {
        // pairUp sets left_ and right_ together, so checking left_ alone is enough before reading
        // *right_.
        if (!left_ || *left_ != a.columns() || *right_ != b.columns()) pairUp(a.columns(), b.columns());
        if (!pairs_) return false;
        const CompactRow::Values leftValues = a.values();
        const CompactRow::Values rightValues = b.values();
        for (const auto& [left, right] : *pairs_)
            if (!identical(leftValues.compact(left), rightValues.compact(right))) return std::nullopt;
        return true;
    }

    // Walks both name lists side by side, skipping ignored names, and notes which positions belong
    // together. This relies on both lists being in key order. Example: {ext_json, id, title}
    // against {id, title} skips two names on the left and one on the right, then pairs position 2
    // with position 1.
    void pairUp(const CompactRow::Columns& a, const CompactRow::Columns& b) {
        left_ = a;
        right_ = b;
        pairs_.emplace();
        const QSet<QString>& ignored = fingerprintIgnored();
        const QStringList none;
        const QStringList& leftNames = a ? *a : none;
        const QStringList& rightNames = b ? *b : none;
        qsizetype left = 0;
        qsizetype right = 0;
        for (;;) {
            while (left < leftNames.size() && ignored.contains(leftNames[left])) ++left;
            while (right < rightNames.size() && ignored.contains(rightNames[right])) ++right;
            if (left == leftNames.size() || right == rightNames.size()) {
                // One list has run out. If the other still has a counted name, the rows have
                // different columns, so the pairs are dropped; if both ended together, the pairs
                // stand.
                if (left != leftNames.size() || right != rightNames.size()) pairs_.reset();
                return;
            }
            if (leftNames[left] != rightNames[right]) {
                pairs_.reset();
                return;
            }
            pairs_->emplace_back(left++, right++);
        }
    }

    std::optional<CompactRow::Columns> left_;
    std::optional<CompactRow::Columns> right_;
    std::optional<std::vector<std::pair<qsizetype, qsizetype>>> pairs_;  // none: the names differ
};

// Shown in the time zone of this machine, to the millisecond, for the warning text in planMerge.
QString horizonText(Timestamp horizon) {
    return QDateTime::fromMSecsSinceEpoch(horizon.millisecondsSinceEpoch()).toLocalTime().toString(
        QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// Returns a pointer into the snapshot, or null when the table or the origin id is absent. It holds
// only while the snapshot lives unchanged. constFind keeps the lookup from adding an empty table
// entry.
const LocalRow* findRow(const LocalSyncSnapshot& snapshot, const QString& table, const QString& originId) {
    const auto rows = snapshot.rows.constFind(table);
    if (rows == snapshot.rows.cend()) return nullptr;
    const auto row = rows->constFind(originId);
    return row == rows->cend() ? nullptr : &*row;
}

const LocalTombstone* findTombstone(const LocalSyncSnapshot& snapshot, const QString& table, const QString& originId) {
    const auto tombstones = snapshot.tombstones.constFind(table);
    if (tombstones == snapshot.tombstones.cend()) return nullptr;
    const auto tombstone = tombstones->constFind(originId);
    return tombstone == tombstones->cend() ? nullptr : &*tombstone;
}

bool holdsId(const QHash<QString, QSet<QString>>& deleted, const QString& table, const QString& id) {
    const auto ids = deleted.constFind(table);
    return ids != deleted.cend() && ids->contains(id);
}

// The same test for a reference column. A value that is not text, such as the NULL of an unset
// reference, counts as not deleted.
bool holds(const QHash<QString, QSet<QString>>& deleted, const QString& table, const SqlValue& value) {
    const auto* id = std::get_if<QString>(&value);
    return id && holdsId(deleted, table, *id);
}

// Carries the full stored values along with both ids, so the deletion holds the row's pre-image.
RowDeletion deletionOf(const QString& table, const LocalRow& row) { return {table, row.originId, row.localId, row.values}; }

// Picks rows by position: places {2, 0} give the third row, then the first. Every place must be a
// valid index into rows; a row whose place is missing from the list is left out.
QList<CompactRow> rowsAt(const QList<CompactRow>& rows, const QList<qsizetype>& places) {
    QList<CompactRow> placed;
    placed.reserve(places.size());
    for (const qsizetype at : places) placed << rows.at(at);
    return placed;
}

}  // namespace

// Gives the enumerator's qualified name as text, and a null string for a value outside the listed
// cases.
QString refusalText(RefusalReason reason) {
    switch (reason) {
        case RefusalReason::senderForgotDeletions: return QStringLiteral("RefusalReason.senderForgotDeletions");
    }
    return {};
}

// Tombstones to be stored are not looked at, so a plan that also records deletions of rows this
// copy lacks can still pass. Reparents need no test: planMerge yields them only when a node is
// deleted, and then deletions is not empty.
bool MergePlan::onlyAdds() const {
    return !refusal && updates.isEmpty() && deletions.isEmpty() && conflicts.isEmpty() && kept.isEmpty() &&
           warnings.isEmpty();
}

// True says only that no row is added, changed, deleted or in dispute. Such a plan may still carry
// tombstones or a higher vector, which raisesVector reports.
bool MergePlan::changesNothing() const {
    // Rows kept without a conflict are those this copy changed since: an older file, replayed.
    return !refusal && adds.isEmpty() && updates.isEmpty() && deletions.isEmpty() && conflicts.isEmpty();
}

// Decides from what each side had already seen. Example: incoming (A, 7) meets local (B, 4). If
// the local vector covers (A, 7), this copy knew that write and the local row wins. If it does
// not, but the incoming vector covers (B, 4), the sender wrote with our version in view and the
// incoming row wins. If neither covers the other, the writes are concurrent.
CausalRelation causalRelation(const RevisionStamp& incoming, const RevisionStamp& local, const VersionVector& localVector,
                              const VersionVector& incomingVector) {
    // Must come first: a stamp this copy already holds would normally be covered by its own vector
    // as well, and would then be reported as a local win instead of as the same write.
    if (incoming == local) return CausalRelation::alreadySeen;
    if (localVector.covers(incoming)) return CausalRelation::localWins;
    if (incomingVector.covers(local)) return CausalRelation::incomingWins;
    return CausalRelation::concurrent;
}

// Picks the winner of concurrent writes by a rule both copies can apply with the roles swapped and
// reach the same result: later time, then greater author, then higher counter. Example: at equal
// times, incoming author "b" beats local "a" here, and on the other copy local "b" holds against
// incoming "a". With everything equal the local side stays.
bool incomingWinsTie(std::optional<qint64> incomingTime, const RevisionStamp& incoming, std::optional<qint64> localTime,
                     const RevisionStamp& local) {
    // A time missing on one side would let a table without times always lose (or win) against
    // one with them, and two crossing files would then swap versions.
    if (incomingTime && localTime && *incomingTime != *localTime) return *incomingTime > *localTime;
    // The comparison goes by character code, not by locale, so that copies on differently
    // configured machines order the authors alike.
    if (incoming.author != local.author) return QString::compare(incoming.author, local.author) > 0;
    return incoming.counter > local.counter;
}

// Drops rows without a text origin id, turns parent ids into positions, and lets parentsFirst
// choose the order.
QList<CompactRow> orderNodesParentsFirst(const QList<CompactRow>& nodes) {
    // Each origin once, where it first appears, with the last row carried for it; the walks below
    // go by position, so each id is looked up once rather than at every step.
    QHash<QString, qsizetype> positionOf;
    positionOf.reserve(nodes.size());
    std::vector<const CompactRow*> rowAt;
    rowAt.reserve(std::size_t(nodes.size()));
    CompactColumn originOf(kOriginId);
    for (const CompactRow& row : nodes) {
        const SqlValue originValue = originOf.of(row);
        const auto* origin = std::get_if<QString>(&originValue);
        if (!origin) continue;
        // operator[] below adds a missing origin, so an unchanged size afterwards means this
        // origin came earlier. The repeated row then replaces the earlier one but keeps its place.
        const qsizetype known = positionOf.size();
        qsizetype& position = positionOf[*origin];
        if (positionOf.size() == known) {
            rowAt[std::size_t(position)] = &row;
            continue;
        }
        position = qsizetype(rowAt.size());
        rowAt.push_back(&row);
    }
    const std::size_t count = rowAt.size();
    std::vector<qsizetype> parentAt(count, -1);  // -1: no parent carried
    CompactColumn parentOf(kParentId);
    for (std::size_t i = 0; i < count; ++i) {
        const SqlValue parentValue = parentOf.of(*rowAt[i]);
        // A parent that is not among these rows also gives -1, so its child is treated like a root
        // here. The parent_id in the row itself stays as received.
        if (const auto* parent = std::get_if<QString>(&parentValue)) parentAt[i] = positionOf.value(*parent, -1);
    }

    QList<CompactRow> output;
    output.reserve(qsizetype(count));
    for (const qsizetype at : parentsFirst(parentAt)) output << *rowAt[std::size_t(at)];
    return output;
}

// Takes for each position the position of its parent, or -1, and returns every position once with
// parents ahead of children. Example: {1, 2, -1} walks 0, 1, 2 and places 2, 1, 0. In a loop such
// as {1, 0} no order can satisfy both; the walk stops on returning to 0 and gives 1, 0.
QList<qsizetype> parentsFirst(const std::vector<qsizetype>& parentAt) {
    const std::size_t count = parentAt.size();
    QList<qsizetype> order;
    order.reserve(qsizetype(count));
    std::vector<bool> placed(count, false);
    // count is no valid start, so it marks positions that no walk has passed. Storing the start
    // instead of a flag saves clearing the list before each walk.
    std::vector<std::size_t> walkOf(count, count);  // the start of the walk that last passed here
    std::vector<std::size_t> chain;
    for (std::size_t start = 0; start < count; ++start) {
        // Walk up to the first parent already placed (or absent, or closing a loop), then place
        // the walked chain from the top down.
        chain.clear();
        // Everything that enters the chain is placed right after the walk, so no position is
        // walked twice and the total work grows with the number of nodes, even for one long line
        // of parents.
        for (qsizetype at = qsizetype(start); at >= 0 && !placed[std::size_t(at)] && walkOf[std::size_t(at)] != start;
             at = parentAt[std::size_t(at)]) {
            walkOf[std::size_t(at)] = start;
            chain.push_back(std::size_t(at));
        }
        for (auto at = chain.crbegin(); at != chain.crend(); ++at) {
            placed[*at] = true;
            order << qsizetype(*at);
        }
    }
    return order;
}

// Extends the deletion of nodes to what hangs on them: contributions, chat messages and edges go
// too, while surviving children move to the nearest ancestor that stays. Adds to deletions and
// deleted, fills reparentTargets with origin ids for received rows, and returns the moves of
// stored nodes in local ids.
QList<NodeReparent> planDeletionCascade(QList<RowDeletion>& deletions, QHash<QString, QSet<QString>>& deleted,
                                        const LocalSyncSnapshot& snapshot, ReparentTargets& reparentTargets) {
    // A copy, because the cascade below inserts into deleted while this set is still being walked.
    const QSet<QString> deletedNodes = deleted.value(kNodes);
    if (deletedNodes.isEmpty()) return {};
    const OriginIndex localNodes = snapshot.rows.value(kNodes);
    // Points into localNodes, which must therefore stay alive and unchanged until the function
    // returns.
    QHash<QString, const LocalRow*> byLocalId;
    for (const LocalRow& row : localNodes) byLocalId.insert(row.localId, &row);
    // Stored parent_id, node_id, source_id and target_id hold local ids, while deleted holds
    // origin ids, so the deleted nodes are translated once here.
    QSet<QString> deletedLocal;
    for (const QString& origin : deletedNodes)
        if (const auto row = localNodes.constFind(origin); row != localNodes.cend()) deletedLocal.insert(row->localId);

    // Climbs from the node past deleted parents. With A above B above C and only B deleted, C gets
    // A; with A deleted as well, C gets null and becomes a root. A parent id without a stored row
    // also gives null.
    const auto nearestSurvivingAncestor = [&](const LocalRow& node) -> const LocalRow* {
        QSet<QString> visited{node.localId};
        std::optional<QString> parent = sqlText(node.values.value(kParentId));
        while (parent) {
            // Stored parents may form a loop; without this check, a loop made only of deleted
            // nodes would never end.
            if (visited.contains(*parent)) return nullptr;
            visited.insert(*parent);
            const LocalRow* row = byLocalId.value(*parent);
            if (!row || !deletedLocal.contains(*parent)) return row;
            parent = sqlText(row->values.value(kParentId));
        }
        return nullptr;
    };
    const auto cascade = [&](const QString& table, const LocalRow& row) {
        // A row may be reached more than once, as an edge between two deleted nodes or through a
        // tombstone of its own. It must enter deletions only once.
        if (deleted[table].contains(row.originId)) return;
        deleted[table].insert(row.originId);
        deletions << deletionOf(table, row);
    };

    for (const QString& origin : deletedNodes) {
        const auto node = localNodes.constFind(origin);
        if (node == localNodes.cend()) continue;
        const LocalRow* ancestor = nearestSurvivingAncestor(*node);
        // Recorded as an origin id because received rows name their parents that way. An entry
        // with no value means the children become roots, which differs from having no entry at
        // all.
        reparentTargets.insert(origin, ancestor ? std::optional(ancestor->originId) : std::nullopt);
        for (const QString& table : {QStringLiteral("ai_contributions"), QStringLiteral("node_chat_messages")})
            for (const LocalRow& row : snapshot.rows.value(table))
                if (sqlText(row.values.value(QStringLiteral("node_id"))) == node->localId) cascade(table, row);
    }
    for (const LocalRow& edge : snapshot.rows.value(kEdges)) {
        const auto source = sqlText(edge.values.value(QStringLiteral("source_id")));
        const auto target = sqlText(edge.values.value(QStringLiteral("target_id")));
        if ((source && deletedLocal.contains(*source)) || (target && deletedLocal.contains(*target))) cascade(kEdges, edge);
    }
    QList<NodeReparent> reparents;
    for (const LocalRow& node : localNodes) {
        const auto parent = sqlText(node.values.value(kParentId));
        // Only direct children of a deleted node move. Deeper descendants keep their parent and
        // travel with it, and nodes that are themselves deleted need no new parent.
        if (!parent || !deletedLocal.contains(*parent) || deletedLocal.contains(node.localId)) continue;
        const LocalRow* ancestor = nearestSurvivingAncestor(node);
        reparents << NodeReparent{node.originId, node.localId, *parent,
                                  ancestor ? std::optional(ancestor->localId) : std::nullopt};
    }
    return reparents;
}

MergePlan refusedMergePlan(const TransferPayload& payload, const LocalSyncSnapshot& snapshot) {
    MergePlan plan;
    // Keeps the local vector as it is, since nothing from the sender is taken in. Its adds,
    // updates and deletions stay empty, so a caller has to look at refusal to tell it from an
    // import with nothing to do.
    plan.mergedVector = snapshot.localVector;
    plan.senderParticipantId = payload.senderParticipantId;
    plan.incomingVector = payload.context;
    plan.scopeMapOriginId = payload.scope.mapOriginId;
    plan.localMapId = snapshot.localMapId;
    plan.tables = payload.tables;
    plan.refusal = RefusalReason::senderForgotDeletions;
    return plan;
}

// Settles tombstones, cascades node deletions, then decides each received row. nodesParentsFirst,
// when given, lists positions in the payload's nodes table and must keep parents ahead of
// children; null has the order worked out here.
MergePlan planMerge(const TransferPayload& payload, const LocalSyncSnapshot& snapshot,
                    const QList<qsizetype>* nodesParentsFirst) {
    MergePlan plan;
    if (payload.tombstoneHorizon) {
        // A sender who dropped deletions after our last sync may have lost one we never heard of.
        // Example: last sync on day 5, horizon on day 10: a deletion from day 7 would be missing,
        // and the merge could not notice it. Equal times pass.
        if (snapshot.lastSyncedWithSender && payload.tombstoneHorizon->microsecondsSinceEpoch() >
                                                    snapshot.lastSyncedWithSender->microsecondsSinceEpoch())
            return refusedMergePlan(payload, snapshot);
        if (!snapshot.lastSyncedWithSender)
            plan.warnings << QStringLiteral(
                                 "This file comes from someone you have not synced with before, and they have forgotten "
                                 "deletions older than ") +
                                 horizonText(*payload.tombstoneHorizon) +
                                 QStringLiteral(". Anything deleted before then may reappear.");
    }
    const VersionVector& localVector = snapshot.localVector;
    const VersionVector& context = payload.context;
    QHash<QString, QSet<QString>> deleted;
    const QStringList& synced = syncedTableNames();

    for (const TransferTombstone& tombstone : payload.tombstones) {
        if (!synced.contains(tombstone.table)) continue;
        const LocalRow* local = findRow(snapshot, tombstone.table, tombstone.originId);
        const LocalTombstone* stored = findTombstone(snapshot, tombstone.table, tombstone.originId);
        if (!local) {
            // Kept even without a row here, so a copy that still has the row hears of it from us.
            if (!stored) {
                plan.tombstones << tombstone;
            } else if (tombstone.stamp != stored->stamp) {
                const CausalRelation relation = causalRelation(tombstone.stamp, stored->stamp, localVector, context);
                // The tombstone with the winning stamp is kept, so copies holding different
                // deletions of one row settle on the same one. The stored row goes along as the
                // pre-image.
                if (relation == CausalRelation::incomingWins ||
                    (relation == CausalRelation::concurrent &&
                     incomingWinsTie(tombstone.deletedAt.secondsSinceEpoch(), tombstone.stamp, stored->deletedAt,
                                     stored->stamp)))
                    plan.replacedTombstones << MergePlan::TombstoneReplacement{tombstone, stored->row};
            }
            continue;
        }
        bool remove = false;
        switch (causalRelation(tombstone.stamp, local->stamp, localVector, context)) {
            case CausalRelation::alreadySeen: break;
            case CausalRelation::localWins: plan.kept << KeptRow{tombstone.table, tombstone.originId}; break;
            case CausalRelation::incomingWins: remove = true; break;
            case CausalRelation::concurrent:
                // Reported whoever wins; a local win is listed under kept as well.
                plan.conflicts << MergeConflict{tombstone.table, tombstone.originId};
                // The deletion time is reduced to seconds for comparison with the row's stored
                // modified_at.
                remove = incomingWinsTie(tombstone.deletedAt.secondsSinceEpoch(), tombstone.stamp, local->modifiedAt,
                                         local->stamp);
                if (!remove) plan.kept << KeptRow{tombstone.table, tombstone.originId};
                break;
        }
        if (!remove) continue;
        // Recorded before the cascade and the row loop, both of which rely on this set: the first
        // to find dependants, the second to skip the file's own copies of rows that go.
        deleted[tombstone.table].insert(tombstone.originId);
        plan.deletions << deletionOf(tombstone.table, *local);
    }

    ReparentTargets reparentTargets;
    // Runs after all tombstones, so an ancestor deleted by a later one is not chosen as a new
    // parent. The moves stay candidates until the row loop has shown which nodes get an update
    // anyway.
    const QList<NodeReparent> candidates = planDeletionCascade(plan.deletions, deleted, snapshot, reparentTargets);
    // Every received tombstone whose row goes here is kept, also one that lost to the local row
    // but whose row goes with a deleted node; else a second import would still find it new.
    QSet<QString> keptTombstones;
    for (const TransferTombstone& tombstone : payload.tombstones)
        if (findRow(snapshot, tombstone.table, tombstone.originId) && deleted.value(tombstone.table).contains(tombstone.originId) &&
            !findTombstone(snapshot, tombstone.table, tombstone.originId) &&
            !keptTombstones.contains(tombstone.table + u'/' + tombstone.originId)) {
            keptTombstones.insert(tombstone.table + u'/' + tombstone.originId);
            plan.tombstones << tombstone;
        }
    // Lets a stored parent_id be compared with a received one, which names the parent by origin
    // id.
    QHash<QString, QString> nodeOriginOf;  // local id to origin id
    for (const LocalRow& node : snapshot.rows.value(kNodes)) nodeOriginOf.insert(node.localId, node.originId);
    // Only a received node that this copy holds asks whether its parent was added; a copy without
    // nodes never does.
    const auto localNodes = snapshot.rows.constFind(kNodes);
    const bool noteAddedNodes = localNodes != snapshot.rows.cend() && !localNodes->isEmpty();
    QSet<QString> addedNodes;
    ContentComparison comparison;
    // Without a local map there is nothing to compare with, so nearly every carried row becomes an
    // add, and room is made for all of them at once.
    if (!snapshot.localMapId) {
        qsizetype carried = 0;
        for (const TransferTable& table : payload.tables) carried += table.rows.size();
        plan.adds.reserve(carried);
    }

    for (const TransferTable& table : payload.tables) {
        const QString& name = table.name;
        if (!synced.contains(name)) continue;
        const bool isNodes = name == kNodes;
        // Rows of these tables are only added, or removed by deletion. One already held here is
        // skipped further down without comparing stamps.
        const bool immutable = name == QLatin1String("ai_contributions") || name == QLatin1String("node_chat_messages") ||
                               name == QLatin1String("map_chat_messages");
        // The given order fits only the table that rowsOf returns, hence the comparison of
        // addresses. Any other nodes table is ordered afresh, since the loop below needs parents
        // to come before their children.
        const QList<CompactRow> rows = !isNodes                                            ? table.rows
                                       : nodesParentsFirst && &table.rows == payload.rowsOf(kNodes)
                                           ? rowsAt(table.rows, *nodesParentsFirst)
                                           : orderNodesParentsFirst(table.rows);
        // Looked up once per list of column names, which the rows of a table share.
        CompactColumn originOf(kOriginId);
        CompactColumn nodeOf(QStringLiteral("node_id"));
        CompactColumn sourceOf(QStringLiteral("source_id"));
        CompactColumn targetOf(QStringLiteral("target_id"));
        CompactColumn parentOf(kParentId);
        CompactColumn localParentOf(kParentId);
        CompactColumn authorOf(QStringLiteral("rev_author"));
        CompactColumn counterOf(QStringLiteral("rev_counter"));
        CompactColumn modifiedOf(QStringLiteral("modified_at"));
        for (const CompactRow& received : rows) {
            const SqlValue originValue = originOf.of(received);
            const auto* origin = std::get_if<QString>(&originValue);
            if (!origin) continue;
            // Covers rows deleted by the tombstones or the cascade, and also origins that an
            // earlier row in this loop left deleted.
            if (holdsId(deleted, name, *origin)) continue;
            // A contribution or message on a node that is gone would point at nothing. The same
            // holds below for an edge with either end gone.
            if ((name == QLatin1String("ai_contributions") || name == QLatin1String("node_chat_messages")) &&
                holds(deleted, kNodes, nodeOf.of(received)))
                continue;
            if (name == kEdges &&
                (holds(deleted, kNodes, sourceOf.of(received)) || holds(deleted, kNodes, targetOf.of(received))))
                continue;
            // A copy, so that the new parent goes into the plan's row while the payload keeps what
            // was received.
            CompactRow row = received;
            if (isNodes) {
                const auto parent = sqlText(parentOf.of(row));
                // One lookup is enough even under several deleted nodes, because each stored
                // target has already been carried up to a node that stays, or to none.
                if (parent && reparentTargets.contains(*parent)) {
                    const std::optional<QString> target = reparentTargets.value(*parent);
                    row.insert(kParentId, target ? SqlValue(*target) : SqlValue());
                }
            }
            const RevisionStamp stamp = stampOf(authorOf.of(row), counterOf.of(row), payload.senderParticipantId);
            const auto modifiedAt = sqlInteger(modifiedOf.of(row));
            const LocalRow* local = findRow(snapshot, name, *origin);
            if (local && immutable) continue;
            if (!local) {
                const LocalTombstone* tombstone = findTombstone(snapshot, name, *origin);
                if (!tombstone) {
                    // Unknown here both as a row and as a deletion, so it is taken without
                    // comparing stamps. Both pre-images are empty.
                    plan.adds << RowChange{name, *origin, row, std::nullopt, std::nullopt};
                    if (isNodes && noteAddedNodes) addedNodes.insert(*origin);
                    continue;
                }
                // A row deleted here is compared with its deletion as with a local row.
                bool revive = false;
                switch (causalRelation(stamp, tombstone->stamp, localVector, context)) {
                    case CausalRelation::alreadySeen:
                    case CausalRelation::localWins: break;
                    case CausalRelation::incomingWins: revive = true; break;
                    case CausalRelation::concurrent:
                        plan.conflicts << MergeConflict{name, *origin};
                        revive = incomingWinsTie(modifiedAt, stamp, tombstone->deletedAt, tombstone->stamp);
                        break;
                }
                // A revived row is an add that carries the tombstone it overrides.
                if (revive) {
                    plan.adds << RowChange{name, *origin, row, std::nullopt, tombstone->row};
                    if (isNodes && noteAddedNodes) addedNodes.insert(*origin);
                    continue;
                }
                plan.kept << KeptRow{name, *origin};
                // Later rows that repeat this origin or, for a node, refer to it are then dropped
                // by the checks above.
                deleted[name].insert(*origin);
                // Received children of a node that stays deleted go to its nearest surviving
                // ancestor; parents come first, so the parent's own target is already known.
                if (isNodes) {
                    // Reads the rewritten row, not the received one. If Y under Z stays deleted, Y
                    // maps to Z; X under Y has by now been given Z, so when X stays deleted too,
                    // its children also go to Z.
                    const auto parent = sqlText(parentOf.of(row));
                    reparentTargets.insert(*origin, parent);
                }
                continue;
            }
            if (stamp == local->stamp) {
                // The same write. Its parent can differ only where this copy moved the node off a
                // parent deleted here; once that parent is back, the write's own parent returns, as
                // on the copies that never lost it.
                const auto parent = sqlText(parentOf.of(row));
                // The parent must not be on its way out and must exist, either stored here or
                // added earlier in this loop, which the parents-first order makes possible. The
                // node is written again only when its stored parent, translated to an origin id,
                // is a different one.
                if (isNodes && parent && !holdsId(deleted, kNodes, *parent) &&
                    (addedNodes.contains(*parent) || findRow(snapshot, kNodes, *parent)) &&
                    nodeOriginOf.value(sqlText(localParentOf.of(local->values)).value_or(QString())) != *parent)
                    plan.updates << RowChange{name, *origin, row, local->values, std::nullopt};
                continue;
            }
            // Equal content spares the review, not the write: a winning stamp must still reach
            // this copy, or the copies keep different stamps for the row and never agree again.
            const bool sameContent = comparison.matches(row, local->values);
            bool update = false;
            switch (causalRelation(stamp, local->stamp, localVector, context)) {
                case CausalRelation::alreadySeen: break;
                case CausalRelation::incomingWins: update = true; break;
                case CausalRelation::localWins:
                    if (!sameContent) plan.kept << KeptRow{name, *origin};
                    break;
                case CausalRelation::concurrent:
                    // Settled before the content check, so two copies that made the same edit
                    // independently still end with one stamp, yet report neither a conflict nor a
                    // kept row.
                    update = incomingWinsTie(modifiedAt, stamp, local->modifiedAt, local->stamp);
                    if (sameContent) break;
                    plan.conflicts << MergeConflict{name, *origin};
                    if (!update) plan.kept << KeptRow{name, *origin};
                    break;
            }
            if (update) plan.updates << RowChange{name, *origin, row, local->values, std::nullopt};
        }
    }

    // A branch carries only some rows; taking its whole vector would claim writes never received.
    plan.mergedVector = payload.scope.whole ? localVector.merge(context) : localVector;
    // New or replaced tombstones count even when the merged vector equals the local one, as it
    // does for every branch.
    plan.raisesVector =
        !(plan.mergedVector == localVector) || !plan.tombstones.isEmpty() || !plan.replacedTombstones.isEmpty();
    // A node's update already carries the parent chosen through reparentTargets. A separate move
    // would handle the same node twice, so it is left out.
    QSet<QString> updatedNodes;
    for (const RowChange& change : plan.updates)
        if (change.table == kNodes) updatedNodes.insert(change.originId);
    for (const NodeReparent& reparent : candidates)
        if (!updatedNodes.contains(reparent.originId)) plan.reparents << reparent;
    plan.senderParticipantId = payload.senderParticipantId;
    plan.incomingVector = context;
    plan.scopeMapOriginId = payload.scope.mapOriginId;
    plan.localMapId = snapshot.localMapId;
    plan.isNewMap = !snapshot.localMapId;
    plan.tables = payload.tables;
    return plan;
}

// Reads everything planMerge compares against. When the map is not here the snapshot comes back
// empty, and its missing localMapId is what makes the plan one for a new map.
QCoro::Task<LocalSyncSnapshot> loadLocalSyncSnapshot(std::shared_ptr<MapDatabase> database, QString mapOriginId,
                                                     QString senderParticipantId) {
    LocalSyncSnapshot snapshot;
    auto findMap = database->selectRows(QStringLiteral("SELECT id FROM maps WHERE origin_id = ?"), {mapOriginId});
    const QList<SqlRow> maps = co_await std::move(findMap);
    if (maps.isEmpty() || !sqlText(maps.first().value(QStringLiteral("id")))) co_return snapshot;
    const QString mapId = *sqlText(maps.first().value(QStringLiteral("id")));
    snapshot.localMapId = mapId;

    auto open = database->openConnection();
    SqliteConnection* connection = co_await std::move(open);
    // Taken before the reads: a change meanwhile then shows as one since.
    if (!connection->inTransaction()) {
        // Not taken inside an open transaction; without a mark, planMergeFromDatabase does not
        // hand the snapshot on with the plan.
        snapshot.readMark = connection->contentVersion();
    }
    for (const QString& table : syncedTableNames()) {
        // The maps table holds the map's own row, found by its id; rows of the other tables point
        // to it through map_id.
        const QString key = table == QLatin1String("maps") ? QStringLiteral("id") : QStringLiteral("map_id");
        const QList<CompactRow> rows = queryCompactRows(
            *connection,
            QStringLiteral("SELECT * FROM ") + table + QStringLiteral(" WHERE ") + key + QStringLiteral(" = ?"),
            {mapId});
        OriginIndex& index = snapshot.rows[table];
        index.reserve(rows.size());
        for (const CompactRow& values : rows) {
            const QString localId = sqlText(values.value(QStringLiteral("id"))).value_or(QString());
            // A row without an origin id goes by its local id, so it can still be matched and
            // planned.
            const QString origin = sqlText(values.value(kOriginId)).value_or(localId);
            index.insert(origin, LocalRow{localId, origin, localStamp(values),
                                          sqlInteger(values.value(QStringLiteral("modified_at"))), values});
        }
        // Fewer entries than rows means that two rows shared an origin id and one replaced the
        // other. The snapshot then no longer stands for all stored rows, so its mark is withdrawn.
        if (index.size() != rows.size()) snapshot.readMark.reset();
    }
    auto readTombstones = database->selectRows(QStringLiteral("SELECT * FROM deletions WHERE map_id = ?"), {mapId});
    const QList<SqlRow> tombstones = co_await std::move(readTombstones);
    for (const SqlRow& row : tombstones) {
        const auto table = sqlText(row.value(QStringLiteral("table_name")));
        const auto origin = sqlText(row.value(kOriginId));
        // Without a table name or an origin id, a deletion cannot be matched to anything, so it is
        // passed over.
        if (!table || !origin) continue;
        snapshot.tombstones[*table].insert(
            *origin, LocalTombstone{localStamp(row), sqlInteger(row.value(QStringLiteral("deleted_at"))).value_or(0), row});
    }
    auto readPeers = database->syncPeersOfMap(mapId);
    const QList<DbSyncPeer> peers = co_await std::move(readPeers);
    // With no record for this sender the value stays unset, which planMerge takes as never having
    // synced.
    for (const DbSyncPeer& peer : peers)
        if (peer.peerParticipantId == senderParticipantId) snapshot.lastSyncedWithSender = peer.lastSyncedAt;
    auto readVector = loadMapVersionVector(database, mapId);
    snapshot.localVector = co_await std::move(readVector);
    co_return snapshot;
}

// Loads the snapshot, then moves payload, snapshot and node order into the worker's closure. The
// payload's ids are needed for the load, so it may be moved only after that has finished.
QCoro::Task<MergePlan> planMergeFromDatabase(std::shared_ptr<MapDatabase> database, TransferPayload payload,
                                             std::optional<QList<qsizetype>> nodesParentsFirst) {
    auto load = loadLocalSyncSnapshot(database, payload.scope.mapOriginId, payload.senderParticipantId);
    LocalSyncSnapshot snapshot = co_await std::move(load);
    // Off the event loop: comparing a large map row by row takes a while, and so does letting its
    // snapshot go, which happens here too when the plan does not keep it.
    auto planning = runOnWorker([payload = std::move(payload), snapshot = std::move(snapshot),
                                 order = std::move(nodesParentsFirst)]() mutable {
        // Shared ownership lets the plan keep the snapshot without copying it; if the plan does
        // not, the last reference ends here on the worker.
        auto local = std::make_shared<const LocalSyncSnapshot>(std::move(snapshot));
        MergePlan plan = planMerge(payload, *local, order ? &*order : nullptr);
        // Kept only for an existing map whose reading has a mark, since the mark is what can later
        // show whether the database has changed since.
        if (local->localMapId && local->readMark) plan.localReading = std::move(local);
        return plan;
    });
    co_return co_await std::move(planning);
}

}  // namespace tarnwell
