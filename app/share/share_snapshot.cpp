/*
 * Turns a stored map, or branches of it, into a TransferPayload in two stages. readStoredMap marks
 * the map as shared and copies its rows, deletions and version vector inside one transaction.
 * assembleSnapshot then works on a worker: selectBranch picks the nodes, rowInShare filters the
 * rows and toTransferRow rewrites them. The rewrite swaps local ids for origin ids, so selection
 * and filtering have to run on the stored rows before it. An empty list of node ids means the
 * whole map.
 */
#include "app/share/share_snapshot.h"

#include "app/core/errors.h"
#include "app/core/uuid.h"
#include "app/core/worker.h"
#include "app/db/schema_creation.h"
#include "app/db/statement_group.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tarnwell {

namespace {

const QString kId = QStringLiteral("id");
const QString kOriginId = QStringLiteral("origin_id");
const QString kExtJson = QStringLiteral("ext_json");
const QString kLink = QStringLiteral("link");
const QString kNodeLinkPrefix = QStringLiteral("node:");

// Columns taken out of a row before it travels. The participant id and the tombstone horizon still
// go along, as fields of the payload, and ext_json is unpacked into columns.
const QStringList& localOnlyColumns() {
    static const QStringList columns{kId, kExtJson, QStringLiteral("participant_id"), QStringLiteral("rev_counter_next"),
                                     QStringLiteral("shared_at"), QStringLiteral("tombstone_horizon")};
    return columns;
}

// An id without a known origin stands for itself.
QString originOf(const QHash<QString, QString>& idToOrigin, const QString& id) { return idToOrigin.value(id, id); }

// Throws StateError with the given text when the column yields no text, which stops the whole
// snapshot.
QString requiredText(const SqlRow& row, const QString& column, const QString& what) {
    const auto text = sqlText(row.value(column));
    if (!text) throw StateError(what);
    return *text;
}

}  // namespace

// Columns whose values are ids of other rows, which toTransferRow swaps for origin ids. A table
// not listed, such as maps, gives an empty list. A new id column has to be added here, or it would
// travel with its local id.
QStringList referenceColumns(const QString& table) {
    static const QHash<QString, QStringList> columns{
        {QStringLiteral("sheets"), {QStringLiteral("map_id"), QStringLiteral("root_node_id")}},
        {QStringLiteral("nodes"), {QStringLiteral("map_id"), QStringLiteral("sheet_id"), QStringLiteral("parent_id")}},
        {QStringLiteral("edges"),
         {QStringLiteral("map_id"), QStringLiteral("sheet_id"), QStringLiteral("source_id"), QStringLiteral("target_id")}},
        {QStringLiteral("named_styles"), {QStringLiteral("map_id")}},
        {QStringLiteral("boundaries"), {QStringLiteral("map_id"), QStringLiteral("sheet_id")}},
        {QStringLiteral("ai_contributions"), {QStringLiteral("map_id"), QStringLiteral("node_id")}},
        {QStringLiteral("node_chat_messages"), {QStringLiteral("map_id"), QStringLiteral("node_id")}},
        {QStringLiteral("map_chat_messages"), {QStringLiteral("map_id")}},
    };
    return columns.value(table);
}

std::optional<QString> idListColumn(const QString& table) {
    if (table == QLatin1String("boundaries")) return QStringLiteral("node_ids_json");
    if (table == QLatin1String("nodes")) return QStringLiteral("summary_of_json");
    return std::nullopt;
}

// Null, empty or malformed text and anything but an array give an empty list. Elements that are
// not strings are skipped: ["a", 3, "b"] gives a and b.
QStringList idsInJsonList(const SqlValue& value) {
    const auto text = sqlText(value);
    if (!text || text->isEmpty()) return {};
    OrderedJson list;
    try {
        list = parseJson(toUtf8(*text), 64);
    } catch (const FormatException&) {
        return {};
    }
    QStringList ids;
    if (list.is_array())
        for (const OrderedJson& element : list)
            if (element.is_string()) ids << fromUtf8(element.get<std::string>());
    return ids;
}

