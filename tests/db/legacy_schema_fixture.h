#pragma once
// Database files as older builds left them: the schema of a given version, written by hand, with
// rows that include dangling ones (rows whose map, sheet, node or parent is gone).

#include "app/db/sql_value.h"

#include <QString>

#include <memory>

namespace tarnwell {
class MasterKey;
class SqliteConnection;
}

namespace tarnwell::test {

// A keyed connection on the file, creating it when missing.
std::unique_ptr<SqliteConnection> openKeyed(const QString& path, const std::shared_ptr<MasterKey>& key);

// Creates the tables and columns that `version` had and stores `userVersion` (by default the
// version itself; a file older than the version field stores 0).
void buildLegacySchema(SqliteConnection& connection, int version, int userVersion = -1);

// One row of the legacy fixture: where it lives, since which version its table exists, and
// whether it dangles (so that the sweep removes it).
struct LegacyRow {
    QString table;
    QString id;  // the value of the row's key column (sheet_id for map_view_states, map_id for vectors)
    int since;
    bool dangling;
};
const QList<LegacyRow>& legacyRows();
// The column holding LegacyRow::id in a table.
QString legacyKeyColumn(const QString& table);

// Inserts every legacy row whose table exists at `version`; from version 10 on the rows carry the
// stamps that build gave them.
void insertLegacyRows(SqliteConnection& connection, int version);

// A file at `version` with the legacy rows, closed again.
void writeLegacyFile(const QString& path, const std::shared_ptr<MasterKey>& key, int version, int userVersion = -1);

}  // namespace tarnwell::test
