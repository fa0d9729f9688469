#include "app/db/revision_statements.h"

#include "app/db/sqlite_connection.h"
#include "app/db/stored_value.h"
#include "app/storage/master_key.h"

#include "app/core/uuid.h"

namespace tarnwell {

namespace {

// Runs every statement even after one failed, then reports the first failure. Once the engine has
// rolled the surrounding transaction back by itself, the rest is skipped: it would run outside it.
class StatementGroup {
public:
    explicit StatementGroup(SqliteConnection& connection)
        : connection_(connection), startedInTransaction_(connection.inTransaction()) {}
    void run(const QString& sql, const SqlArguments& arguments) {
        if (rolledBack()) return;
        try {
            connection_.execute(sql, arguments);
        } catch (...) {
            if (!first_) first_ = std::current_exception();
        }
    }
    QList<SqlRow> query(const QString& sql, const SqlArguments& arguments) {
        if (rolledBack()) return {};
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
    bool rolledBack() const { return startedInTransaction_ && !connection_.inTransaction(); }

    SqliteConnection& connection_;
    const bool startedInTransaction_;
    std::exception_ptr first_;
};

// The map's participant and next counter value, set on its first stamp.
const QString kEnsureParticipant = QStringLiteral(
    "UPDATE maps SET participant_id = COALESCE(participant_id, ?), "
    "rev_counter_next = COALESCE(rev_counter_next, 1) WHERE id = ?");
const QString kTakeCounter =
    QStringLiteral("UPDATE maps SET rev_counter_next = COALESCE(rev_counter_next, 1) + 1 WHERE id = ?");
const QString kRecordCounter = QStringLiteral(
    "INSERT INTO map_version_vectors (map_id, participant_id, max_counter) "
    "SELECT id, participant_id, rev_counter_next - 1 FROM maps "
    "WHERE id = ? AND participant_id IS NOT NULL "
    "ON CONFLICT(map_id, participant_id) DO UPDATE SET "
    "max_counter = MAX(max_counter, excluded.max_counter)");

}  // namespace

void stampRowsOn(SqliteConnection& connection, const QString& table, const SqlFilter& chosen, const SqlValue& mapId) {
    StatementGroup group(connection);
    group.run(kEnsureParticipant, {uuidV4(), mapId});
    group.run(kTakeCounter, {mapId});
    SqlArguments stampArguments{mapId, mapId};
    stampArguments << chosen.arguments;
    group.run(QStringLiteral("UPDATE ") + quoted(table) +
                  QStringLiteral(" SET origin_id = COALESCE(origin_id, id), "
                                 "rev_author = (SELECT participant_id FROM maps WHERE id = ?), "
                                 "rev_counter = (SELECT rev_counter_next - 1 FROM maps WHERE id = ?) WHERE ") +
                  chosen.sql,
              stampArguments);
    group.run(kRecordCounter, {mapId});
    group.finish();
}

std::optional<RevisionStamp> takeRevisionOn(SqliteConnection& connection, const SqlValue& mapId) {
    connection.execute(kEnsureParticipant, {uuidV4(), mapId});
    connection.execute(kTakeCounter, {mapId});
    const SqlResult taken = connection.queryValues(
        QStringLiteral("SELECT participant_id, rev_counter_next - 1 FROM maps WHERE id = ?"), {mapId}, 1);
    // Once the map's row exists, the two statements above have set both.
    if (taken.rows.isEmpty()) return std::nullopt;
    return RevisionStamp{storedText(taken.rows.first().value(0)), storedInteger(taken.rows.first().value(1))};
}

void recordRevisionOn(SqliteConnection& connection, const SqlValue& mapId) {
    connection.execute(kRecordCounter, {mapId});
}

namespace {

// Takes the next counter value of every shared map the chosen rows belong to, leaves a tombstone
// for each of those rows whose map has a participant, and records the counter in its vector.
void recordTombstonesOn(StatementGroup& group, const QString& table, const QString& condition,
                        const SqlArguments& arguments, qint64 deletedAt) {
    const QString name = quoted(table);
    group.run(QStringLiteral("UPDATE maps SET rev_counter_next = COALESCE(rev_counter_next, 1) + 1 "
                             "WHERE shared_at IS NOT NULL AND id IN (SELECT map_id FROM ") +
                  name + QStringLiteral(" WHERE ") + condition + u')',
              arguments);
    // Tombstone ids come from the platform's secure random source, so the rows are read first.
    const QList<SqlRow> deleted = group.query(
        QStringLiteral("SELECT map_id, COALESCE(origin_id, id) AS origin, "
                       "(SELECT participant_id FROM maps WHERE maps.id = ") +
            name + QStringLiteral(".map_id) AS author, (SELECT rev_counter_next - 1 FROM maps WHERE maps.id = ") +
            name + QStringLiteral(".map_id) AS counter FROM ") + name + QStringLiteral(" WHERE ") + condition +
            QStringLiteral(" AND map_id IN (SELECT id FROM maps WHERE shared_at IS NOT NULL AND "
                           "participant_id IS NOT NULL)"),
        arguments);
    for (const SqlRow& row : deleted) {
        group.run(QStringLiteral("INSERT OR REPLACE INTO deletions (id, map_id, table_name, origin_id, rev_author, "
                                 "rev_counter, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                  {QString::fromLatin1(randomSecretBytes(16).toHex()), row.value(QStringLiteral("map_id")), table,
                   row.value(QStringLiteral("origin")), row.value(QStringLiteral("author")),
                   row.value(QStringLiteral("counter")), deletedAt});
    }
    group.run(
        QStringLiteral("INSERT INTO map_version_vectors (map_id, participant_id, max_counter) "
                       "SELECT id, participant_id, rev_counter_next - 1 FROM maps "
                       "WHERE participant_id IS NOT NULL AND shared_at IS NOT NULL AND id IN (SELECT map_id FROM ") +
            name + QStringLiteral(" WHERE ") + condition +
            QStringLiteral(") ON CONFLICT(map_id, participant_id) DO UPDATE SET "
                           "max_counter = MAX(max_counter, excluded.max_counter)"),
        arguments);
}

}  // namespace

void deleteWithTombstonesOn(SqliteConnection& connection, const QString& table, const SqlFilter& chosen,
                            qint64 deletedAt) {
    const QString name = quoted(table);
    const QString condition = QStringLiteral("(") + chosen.sql + u')';
    // One commit for all tombstones; inside a caller's transaction it nests.
    connection.execute(QStringLiteral("SAVEPOINT tw_tombstones"));
    StatementGroup group(connection);
    // Counters and tombstones are kept for shared maps only: with none in the file, each of their
    // statements would look the chosen rows up again for nothing.
    const bool anyShared =
        !group.query(QStringLiteral("SELECT 1 FROM maps WHERE shared_at IS NOT NULL LIMIT 1"), {}).isEmpty();
    if (anyShared) recordTombstonesOn(group, table, condition, chosen.arguments, deletedAt);
    group.run(QStringLiteral("DELETE FROM ") + name + QStringLiteral(" WHERE ") + condition, chosen.arguments);
    // Every statement stays in effect, failed or not, as without the savepoint; a failure to
    // release it is reported only when nothing failed before.
    group.run(QStringLiteral("RELEASE tw_tombstones"), {});
    group.finish();
}

}  // namespace tarnwell