// Walks down from the anchors for the members and up from them for the ancestors; no id appears
// twice or in both lists. With a root R, its child P and P's children A and B, the anchor A gives
// A and its descendants as members and R, P as ancestors, while B is left out.
BranchSelection selectBranch(const QStringList& anchorIds, const QList<NodeParentLink>& links) {
    QHash<QString, std::optional<QString>> parents;
    QHash<QString, QStringList> children;
    for (const NodeParentLink& link : links) {
        parents.insert(link.id, link.parentId);
        if (link.parentId) children[*link.parentId] << link.id;
    }
    QStringList anchors;
    // Anchors that the map does not hold are dropped.
    for (const QString& id : anchorIds)
        if (parents.contains(id)) anchors << id;

    BranchSelection selection;
    QSet<QString> members;
    // The entry pushed last is taken first, so separate anchors A, B list B's branch before A's,
    // and siblings come out reversed too.
    QList<std::pair<int, QString>> stack;
    for (const QString& anchor : anchors) stack.append({0, anchor});
    while (!stack.isEmpty()) {
        const auto [depth, id] = stack.takeLast();
        // A node can be reached twice, as an anchor below another anchor or through a cycle of
        // parents. Skipping it here also ends the walk on a cycle.
        if (members.contains(id)) continue;
        members.insert(id);
        selection.members << id;
        // A node at kNodeDepthLimit is still taken, but its children are not.
        if (depth < kNodeDepthLimit)
            for (const QString& child : children.value(id)) stack.append({depth + 1, child});
    }

    QSet<QString> ancestors;
    for (const QString& anchor : anchors) {
        QStringList noted;
        QSet<QString> met;
        std::optional<QString> current = parents.value(anchor);
        int steps = 0;
        // The climb ends above the root, at a parent missing from the links, at a node already
        // met, which breaks cycles, or at the depth limit.
        while (current && parents.contains(*current) && !met.contains(*current) && steps < kNodeDepthLimit) {
            met.insert(*current);
            // Prepending puts the root first. A member on the way, as when one anchor lies below
            // another, is not noted, but the climb goes on above it.
            if (!members.contains(*current)) noted.prepend(*current);
            ++steps;
            current = parents.value(*current);
        }
        // Anchors often share ancestors: with A and B both below P, the second climb finds R and P
        // again and adds nothing.
        for (const QString& id : noted)
            if (!ancestors.contains(id)) {
                ancestors.insert(id);
                selection.ancestors << id;
            }
    }
    return selection;
}

