#pragma once
// Batches of upserts that carry their revision stamp, for every table whose rows a map write
// stamps as a batch.

#include "app/db/db_errors.h"
#include "app/db/map_database.h"
#include "app/db/revision_statements.h"

#include <exception>

namespace tarnwell {

template <class Companion>
QString requiredId(const Companion& row) {
    if (!row.id.present())
        throw InvalidDataException(QStringLiteral("%1 has no id").arg(QLatin1String(Companion::typeName)));
    return row.id.value();
}

template <class Companion>
QString requiredMapId(const Companion& row) {
    if (!row.mapId.present())
        throw InvalidDataException(QStringLiteral("%1 has no map_id").arg(QLatin1String(Companion::typeName)));
    return row.mapId.value();
}

// Rows written between two turns of the event loop by a write that lets it turn: a few
// milliseconds of work.
constexpr qsizetype kStampedRowsBetweenTurns = 256;

// One stamped batch of upserts, all stamped against `mapId`; row i is made by rowAt(i) as it is
// written, for each of the ids. Each row is written once with its stamp, in one transaction with
// the map's counter; stamping afterwards would write every row a second time. When anything
// fails, that transaction is undone and the writes and the stamp run again as separate steps, so
// the error and what stays written are theirs. A failure that made the engine roll back an
// enclosing transaction ends there: the steps would run outside it. Given `turns`, the event loop
// turns every kStampedRowsBetweenTurns rows while other statements wait.
template <class Table, class RowAt>
QCoro::Task<> upsertStampedRows(MapDatabase& database, Table& table, QStringList ids, QString mapId, RowAt rowAt,
                                bool turns = false) {
    if (ids.isEmpty()) co_return;
    auto open = database.openConnection();
    SqliteConnection* connection = co_await open;
    const bool enclosed = connection->inTransaction();
    const qsizetype count = ids.size();
    bool written = false;
    std::exception_ptr failure;
    try {
        auto batch = database.inBatch([&database, connection, &table, &rowAt, &mapId, count, turns]() -> QCoro::Task<> {
            // Without the map's row the stamp is NULL, as the stamp's lookups of the map give.
            const std::optional<RevisionStamp> stamp = takeRevisionOn(*connection, mapId);
            const std::optional<QString> author = stamp ? std::optional<QString>(stamp->author) : std::nullopt;
            const std::optional<qint64> counter = stamp ? std::optional<qint64>(stamp->counter) : std::nullopt;
            for (qsizetype index = 0; index < count; ++index) {
                if (turns && index > 0 && index % kStampedRowsBetweenTurns == 0) {
                    auto turn = database.turnEventLoopInTransaction();
                    co_await turn;
                }
                auto row = rowAt(index);
                // The stamp keeps an origin the row carries or the stored row has, else takes the id.
                const bool keepStoredOrigin = !row.originId.present();
                if (keepStoredOrigin || !row.originId.value()) row.originId = std::optional<QString>(row.id.value());
                row.revAuthor = author;
                row.revCounter = counter;
                auto write = keepStoredOrigin ? table.upsertKeepingOrigin(row) : table.upsert(row);
                co_await write;
            }
            recordRevisionOn(*connection, mapId);
        });
        co_await batch;
        written = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (written) co_return;
    if (enclosed && !connection->inTransaction()) std::rethrow_exception(failure);
    auto write = database.inBatch([&table, &rowAt, count]() -> QCoro::Task<> {
        for (qsizetype index = 0; index < count; ++index) {
            const auto row = rowAt(index);
            auto upsert = table.upsert(row);
            co_await upsert;
        }
    });
    auto stamped = database.writeThenStamp(ids, mapId, table.id(), std::move(write));
    co_await stamped;
}

// The same for rows given whole, stamped against the first row's map.
template <class Table, class Companion>
QCoro::Task<> upsertStampedBatch(MapDatabase& database, Table& table, QList<Companion> rows) {
    if (rows.isEmpty()) co_return;
    QStringList ids;
    for (const Companion& row : rows) ids << requiredId(row);
    const QString mapId = requiredMapId(rows.first());
    auto batch =
        upsertStampedRows(database, table, std::move(ids), mapId, [&rows](qsizetype index) { return rows.at(index); });
    co_await batch;
}

// The same for records of a map, each made into its row as it is written.
template <class Table, class Record, class Companion>
QCoro::Task<> upsertStampedRecords(MapDatabase& database, Table& table, const QList<Record>& records,
                                   Companion (*convert)(const Record&), bool turns = false) {
    if (records.isEmpty()) co_return;
    QStringList ids;
    ids.reserve(records.size());
    for (const Record& record : records) ids << record.id;
    auto batch = upsertStampedRows(
        database, table, std::move(ids), records.first().mapId,
        [&records, convert](qsizetype index) { return convert(records[index]); }, turns);
    co_await batch;
}

}  // namespace tarnwell
