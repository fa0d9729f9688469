/*
 * Finds out which schema version a database file has and brings it to kSchemaVersion, creating
 * everything in a new file or running the missing version steps on an old one.
 * applyMigrationStrategy reads the stored version, calls one of the strategy's two callbacks and
 * writes the new version last. The steps use small helpers that look at the file before changing
 * it, so a step repeated after an interruption skips what is already there. Step 10 also fills in
 * values, once its columns and tables exist.
 */
#include "app/db/schema_migration.h"

#include "app/db/dangling_data_sweep.h"
#include "app/db/schema_creation.h"
#include "app/db/sqlite_connection.h"
#include "app/db/stored_value.h"
#include "app/logging/logger.h"

#include "app/core/uuid.h"

namespace tarnwell {

namespace {

// Every table here except maps needs a map_id column, because the back-fill finds a row's author
// through it.
constexpr TableId kSyncTables[] = {
    TableId::maps,          TableId::sheets,          TableId::nodes,
    TableId::edges,         TableId::namedStyles,     TableId::boundaries,
    TableId::aiContributions, TableId::nodeChatMessages, TableId::mapChatMessages,
};

const QString& nameOf(TableId table) { return tableSchema(table).name; }

void createTableIfMissing(SqliteConnection& connection, TableId table) {
    if (!tableExists(connection, nameOf(table))) createTable(connection, table);
}

// Adds the columns to the table when the table exists.
void addColumnsToExisting(SqliteConnection& connection, TableId table, std::initializer_list<const char*> columns) {
    if (!tableExists(connection, nameOf(table))) return;
    for (const char* column : columns) addColumnIfMissing(connection, table, QLatin1String(column));
}

// A file without a version that already holds maps comes from a build older than the version
// field: it is upgraded, never created over.
int effectiveVersion(SqliteConnection& connection, qint64 stored) {
    if (stored == 0 && tableExists(connection, nameOf(TableId::maps))) return 1;
    return static_cast<int>(stored);
}

}  // namespace

bool tableExists(SqliteConnection& connection, const QString& table) {
    const SqlArguments arguments{QStringLiteral("table"), table};
    return !connection.query(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = ? AND name = ? LIMIT 1"),
                             arguments, 1)
                .isEmpty();
}

bool columnExists(SqliteConnection& connection, const QString& table, const QString& column) {
    // The name becomes part of the statement text, hence the quoting. A table not in the file
    // gives no rows, so the answer is false rather than an error.
    const auto rows = connection.query(QStringLiteral("PRAGMA table_info(") + quoted(table) + u')');
    for (const SqlRow& row : rows) {
        if (storedText(row.value(QStringLiteral("name"))) == column) return true;
    }
    return false;
}

void createTable(SqliteConnection& connection, TableId table) {
    connection.execute(tableSchema(table).createStatement());
}

void addColumnIfMissing(SqliteConnection& connection, TableId table, const QString& column) {
    const TableSchema& schema = tableSchema(table);
    if (columnExists(connection, schema.name, column)) return;
    for (const ColumnDefinition& definition : schema.columns) {
        if (definition.name != column) continue;
        connection.execute(QStringLiteral("ALTER TABLE ") + quoted(schema.name) + QStringLiteral(" ADD COLUMN ") +
                           definition.definition() + u';');
        return;
    }
    // Reached when neither the file nor the declaration has the column. A version step can
    // therefore name only columns the current declaration still contains, or upgrading an old file
    // fails here.
    throw ArgumentError(QStringLiteral("Table %1 declares no column %2").arg(schema.name, column));
}

QList<TableId> existingSyncTables(SqliteConnection& connection) {
    QList<TableId> tables;
    for (TableId table : kSyncTables) {
        if (tableExists(connection, nameOf(table))) tables << table;
    }
    return tables;
}

void addSyncColumns(SqliteConnection& connection) {
    const QList<TableId> tables = existingSyncTables(connection);
    for (TableId table : tables) {
        for (const char* column : {"origin_id", "rev_author", "ext_json", "rev_counter"})
            addColumnIfMissing(connection, table, QLatin1String(column));
    }
    if (tables.contains(TableId::maps)) {
        for (const char* column : {"participant_id", "rev_counter_next", "shared_at", "tombstone_horizon"})
            addColumnIfMissing(connection, TableId::maps, QLatin1String(column));
    }
    // The back-fill below inserts into map_version_vectors without checking for it, so these
    // tables come first.
    for (TableId table : {TableId::deletions, TableId::syncPeers, TableId::mapVersionVectors})
        createTableIfMissing(connection, table);
    backfillSyncColumns(connection, tables);
}

void backfillSyncColumns(SqliteConnection& connection, const QList<TableId>& syncTables) {
    if (!tableExists(connection, nameOf(TableId::maps))) return;
    // The rows are a finished list, so updating maps in the loop disturbs no open read. After an
    // interruption only maps still without an id get one.
    const auto unassigned = connection.query(QStringLiteral("SELECT id FROM maps WHERE participant_id IS NULL"));
    for (const SqlRow& row : unassigned) {
        const SqlArguments arguments{uuidV4(), row.value(QStringLiteral("id"))};
        connection.execute(QStringLiteral("UPDATE maps SET participant_id = ? WHERE id = ?"), arguments);
    }
    // Counter 1 goes to the rows stamped below, so the next free one is 2.
    connection.execute(QStringLiteral("UPDATE maps SET rev_counter_next = 2 WHERE rev_counter_next IS NULL"));
    for (TableId id : syncTables) {
        const QString table = quoted(nameOf(id));
        connection.execute(QStringLiteral("UPDATE ") + table + QStringLiteral(" SET origin_id = id WHERE origin_id IS NULL"));
        if (id == TableId::maps) {
            // A NULL rev_author marks a row not yet stamped. Author and counter are set in one
            // statement, so a repeated run leaves stamped rows alone. The participant ids must be
            // assigned by now.
            connection.execute(
                QStringLiteral("UPDATE maps SET rev_author = participant_id, rev_counter = 1 WHERE rev_author IS NULL"));
        } else {
            connection.execute(QStringLiteral("UPDATE ") + table +
                               QStringLiteral(" SET rev_author = (SELECT participant_id FROM maps WHERE maps.id = ") +
                               table + QStringLiteral(".map_id), rev_counter = 1 WHERE rev_author IS NULL"));
        }
        // A row whose map is gone found no participant and stays unstamped.
        connection.execute(QStringLiteral("UPDATE ") + table + QStringLiteral(" SET rev_counter = NULL WHERE rev_author IS NULL"));
    }
    // Where max_counter is already 5, a repeated run keeps MAX(5, 1) = 5. The WHERE also stops
    // SQLite's parser from taking ON CONFLICT after a SELECT for a join condition.
    connection.execute(QStringLiteral(
        "INSERT INTO map_version_vectors (map_id, participant_id, max_counter) SELECT id, participant_id, 1 FROM maps "
        "WHERE participant_id IS NOT NULL ON CONFLICT(map_id, participant_id) DO UPDATE SET max_counter = "
        "MAX(max_counter, excluded.max_counter)"));
}

void upgradeSchema(SqliteConnection& connection, int from, int to, const Clock& clock,
                   const UpgradeStepHook& beforeStep) {
    if (to < from) {
        logWarn(QStringLiteral("[db] the database was written by a newer build; opening it as is"),
                {IntLogField(QStringLiteral("from"), from), IntLogField(QStringLiteral("to"), to)});
    }
    // Only `from` selects the steps: a file at 9 gets 10, 11, 12 and 14, while `to` serves the
    // warning above. The hook sees just the steps that run.
    auto step = [&](int version, auto&& apply) {
        if (from >= version) return;
        if (beforeStep) beforeStep(version);
        apply();
    };
    step(2, [&] { createTableIfMissing(connection, TableId::aiContributions); });
    step(3, [&] { createTableIfMissing(connection, TableId::nodeChatMessages); });
    // A file from version 2 got this table in step 3 with all current columns, so nothing is added
    // here; one from version 3 gains model_name through ALTER TABLE.
    step(4, [&] { addColumnsToExisting(connection, TableId::nodeChatMessages, {"model_name"}); });
    step(5, [&] { createTableIfMissing(connection, TableId::mapChatMessages); });
    step(6, [&] { addColumnsToExisting(connection, TableId::nodeChatMessages, {"content_html"}); });
    step(7, [&] { addColumnsToExisting(connection, TableId::mapChatMessages, {"content_html"}); });
    step(8, [&] {
        addColumnsToExisting(connection, TableId::nodeChatMessages, {"raw_prompt", "raw_response"});
        addColumnsToExisting(connection, TableId::mapChatMessages, {"raw_prompt", "raw_response"});
    });
    step(9, [&] { createTableIfMissing(connection, TableId::providerCredentials); });
    step(10, [&] { addSyncColumns(connection); });
    step(11, [&] { createTableIfMissing(connection, TableId::mapViewStates); });
    step(12, [&] { addColumnsToExisting(connection, TableId::nodes, {"position_manual"}); });
    step(14, [&] {
        for (TableId table : {TableId::analysisRuns, TableId::analysisRunNodes, TableId::analysisRunEvents})
            createTableIfMissing(connection, table);
    });
    // The chat indexes of versions 4 and 5 are among these, the analysis marks' index of 15 and the
    // parent index of 16.
    ensureIndexes(connection);
    // Version 13 has no step of its own, only this sweep, so the hook is never called with 13. It
    // runs once the tables and indexes are in place.
    if (from < 13) runDanglingDataSweep(connection, clock);
}

// The upgrade callback shares ownership of the clock, so the strategy may outlive the caller's
// pointer. The clock must not be null, as an upgrade dereferences it.
MigrationStrategy defaultMigrationStrategy(std::shared_ptr<const Clock> clock, UpgradeStepHook beforeStep) {
    return MigrationStrategy{
        [](SqliteConnection& connection) { createSchema(connection); },
        [clock = std::move(clock), beforeStep = std::move(beforeStep)](SqliteConnection& connection, int from, int to) {
            upgradeSchema(connection, from, to, *clock, beforeStep);
        },
    };
}

void applyMigrationStrategy(SqliteConnection& connection, const MigrationStrategy& strategy) {
    const auto rows = connection.query(QStringLiteral("PRAGMA user_version"));
    const qint64 stored = rows.isEmpty() ? 0 : storedInteger(rows.first().first());
    if (stored == kSchemaVersion) return;
    // From here 0 means a file without a maps table; any other value, even one above
    // kSchemaVersion, takes the upgrade path.
    const int from = effectiveVersion(connection, stored);
    if (from == 0) {
        strategy.createSchema(connection);
    } else {
        strategy.upgradeSchema(connection, from, kSchemaVersion);
    }
    if (from < kSchemaVersion) connection.execute(QStringLiteral("PRAGMA user_version = %1;").arg(kSchemaVersion));
}

}  // namespace tarnwell
