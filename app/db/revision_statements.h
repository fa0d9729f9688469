#pragma once
// The statements of revision stamps and tombstones, on a connection the caller already holds: the
// asynchronous writes use them, and so does the sweep that runs while the database opens.

#include "app/db/table_schema.h"
#include "app/db/version_vector.h"

#include <optional>

namespace tarnwell {

class SqliteConnection;

// Gives the chosen rows of a synchronised table one new counter value of the map, and records it
// in the map's version vector. Every statement runs; the first failure is rethrown at the end.
void stampRowsOn(SqliteConnection& connection, const QString& table, const SqlFilter& chosen, const SqlValue& mapId);

// The same stamp split around writes that carry it themselves: the map's participant and new
// counter value (none when the map has no row), then their record in the version vector. Each
// statement throws on failure.
std::optional<RevisionStamp> takeRevisionOn(SqliteConnection& connection, const SqlValue& mapId);
void recordRevisionOn(SqliteConnection& connection, const SqlValue& mapId);

// Deletes the chosen rows of a synchronised table; the rows of shared maps leave tombstones dated
// `deletedAt` (seconds). Atomic on its own, nested inside a caller's transaction. Every statement
// runs; the first failure is rethrown at the end.
void deleteWithTombstonesOn(SqliteConnection& connection, const QString& table, const SqlFilter& chosen,
                            qint64 deletedAt);

}  // namespace tarnwell
