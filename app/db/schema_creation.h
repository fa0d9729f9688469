#pragma once
// The schema of a new file: every table, then every index.

namespace tarnwell {

class SqliteConnection;

inline constexpr int kSchemaVersion = 16;

// Creates the tables in registry order and then the indexes.
void createSchema(SqliteConnection& connection);
// Creates each missing index whose table exists.
void ensureIndexes(SqliteConnection& connection);

}  // namespace tarnwell
