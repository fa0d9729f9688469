// The small queries and writes of the map library, the editor's saved views and map touches.

#include "app/db/map_database.h"
#include "app/core/json.h"
#include "app/core/uuid.h"
#include "app/db/statement_group.h"
#include "app/model/stored_json.h"

#include <algorithm>
#include <functional>

namespace tarnwell {

namespace {

// Rows deleted between two turns of the event loop: a few milliseconds of work, as for the writes
// (a deleted row costs about what a written one does, its indexes included).
constexpr qsizetype kRowsDeletedPerTurn = 256;

// The map's rows a range of rowids at a time, the event loop turning between ranges (inside the
// caller's transaction, so the other work waits and sees the map whole or gone).
template <class Table>
QCoro::Task<> deleteRowsOfMap(MapDatabase& database, Table& table, QString mapId) {
    // Deletes in ranges over the sorted rowids. With 600 rows the ranges cover indexes 0 to 255,
    // 256 to 511 and 512 to 599, with a turn of the event loop before the second and the third. No
    // rows means no delete statement at all.
    auto open = database.openConnection();
    SqliteConnection* connection = co_await open;
    // The ranges rely on the rowids coming in ascending order: BETWEEN with its bounds reversed
    // matches nothing. Rowids of other maps may lie inside a range, which is why the delete tests
    // map_id as well.
    const QList<qint64> rowids = rowidsOfMap(*connection, table.tableName(), mapId);
    for (qsizetype first = 0; first < rowids.size(); first += kRowsDeletedPerTurn) {
        if (first > 0) {
            auto turn = database.turnEventLoopInTransaction();
            co_await turn;
        }
        // Inclusive, because BETWEEN takes in both ends: for the last range of 600 rows, min(512 +
        // 256, 600) - 1 gives 599.
        const qsizetype last = std::min<qsizetype>(first + kRowsDeletedPerTurn, rowids.size()) - 1;
        // The unary plus keeps the engine on the rowid range rather than the map's index.
        auto remove = table.deleteWhere(
            {QStringLiteral("rowid BETWEEN ? AND ? AND +map_id = ?"), {rowids[first], rowids[last], mapId}});
        co_await remove;
    }
}

}  // namespace

QCoro::Task<ReadableRows<DbMap>> MapDatabase::listMapsByLastOpened() {
    // A member coroutine holds only a bare this. This reference keeps the database alive across
    // the suspensions, here and in the methods below, and requires that a shared_ptr owns the
    // database.
    auto self = shared_from_this();
    // IS NULL yields 0 for opened maps and 1 for the others, so opened maps come first, latest
    // first, and those never opened come last.
    auto read = maps().selectReadable({}, QStringLiteral("last_opened IS NULL, last_opened DESC"));
    co_return co_await read;
}

// Pages by id: the caller passes the last id it received, and the strict comparison keeps that row
// from being repeated. Unlike an offset, this doesn't skip rows when earlier ones are deleted
// between pages.
QCoro::Task<ReadableRows<DbMap>> MapDatabase::listMapsAfter(QString afterId, int limit) {
    auto self = shared_from_this();
    const SqlFilter after{QStringLiteral("\"id\" > ?"), {afterId}};
    // The limit travels at the end of the ordering text, as in "id" LIMIT 50. SQLite takes a
    // negative limit as no limit.
    auto read = maps().selectReadable(after, QStringLiteral("\"id\" LIMIT %1").arg(limit));
    co_return co_await read;
}

QCoro::Task<> MapDatabase::renameMap(QString mapId, QString title) {
    MapsCompanion changes;
    changes.title = title;
    // Not a coroutine: it passes on the task of updateMapRowStamped, whose own frame takes over
    // the moved arguments.
    return updateMapRowStamped(std::move(mapId), std::move(changes));
}

QCoro::Task<> MapDatabase::updateMapRowStamped(QString mapId, MapsCompanion changes) {
    auto self = shared_from_this();
    // Set here for every caller, replacing any modifiedAt already in the changes.
    changes.modifiedAt = Timestamp::now(clock());
    // The lambda captures nothing, because captures live in the lambda object and not in the
    // coroutine's frame. The changes and the id are parameters by value, so they last as long as
    // the task; the database reference is covered by self.
    auto update = [](MapDatabase& database, MapsCompanion changes, QString mapId) -> QCoro::Task<> {
        auto write = database.maps().update(changes, columnEquals("id", mapId));
        co_await write;
    };
    auto stamped = writeThenStamp({mapId}, mapId, TableId::maps, update(*this, std::move(changes), mapId));
    co_await stamped;
}

QCoro::Task<> MapDatabase::deleteMapAndRows(QString mapId) {
    auto self = shared_from_this();
    auto work = inTransaction([this, mapId]() -> QCoro::Task<> {
        // Dependants first; the foreign keys are declared but not enforced.
        const std::function<QCoro::Task<>()> steps[] = {
            [&] { return deleteRowsOfMap(*this, nodeChatMessages(), mapId); },
            [&] { return deleteRowsOfMap(*this, mapChatMessages(), mapId); },
            [&] { return deleteRowsOfMap(*this, aiContributions(), mapId); },
            [&] { return deleteRowsOfMap(*this, edges(), mapId); },
            [&] { return deleteRowsOfMap(*this, boundaries(), mapId); },
            [&] { return deleteRowsOfMap(*this, namedStyles(), mapId); },
            [&] { return deleteRowsOfMap(*this, nodes(), mapId); },
            [&] { return deleteRowsOfMap(*this, sheets(), mapId); },
            [&] { return deleteRowsOfMap(*this, deletions(), mapId); },
            [&] { return deleteRowsOfMap(*this, syncPeers(), mapId); },
            [&] { return deleteRowsOfMap(*this, mapVersionVectors(), mapId); },
            [&] { return deleteRowsOfMap(*this, mapViewStates(), mapId); },
        };
        // QCoro tasks start running as soon as they are created, so the steps are stored as
        // functions and each is called only when the one before has finished. A list of tasks
        // would start all the deletes at once.
        for (const auto& step : steps) {
            auto remove = step();
            co_await remove;
        }
        // This opens a transaction of its own inside the current one, so inTransaction has to
        // accept nested calls.
        auto runs = deleteAnalysisRunsOfMap(mapId);
        co_await runs;
        auto map = maps().deleteWhere(columnEquals("id", mapId));
        co_await map;
    });
    co_await work;
}

QCoro::Task<> MapDatabase::deleteAnalysisRunsOfMap(QString mapId) {
    auto self = shared_from_this();
    // Events and run nodes carry no map id in these statements; they are found through
    // analysis_runs. The runs must therefore go last: with them deleted first, the subqueries
    // would find nothing and the dependent rows would stay behind.
    auto work = inTransaction([this, mapId]() -> QCoro::Task<> {
        const SqlArguments arguments{mapId};
        auto events = runStatement(
            QStringLiteral("DELETE FROM analysis_run_events WHERE run_id IN (SELECT id FROM analysis_runs WHERE map_id = ?)"),
            arguments);
        co_await events;
        auto runNodes = runStatement(
            QStringLiteral("DELETE FROM analysis_run_nodes WHERE run_id IN (SELECT id FROM analysis_runs WHERE map_id = ?)"),
            arguments);
        co_await runNodes;
        auto runs = runStatement(QStringLiteral("DELETE FROM analysis_runs WHERE map_id = ?"), arguments);
        co_await runs;
    });
    co_await work;
}

QCoro::Task<> MapDatabase::deleteAiContributions(QStringList ids) {
    auto self = shared_from_this();
    // No ids means no tombstones and no change notice.
    if (ids.isEmpty()) co_return;
    auto remove = deleteWithTombstones(TableId::aiContributions, columnInIds(QStringLiteral("id"), ids));
    // Awaited before the notice below, so listeners that read again find the rows already gone; if
    // the delete throws, no notice goes out.
    co_await remove;
    // The badges and contribution lists of an open map follow the rows like any typed delete.
    noteChange({TableId::aiContributions, ChangeKind::remove});
}

QCoro::Task<> MapDatabase::deleteTombstones(QStringList ids) {
    auto self = shared_from_this();
    if (ids.isEmpty()) co_return;
    auto remove = deletions().deleteWhere(columnInIds(QStringLiteral("id"), ids));
    co_await remove;
}

QCoro::Task<> MapDatabase::raiseTombstoneHorizon(QString mapId, Timestamp horizon) {
    auto self = shared_from_this();
    MapsCompanion changes;
    changes.tombstoneHorizon = horizon;
    // Never lowered: a receiver relies on it to tell which deletions may have been forgotten.
    const SqlFilter laterOnly{
        QStringLiteral("\"id\" = ? AND (\"tombstone_horizon\" IS NULL OR \"tombstone_horizon\" < ?)"),
        {mapId, horizon.secondsSinceEpoch()}};
    auto update = maps().update(changes, laterOnly);
    co_await update;
}

QCoro::Task<QList<DbSyncPeer>> MapDatabase::syncPeersOfMap(QString mapId) {
    auto self = shared_from_this();
    auto read = syncPeers().select(columnEquals("map_id", mapId));
    co_return co_await read;
}

QCoro::Task<> MapDatabase::recordSyncPeer(Timestamp lastSyncedAt, QString mapId, QString peerParticipantId,
                                          VersionVector vector) {
    // Keeps one row for a map and peer by looking up the pair first. A first sync finds nothing
    // and inserts under a new UUID; a later one finds that id, and the insert turns into an
    // update.
    auto self = shared_from_this();
    auto read = selectRows(QStringLiteral("SELECT id FROM sync_peers WHERE map_id = ? AND peer_participant_id = ?"),
                           {mapId, peerParticipantId});
    const QList<SqlRow> rows = co_await read;
    const SqlValue existing = rows.isEmpty() ? SqlValue() : rows.first().value(QStringLiteral("id"));
    const SqlValue id = isNull(existing) ? SqlValue(uuidV4()) : existing;
    // The conflict clause watches only the id, so reusing the id found above is what makes this an
    // update; a fresh id would add a second row for the same peer.
    auto write = runStatement(
        QStringLiteral("INSERT INTO sync_peers (id, map_id, peer_participant_id, last_synced_at, peer_vector_json) "
                       "VALUES (?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET map_id = excluded.map_id, "
                       "peer_participant_id = excluded.peer_participant_id, last_synced_at = excluded.last_synced_at, "
                       "peer_vector_json = excluded.peer_vector_json"),
        {id, mapId, peerParticipantId, lastSyncedAt.secondsSinceEpoch(), fromUtf8(compactJson(vector.toJson()))});
    co_await write;
}

namespace {
// At equal times "user" sorts before "system" and "system" before "assistant".
QString chatMessageOrder() { return QStringLiteral("\"created_at\" ASC, \"role\" DESC, \"id\" ASC"); }
}  // namespace

QCoro::Task<QList<DbNodeChatMessage>> MapDatabase::nodeChatMessages(QString mapId, QString nodeId) {
    auto self = shared_from_this();
    const SqlFilter filter{QStringLiteral("\"map_id\" = ? AND \"node_id\" = ?"), {mapId, nodeId}};
    // nodeChatMessages() without arguments is the table, not this query. The id at the end of the
    // ordering settles messages with equal time and role, so repeated reads give the same order.
    auto read = nodeChatMessages().select(filter, chatMessageOrder());
    co_return co_await read;
}

QCoro::Task<QList<DbMapChatMessage>> MapDatabase::mapChatMessages(QString mapId) {
    auto self = shared_from_this();
    const SqlFilter filter{QStringLiteral("\"map_id\" = ?"), {mapId}};
    auto read = mapChatMessages().select(filter, chatMessageOrder());
    co_return co_await read;
}

QCoro::Task<std::optional<DbMapViewState>> MapDatabase::viewStateFor(QString mapId, QString sheetId) {
    auto self = shared_from_this();
    const SqlFilter filter{QStringLiteral("\"map_id\" = ? AND \"sheet_id\" = ?"), {mapId, sheetId}};
    auto read = mapViewStates().selectFirstOrNull(filter);
    co_return co_await read;
}

QCoro::Task<> MapDatabase::saveViewState(QString mapId, QString sheetId, double centreDx, double centreDy,
                                         double scale) {
    auto self = shared_from_this();
    // The newest time is read and the new row written in one transaction, because the time stored
    // depends on the one read.
    auto work = inTransaction([this, mapId, sheetId, centreDx, centreDy, scale]() -> QCoro::Task<> {
        const Timestamp now = Timestamp::now(clock());
        // The newest row of the whole map, whichever sheet it belongs to, since the sheets are
        // ranked against each other.
        auto readNewest = mapViewStates().selectFirstOrNull(columnEquals("map_id", mapId), QStringLiteral("saved_at DESC"));
        const std::optional<DbMapViewState> newest = co_await readNewest;
        Timestamp savedAt = now;
        // Whole seconds are stored: the sheet saved last must still be strictly newest.
        if (newest && newest->savedAt.secondsSinceEpoch() >= now.secondsSinceEpoch()) {
            // Say the clock reads 1000 and sheet A is newest at 1000: saving B stores 1001, saving
            // B again keeps 1001, and saving A then stores 1002. The same holds after the clock
            // was set back: with A at 5000 and now at 1000, B gets 5001. If the next second can't
            // be represented, the newest time is reused.
            savedAt = newest->sheetId == sheetId
                          ? newest->savedAt
                          : Timestamp::tryFromSecondsSinceEpoch(newest->savedAt.secondsSinceEpoch() + 1)
                                .value_or(newest->savedAt);
        }
        MapViewStatesCompanion row;
        row.mapId = mapId;
        row.sheetId = sheetId;
        row.scale = scale;
        row.centreDx = centreDx;
        row.centreDy = centreDy;
        row.savedAt = savedAt;
        auto upsert = mapViewStates().upsert(row);
        co_await upsert;
    });
    co_await work;
}

QCoro::Task<std::optional<QString>> MapDatabase::lastViewedSheetId(QString mapId) {
    auto self = shared_from_this();
    // Picks one clear row because saveViewState gives a newly viewed sheet a later time than the
    // others. A map without saved views yields nullopt.
    auto read = mapViewStates().selectFirstOrNull(columnEquals("map_id", mapId), QStringLiteral("saved_at DESC"));
    const std::optional<DbMapViewState> newest = co_await read;
    if (!newest) co_return std::nullopt;
    co_return newest->sheetId;
}

QCoro::Task<> MapDatabase::markMapOpened(QString mapId) {
    // Writes last_opened alone and doesn't go through updateMapRowStamped, so opening a map leaves
    // its modification time as it was.
    auto self = shared_from_this();
    MapsCompanion changes;
    changes.lastOpened = std::optional<Timestamp>(Timestamp::now(clock()));
    auto update = maps().update(changes, columnEquals("id", mapId));
    co_await update;
}

QCoro::Task<> MapDatabase::markMapModified(QString mapId) {
    // Changes just the time, with a plain update that bypasses writeThenStamp.
    auto self = shared_from_this();
    MapsCompanion changes;
    changes.modifiedAt = Timestamp::now(clock());
    auto update = maps().update(changes, columnEquals("id", mapId));
    co_await update;
}

QCoro::Task<> MapDatabase::saveMapSettings(QString mapId, MapSettings settings) {
    MapsCompanion changes;
    // The settings are serialised during the call itself, before any task exists, so an exception
    // from it reaches the caller directly and not through co_await.
    changes.propertiesJson = std::optional<QString>(storedJsonText(settings));
    return updateMapRowStamped(std::move(mapId), std::move(changes));
}

}  // namespace tarnwell