// Makes the travelling form of a stored row. idToOrigin must already cover the rows of all tables,
// because references may point into any of them.
SqlRow toTransferRow(const QHash<QString, QString>& idToOrigin, const SqlRow& row, const QString& table, bool whole) {
    SqlRow copied = row;
    for (const QString& column : localOnlyColumns()) copied.remove(column);
    if (table == QLatin1String("nodes")) copied.remove(QStringLiteral("embedding"));
    const SqlValue origin = row.value(kOriginId);
    // A row without an origin id takes its own id, the same value that assembleSnapshot records
    // for it in idToOrigin, so references to the row still match.
    copied.insert(kOriginId, isNull(origin) ? row.value(kId) : origin);

    SqlRow result;
    if (const auto ext = sqlText(row.value(kExtJson)); ext && !ext->isEmpty()) {
        try {
            const OrderedJson entries = parseJson(toUtf8(*ext), 64);
            if (entries.is_object())
                for (const auto& [key, value] : entries.items())
                    // An entry no column can hold (an object or array) cannot travel.
                    if (const auto scalar = jsonScalar(value)) result.insert(fromUtf8(key), *scalar);
        } catch (const FormatException&) {
            // Unreadable ext_json is taken as absent.
        }
    }
    // The real columns go in after the ext_json entries, so where both have the same name the
    // column's value wins.
    for (auto column = copied.cbegin(); column != copied.cend(); ++column) result.insert(column.key(), *column);

    // A branch carries the map's row, but not the map's properties.
    if (table == QLatin1String("maps") && !whole) result.remove(QStringLiteral("properties_json"));
    // A reference that holds no text becomes null; a column the row does not have is not added.
    for (const QString& column : referenceColumns(table)) {
        const auto value = result.find(column);
        if (value == result.end()) continue;
        const auto id = sqlText(*value);
        *value = id ? SqlValue(originOf(idToOrigin, *id)) : SqlValue(std::monostate());
    }
    // The list is replaced only when it yields ids; otherwise the stored value travels as it is.
    if (const auto column = idListColumn(table); column && result.contains(*column)) {
        const QStringList ids = idsInJsonList(result.value(*column));
        if (!ids.isEmpty()) {
            OrderedJson list = OrderedJson::array();
            for (const QString& id : ids) list.push_back(toUtf8(originOf(idToOrigin, id)));
            result.insert(*column, fromUtf8(compactJson(list)));
        }
    }
    // If n1 has the origin o1, "node:n1" becomes "node:o1". A target unknown to this map clears
    // the link instead of keeping a local id. The lookup covers the whole map, so a link out of a
    // shared branch keeps its target's origin id. Links without the prefix are left alone.
    if (const auto node = parseNodeLink(result.value(kLink))) {
        const auto target = idToOrigin.constFind(*node);
        result.insert(kLink, target == idToOrigin.cend() ? SqlValue(std::monostate()) : SqlValue(kNodeLinkPrefix + *target));
    }
    return result;
}

// Decides whether a row travels, comparing local ids, so it needs the stored row and not the
// rewritten one. inShare holds ancestors as well as members.
bool rowInShare(const QSet<QString>& inShare, const SqlRow& row, const QString& table, bool whole) {
    if (whole) return true;
    const auto shared = [&](const char* column) {
        const auto id = sqlText(row.value(QString::fromLatin1(column)));
        return id && inShare.contains(*id);
    };
    if (table == QLatin1String("nodes")) return shared("id");
    // An edge needs both of its ends in the share, or it would arrive with one end missing.
    if (table == QLatin1String("edges")) return shared("source_id") && shared("target_id");
    if (table == QLatin1String("boundaries")) {
        const QStringList ids = idsInJsonList(row.value(QStringLiteral("node_ids_json")));
        // A boundary around a and b stays behind when only a is shared. The test for an empty list
        // is needed because all_of is true for no elements.
        return !ids.isEmpty() && std::all_of(ids.cbegin(), ids.cend(), [&](const QString& id) { return inShare.contains(id); });
    }
    if (table == QLatin1String("ai_contributions") || table == QLatin1String("node_chat_messages")) return shared("node_id");
    // The chat of the whole map stays out of a branch, while tables not named here, such as sheets
    // and named styles, travel with all their rows.
    if (table == QLatin1String("map_chat_messages")) return false;
    return true;
}

// The id is trimmed, so "node: n1 " gives n1. A link without the prefix, or with nothing but
// blanks after it, gives none.
std::optional<QString> parseNodeLink(const SqlValue& value) {
    const auto text = sqlText(value);
    if (!text || !text->startsWith(kNodeLinkPrefix)) return std::nullopt;
    const QString id = text->mid(kNodeLinkPrefix.size()).trimmed();
    if (id.isEmpty()) return std::nullopt;
    return id;
}

