// Revision stamps of synced writes and tombstones of deletes from shared maps.

#include "app/db/db_errors.h"
#include "app/db/map_database.h"
#include "app/db/statement_group.h"
#include "app/security/master_key.h"

#include "app/core/uuid.h"

namespace tarnwell {

namespace {

// Stamps and tombstones need a row's id, map and origin.
void requireSyncedTable(const SqlTable& table, bool needsMapId) {
    const auto has = [&](const char* name) {
        for (const auto& column : table.columns())
            if (column.name == QLatin1String(name)) return true;
        return false;
    };
    if (!has("id") || !has("origin_id") || (needsMapId && !has("map_id")))
        throw ArgumentError(QStringLiteral("Table %1 carries no revision columns").arg(table.tableName()));
}

// Runs every statement even after one failed, then reports the first failure.
class StatementGroup {
public:
    explicit StatementGroup(SqliteConnection& connection) : connection_(connection) {}
    void run(const QString& sql, const SqlArguments& arguments) {
        try {
            connection_.execute(sql, arguments);
        } catch (...) {
            if (!first_) first_ = std::current_exception();
        }
    }
    QList<SqlRow> query(const QString& sql, const SqlArguments& arguments) {
        try {
            return connection_.query(sql, arguments);
        } catch (...) {
            if (!first_) first_ = std::current_exception();
            return {};
        }
    }
    void finish() const {
        if (first_) std::rethrow_exception(first_);
    }

private:
    SqliteConnection& connection_;
    std::exception_ptr first_;
};

}  // namespace

QCoro::Task<> MapDatabase::writeThenStamp(QStringList ids, QString mapId, TableId table, QCoro::Task<> write,
                                          bool skipStamp) {
    auto self = shared_from_this();
    std::vector<QCoro::Task<>> tasks;
    tasks.push_back(std::move(write));
    if (!skipStamp) tasks.push_back(stampRevision(std::move(ids), std::move(mapId), table));
    auto all = awaitAll(std::move(tasks));
    co_await all;
}

QCoro::Task<> MapDatabase::stampRevision(QStringList ids, QString mapId, TableId table) {
    auto self = shared_from_this();
    if (ids.isEmpty()) co_return;
    const SqlTable target(table);
    requireSyncedTable(target, /*needsMapId=*/false);
    const SqlFilter chosen = columnInIds(QStringLiteral("id"), ids);
    auto open = openConnection();
    SqliteConnection* connection = co_await open;

    StatementGroup group(*connection);
    group.run(QStringLiteral("UPDATE maps SET participant_id = COALESCE(participant_id, ?), "
                             "rev_counter_next = COALESCE(rev_counter_next, 1) WHERE id = ?"),
              {uuidV4(), mapId});
    group.run(QStringLiteral("UPDATE maps SET rev_counter_next = COALESCE(rev_counter_next, 1) + 1 WHERE id = ?"),
              {mapId});
    SqlArguments stampArguments{mapId, mapId};
    stampArguments << chosen.arguments;
    group.run(QStringLiteral("UPDATE ") + quoted(target.tableName()) +
                  QStringLiteral(" SET origin_id = COALESCE(origin_id, id), "
                                 "rev_author = (SELECT participant_id FROM maps WHERE id = ?), "
                                 "rev_counter = (SELECT rev_counter_next - 1 FROM maps WHERE id = ?) WHERE ") +
                  chosen.sql,
              stampArguments);
    group.run(QStringLiteral("INSERT INTO map_version_vectors (map_id, participant_id, max_counter) "
                             "SELECT id, participant_id, rev_counter_next - 1 FROM maps "
                             "WHERE id = ? AND participant_id IS NOT NULL "
                             "ON CONFLICT(map_id, participant_id) DO UPDATE SET "
                             "max_counter = MAX(max_counter, excluded.max_counter)"),
              {mapId});
    group.finish();
}

QCoro::Task<> MapDatabase::deleteWithTombstones(TableId table, SqlFilter condition) {
    auto self = shared_from_this();
    const SqlTable target(table);
    requireSyncedTable(target, /*needsMapId=*/true);
    const QString name = quoted(target.tableName());
    const QString chosen = QStringLiteral("(") + condition.sql + u')';
    const qint64 deletedAt = Timestamp::now(clock()).secondsSinceEpoch();
    auto open = openConnection();
    SqliteConnection* connection = co_await open;

    // Atomic on its own and one commit for all tombstones; inside a caller's transaction it nests.
    connection->execute(QStringLiteral("SAVEPOINT tw_tombstones"));
    StatementGroup group(*connection);
    group.run(QStringLiteral("UPDATE maps SET rev_counter_next = COALESCE(rev_counter_next, 1) + 1 "
                             "WHERE shared_at IS NOT NULL AND id IN (SELECT map_id FROM ") +
                  name + QStringLiteral(" WHERE ") + chosen + u')',
              condition.arguments);
    // Tombstone ids come from the platform's secure random source, so the rows are read first.
    const QList<SqlRow> deleted = group.query(
        QStringLiteral("SELECT map_id, COALESCE(origin_id, id) AS origin, "
                       "(SELECT participant_id FROM maps WHERE maps.id = ") +
            name + QStringLiteral(".map_id) AS author, (SELECT rev_counter_next - 1 FROM maps WHERE maps.id = ") +
            name + QStringLiteral(".map_id) AS counter FROM ") + name + QStringLiteral(" WHERE ") + chosen +
            QStringLiteral(" AND map_id IN (SELECT id FROM maps WHERE shared_at IS NOT NULL AND "
                           "participant_id IS NOT NULL)"),
        condition.arguments);
    for (const SqlRow& row : deleted) {
        group.run(QStringLiteral("INSERT OR REPLACE INTO deletions (id, map_id, table_name, origin_id, rev_author, "
                                 "rev_counter, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                  {QString::fromLatin1(randomSecretBytes(16).toHex()), row.value(QStringLiteral("map_id")),
                   target.tableName(), row.value(QStringLiteral("origin")), row.value(QStringLiteral("author")),
                   row.value(QStringLiteral("counter")), deletedAt});
    }
    group.run(QStringLiteral("INSERT INTO map_version_vectors (map_id, participant_id, max_counter) "
                             "SELECT id, participant_id, rev_counter_next - 1 FROM maps "
                             "WHERE participant_id IS NOT NULL AND shared_at IS NOT NULL AND id IN (SELECT map_id FROM ") +
                  name + QStringLiteral(" WHERE ") + chosen +
                  QStringLiteral(") ON CONFLICT(map_id, participant_id) DO UPDATE SET "
                                 "max_counter = MAX(max_counter, excluded.max_counter)"),
              condition.arguments);
    group.run(QStringLiteral("DELETE FROM ") + name + QStringLiteral(" WHERE ") + chosen, condition.arguments);
    // Every statement stays in effect, failed or not, as without the savepoint.
    connection->execute(QStringLiteral("RELEASE tw_tombstones"));
    group.finish();
}

}  // namespace tarnwell
