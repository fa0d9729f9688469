#pragma once
// Helpers for calls that issue several statements: id lists bound as values, and waiting for
// every started task before reporting the first failure.

#include "app/db/table_schema.h"

#include <qcoro/qcorotask.h>

#include <vector>

namespace tarnwell {

class SqliteConnection;

// The most ids one statement binds as separate placeholders.
inline constexpr qsizetype kMaxIdsPerStatement = 400;

// "?, ?, ?" for n values.
QString placeholderList(qsizetype count);

// `column` = the value.
SqlFilter columnEquals(const char* column, const QString& value);

// The rows of one map, found through the map's index and read in row order. The index holds them
// in origin order, random for random ids, and a walk of the table in that order reads its pages
// again and again once the table outgrows the page cache.
SqlFilter rowsOfMap(const QString& table, const QString& mapId);

// The rowids of the map's rows in a table, ascending, from the index of its map column.
QList<qint64> rowidsOfMap(SqliteConnection& connection, const QString& table, const QString& mapId);

// `column` IN the ids: one placeholder per id up to kMaxIdsPerStatement, beyond that the ids as
// one bound JSON array, so any number of ids stays far below the engine's parameter limit.
SqlFilter columnInIds(const QString& column, const QStringList& ids);

// Consecutive chunks of at most `size` ids, in order.
QList<QStringList> chunksOf(const QStringList& ids, qsizetype size = kMaxIdsPerStatement);

// Awaits every task (they are already running), then rethrows the first failure.
QCoro::Task<> awaitAll(std::vector<QCoro::Task<>> tasks);

}  // namespace tarnwell