// Gives the map a participant id if it has none. An existing id is kept, and a map that is not
// found is left alone.
QCoro::Task<> ensureShareParticipant(std::shared_ptr<MapDatabase> database, QString mapId) {
    auto read = database->selectRows(QStringLiteral("SELECT participant_id, rev_counter_next FROM maps WHERE id = ?"),
                                     {mapId});
    const QList<SqlRow> rows = co_await std::move(read);
    if (rows.isEmpty() || !isNull(rows.first().value(QStringLiteral("participant_id")))) co_return;
    const SqlValue counter = rows.first().value(QStringLiteral("rev_counter_next"));
    // A counter already stored goes on from its value; a missing one starts at 1.
    auto write = database->runStatement(
        QStringLiteral("UPDATE maps SET participant_id = ?, rev_counter_next = ? WHERE id = ?"),
        {uuidV4(), isNull(counter) ? SqlValue(qint64(1)) : counter, mapId});
    co_await std::move(write);
}

// Sets the participant id before the time. Each call writes shared_at anew, so it holds the latest
// share.
QCoro::Task<> markMapShared(std::shared_ptr<MapDatabase> database, QString mapId, Timestamp time) {
    auto ensure = ensureShareParticipant(database, mapId);
    co_await std::move(ensure);
    auto write = database->runStatement(QStringLiteral("UPDATE maps SET shared_at = ? WHERE id = ?"),
                                        {time.secondsSinceEpoch(), mapId});
    co_await std::move(write);
}

QCoro::Task<VersionVector> loadMapVersionVector(std::shared_ptr<MapDatabase> database, QString mapId) {
    auto read = database->selectRows(
        QStringLiteral("SELECT participant_id, max_counter FROM map_version_vectors WHERE map_id = ?"), {mapId});
    const QList<SqlRow> rows = co_await std::move(read);
    QList<std::pair<QString, qint64>> entries;
    for (const SqlRow& row : rows) {
        const SqlValue participant = row.value(QStringLiteral("participant_id"));
        const SqlValue counter = row.value(QStringLiteral("max_counter"));
        // Rows without a text participant or an integer counter are skipped.
        if (sqlText(participant) && std::holds_alternative<qint64>(counter))
            entries.append({*sqlText(participant), std::get<qint64>(counter)});
    }
    co_return VersionVector(entries);
}

