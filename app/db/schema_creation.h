#pragma once
// The schema of a new file: every table, then every index, then the schema version.

namespace tarnwell {

class SqliteConnection;

inline constexpr int kSchemaVersion = 14;

// Creates the tables in registry order and then the indexes.
void createSchema(SqliteConnection& connection);
void ensureIndexes(SqliteConnection& connection);

// Runs once per connection, right after keying: a file without schema gets one and version 14.
// Reading the version is the first read of the file, so a wrong key fails here.
void applySchema(SqliteConnection& connection);

}  // namespace tarnwell
