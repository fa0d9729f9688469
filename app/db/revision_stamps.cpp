// Revision stamps of synced writes and tombstones of deletes from shared maps.

#include "app/db/db_errors.h"
#include "app/db/map_database.h"
#include "app/db/revision_statements.h"
#include "app/db/statement_group.h"

namespace tarnwell {

namespace {

// Stamps and tombstones need a row's id, map and origin.
void requireSyncedTable(const SqlTable& table, bool needsMapId) {
    const auto has = [&](const char* name) {
        for (const auto& column : table.columns())
            if (column.name == QLatin1String(name)) return true;
        return false;
    };
    // A table with id and origin_id but no map_id can be stamped, since the caller names the map,
    // but not deleted from with tombstones.
    if (!has("id") || !has("origin_id") || (needsMapId && !has("map_id")))
        throw ArgumentError(QStringLiteral("Table %1 carries no revision columns").arg(table.tableName()));
}

}  // namespace

QCoro::Task<> MapDatabase::writeThenStamp(QStringList ids, QString mapId, TableId table, QCoro::Task<> write,
                                          bool skipStamp) {
    auto self = shared_from_this();
    std::vector<QCoro::Task<>> tasks;
    tasks.push_back(std::move(write));
    // The stamp is an UPDATE by id, so it comes after the write: a newly inserted row must exist
    // to be found.
    if (!skipStamp) tasks.push_back(stampRevision(std::move(ids), std::move(mapId), table));
    auto all = awaitAll(std::move(tasks));
    co_await all;
}

QCoro::Task<> MapDatabase::stampRevision(QStringList ids, QString mapId, TableId table) {
    auto self = shared_from_this();
    // stampRowsOn advances the map's counter even when no row matches, so an empty list must stop
    // here or it would use up a value.
    if (ids.isEmpty()) co_return;
    const SqlTable target(table);
    requireSyncedTable(target, /*needsMapId=*/false);
    const SqlFilter chosen = columnInIds(QStringLiteral("id"), ids);
    auto open = openConnection();
    SqliteConnection* connection = co_await open;
    // If the map's next counter is 7, it becomes 8 and every chosen row gets 7.
    stampRowsOn(*connection, target.tableName(), chosen, mapId);
}

QCoro::Task<> MapDatabase::deleteWithTombstones(TableId table, SqlFilter condition) {
    auto self = shared_from_this();
    const SqlTable target(table);
    // The condition may choose rows of several maps; each row's map_id tells which map's counter
    // and participant its tombstone takes.
    requireSyncedTable(target, /*needsMapId=*/true);
    // Taken once, before waiting for the connection, so all tombstones of this delete carry the
    // same second.
    const qint64 deletedAt = Timestamp::now(clock()).secondsSinceEpoch();
    auto open = openConnection();
    SqliteConnection* connection = co_await open;
    deleteWithTombstonesOn(*connection, target.tableName(), condition, deletedAt);
}

}  // namespace tarnwell