namespace {

// Rows read between two checks of the time, and the longest the reading holds the event loop.
constexpr int kRowsPerPage = 250;
constexpr std::chrono::milliseconds kReadTurnInterval(10);

// What a snapshot is made of, as one state of the file held it.
struct StoredMap {
    Timestamp now;
    QList<std::pair<QString, QList<PackedResult>>> pages;  // each synced table's rows, a page at a time
    QList<DbDeletion> deletions;
    std::optional<DbMap> map;
    VersionVector context;
};

// Lets the event loop turn when the reading has held it for a while, inside the transaction.
QCoro::Task<> turnWhenDue(MapDatabase& database, std::chrono::steady_clock::time_point& lastTurn) {
    // Returns at once while less than kReadTurnInterval has passed, so calling this before each
    // page costs little.
    if (std::chrono::steady_clock::now() - lastTurn < kReadTurnInterval) co_return;
    auto turn = database.turnEventLoopInTransaction();
    co_await turn;
    // Taken after the turn, so that the time other work used does not count against the reading.
    lastTurn = std::chrono::steady_clock::now();
}

// The rows in rowid order: the order they were written, which the receiving copy keeps as its
// sibling order. A page of rows is read by rowid, a lookup each, whatever else the table holds, and
// the event loop turns between pages, inside one transaction, so that every page sees the same
// file and nothing else runs meanwhile.
QCoro::Task<StoredMap> readStoredMap(std::shared_ptr<MapDatabase> database, QString mapId) {
    StoredMap stored;
    stored.now = Timestamp::now(database->clock());
    // The mark goes in the same transaction: once the event loop has turned in it, its commit, and
    // the wait for the disk, run on a worker.
    auto read = database->inTransaction([&]() -> QCoro::Task<> {
        // The mark comes before the reads, so the map read further down already has its
        // participant id.
        auto mark = markMapShared(database, mapId, stored.now);
        co_await std::move(mark);
        auto open = database->openConnection();
        SqliteConnection* connection = co_await open;
        auto lastTurn = std::chrono::steady_clock::now();
        for (const QString& table : syncedTableNames()) {
            co_await turnWhenDue(*database, lastTurn);
            // Only the rowids are listed up front, then cut into pages: 600 rows are read as 250,
            // 250 and 100.
            const QList<qint64> rowids = rowidsOfMap(*connection, table, mapId);
            QList<PackedResult> pages;
            for (qsizetype first = 0; first < rowids.size(); first += kRowsPerPage) {
                co_await turnWhenDue(*database, lastTurn);
                const qsizetype count = std::min<qsizetype>(kRowsPerPage, rowids.size() - first);
                const SqlArguments page(rowids.cbegin() + first, rowids.cbegin() + first + count);
                pages << connection->queryPacked(QStringLiteral("SELECT * FROM ") + table +
                                                     QStringLiteral(" WHERE rowid IN (") + placeholderList(count) +
                                                     QStringLiteral(") ORDER BY rowid"),
                                                 page);
            }
            stored.pages.append({table, std::move(pages)});
        }
        auto readTombstones = database->deletions().select({QStringLiteral("\"map_id\" = ?"), {mapId}});
        stored.deletions = co_await std::move(readTombstones);
        auto readMap = database->mapById(mapId);
        stored.map = co_await std::move(readMap);
        auto readVector = loadMapVersionVector(database, mapId);
        stored.context = co_await std::move(readVector);
    });
    // The lambda captures locals of this coroutine by reference, so it has to finish here, while
    // they are alive.
    co_await std::move(read);
    co_return stored;
}

// Off the event loop: the rows of a large map take a while to rewrite, and to free.
TransferPayload assembleSnapshot(StoredMap stored, const QStringList& nodeIds, const QString& mapId) {
    QList<std::pair<QString, QList<SqlRow>>> read;  // each table's stored rows
    QHash<QString, QString> idToOrigin;
    // A first pass over all tables fills idToOrigin before any row is rewritten: a sheet names its
    // root node, whose table comes later.
    for (auto& [table, pages] : stored.pages) {
        QList<SqlRow> rows;
        for (const PackedResult& page : pages) rows << rowsByName(page.unpack());
        // Drops each table's packed pages once they are unpacked, so the whole map is not held in
        // both forms.
        pages.clear();
        for (const SqlRow& row : rows) {
            const QString id = requiredText(row, kId, QStringLiteral("a row of %1 has no id").arg(table));
            const auto origin = sqlText(row.value(kOriginId));
            idToOrigin.insert(id, origin ? *origin : id);
        }
        read.append({table, std::move(rows)});
    }

    QList<NodeParentLink> links;
    // The tables are taken by position here and below: maps first, sheets at 1, nodes at 2. This
    // relies on the order of syncedTableNames().
    for (const SqlRow& node : read[2].second) {
        const QString id = *sqlText(node.value(kId));
        requiredText(node, QStringLiteral("sheet_id"), QStringLiteral("node %1 has no sheet").arg(id));
        const auto parent = sqlText(node.value(QStringLiteral("parent_id")));
        links.append({id, parent ? std::optional(*parent) : std::nullopt});
    }
    QStringList roots;
    for (const SqlRow& sheet : read[1].second)
        roots << requiredText(sheet, QStringLiteral("root_node_id"),
                              QStringLiteral("sheet %1 has no root node").arg(*sqlText(sheet.value(kId))));

    // For a whole map the sheets' roots serve as anchors. The selection then only fills the scope,
    // since rowInShare lets each row through, even a node that no root reaches.
    const bool whole = nodeIds.isEmpty();
    const QStringList anchors = whole ? roots : nodeIds;
    const BranchSelection selection = selectBranch(anchors, links);
    // Ancestors are in the share too, so the nodes of a branch arrive with their path up to the
    // root.
    QSet<QString> inShare(selection.ancestors.cbegin(), selection.ancestors.cend());
    inShare.unite(QSet<QString>(selection.members.cbegin(), selection.members.cend()));

    TransferPayload payload;
    for (const auto& [name, rows] : read) {
        TransferTable carried{name, {}};
        CompactRow::Columns names;  // the last row's, which the rows of a table mostly share
        for (const SqlRow& row : rows)
            if (rowInShare(inShare, row, name, whole))
                carried.rows << CompactRow(toTransferRow(idToOrigin, row, name, whole), names);
        payload.tables << std::move(carried);
    }

    // Deletions are not filtered by the selection; a branch carries those of the whole map.
    for (const DbDeletion& deletion : stored.deletions)
        payload.tombstones << TransferTombstone{deletion.targetTable,
                                                deletion.originId,
                                                {deletion.revAuthor, deletion.revCounter},
                                                deletion.deletedAt.toUtc()};

    const QList<CompactRow>& maps = payload.tables.first().rows;
    // Without a row for the map, its local id is used as the origin id.
    const QString mapOriginId = maps.isEmpty() ? mapId : *sqlText(maps.first().value(kOriginId));
    payload.context = stored.context;

    const auto throughOrigins = [&](const QStringList& ids) {
        QStringList origins;
        for (const QString& id : ids) origins << originOf(idToOrigin, id);
        return origins;
    };
    payload.scope.mapOriginId = mapOriginId;
    for (const CompactRow& sheet : payload.tables[1].rows)
        payload.scope.sheetOriginIds << *sqlText(sheet.value(kOriginId));
    payload.scope.anchorOriginIds = throughOrigins(anchors);
    // Anchors given twice, or different ids with the same origin, count once.
    payload.scope.anchorOriginIds.removeDuplicates();
    payload.scope.ancestorOriginIds = throughOrigins(selection.ancestors);
    payload.scope.memberOriginIds = throughOrigins(selection.members);
    payload.scope.memberOriginIds.removeDuplicates();
    payload.scope.whole = whole;

    payload.dbSchemaVersion = kSchemaVersion;
    payload.exportedAt = stored.now.toUtc();
    const std::optional<DbMap>& map = stored.map;
    // Empty when the map was not found or has no participant id.
    payload.senderParticipantId = map && map->participantId ? *map->participantId : QString();
    if (map && map->tombstoneHorizon) payload.tombstoneHorizon = map->tombstoneHorizon->toUtc();
    return payload;
}

}  // namespace

