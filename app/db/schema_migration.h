#pragma once
// Bringing a file of any schema version to the current one at open. Nothing here runs in a
// transaction: every step is guarded (existence checks, IF NOT EXISTS, updates of NULL values
// only), so a run that failed half-way is finished by the next open without doubling anything.

#include "app/core/clock.h"
#include "app/db/table_schema.h"

#include <functional>
#include <memory>

namespace tarnwell {

class SqliteConnection;

// Called before each version step with the version it brings; a test seam for interrupted runs.
using UpgradeStepHook = std::function<void(int version)>;

struct MigrationStrategy {
    std::function<void(SqliteConnection&)> createSchema;
    std::function<void(SqliteConnection&, int from, int to)> upgradeSchema;
};

// createSchema for a new file, upgradeSchema for any other version; the sweep reads the clock.
MigrationStrategy defaultMigrationStrategy(std::shared_ptr<const Clock> clock, UpgradeStepHook beforeStep = {});

// Runs once per connection, right after keying. Reading the version is the first read of the
// file, so a wrong key fails here. The version is written only after a complete run, and never
// lowered: a file of a newer build keeps its own.
void applyMigrationStrategy(SqliteConnection& connection, const MigrationStrategy& strategy);

// The ordered version steps from `from`, then the indexes, then (from below 13) the sweep.
void upgradeSchema(SqliteConnection& connection, int from, int to, const Clock& clock,
                   const UpgradeStepHook& beforeStep = {});

bool tableExists(SqliteConnection& connection, const QString& table);
bool columnExists(SqliteConnection& connection, const QString& table, const QString& column);
// "CREATE TABLE IF NOT EXISTS" with the current declaration, so it has every current column.
void createTable(SqliteConnection& connection, TableId table);
// ALTER TABLE ... ADD COLUMN with the column's current definition, when the column is missing.
void addColumnIfMissing(SqliteConnection& connection, TableId table, const QString& column);

// Version 10: the synchronisation columns and tables, and their back-filled values.
void addSyncColumns(SqliteConnection& connection);
void backfillSyncColumns(SqliteConnection& connection, const QList<TableId>& syncTables);
// The nine synchronised content tables present in the file, in their fixed order.
QList<TableId> existingSyncTables(SqliteConnection& connection);

}  // namespace tarnwell