QCoro::Task<TransferPayload> buildShareSnapshot(std::shared_ptr<MapDatabase> database, QStringList nodeIds,
                                                QString mapId) {
    auto read = readStoredMap(database, mapId);
    StoredMap stored = co_await std::move(read);
    // The lambda is mutable because it moves the stored rows on into assembleSnapshot, which uses
    // them up on the worker.
    auto assemble = runOnWorker([stored = std::move(stored), nodeIds = std::move(nodeIds), mapId]() mutable {
        return assembleSnapshot(std::move(stored), nodeIds, mapId);
    });
    TransferPayload payload = co_await std::move(assemble);
    co_return payload;
}

// Builds the full payload and returns only its counts, so the numbers follow the same selection
// rules as a real share. Members are counted by origin id, after duplicates are removed.
QCoro::Task<ShareScopeSize> shareSnapshotScopeSize(std::shared_ptr<MapDatabase> database, QStringList nodeIds,
                                                   QString mapId) {
    auto read = readStoredMap(database, mapId);
    StoredMap stored = co_await std::move(read);
    auto assemble = runOnWorker([stored = std::move(stored), nodeIds = std::move(nodeIds), mapId]() mutable {
        const TransferPayload payload = assembleSnapshot(std::move(stored), nodeIds, mapId);
        return ShareScopeSize{int(payload.scope.memberOriginIds.size()), int(payload.scope.ancestorOriginIds.size())};
    });
    co_return co_await std::move(assemble);
}

}  // namespace tarnwell
