/*
 * Builds SQL conditions as text paired with the values to bind, and cuts long id lists into pieces
 * a statement can take. Conditions from here carry ids as bound values, while table and column
 * names become part of the SQL text. Callers that write their own IN lists combine chunksOf with
 * placeholderList; columnInIds needs no chunks, since it changes form for long lists. Apart from
 * that, awaitAll drains a group of tasks and holds back their first error.
 */
#include "app/db/statement_group.h"

#include "app/db/sqlite_connection.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tarnwell {

QString placeholderList(qsizetype count) {
    if (count <= 0) return {};
    // Written straight into one string: a delete of thousands of nodes asks for many long lists.
    QString marks;
    // One mark per value and two characters before each but the first: 3 values take 3 * 3 - 2 = 7
    // characters.
    marks.reserve(count * 3 - 2);
    marks += u'?';
    for (qsizetype i = 1; i < count; ++i) marks += u", ?";
    return marks;
}

SqlFilter columnEquals(const char* column, const QString& value) {
    return {quoted(QLatin1String(column)) + QStringLiteral(" = ?"), {value}};
}

SqlFilter rowsOfMap(const QString& table, const QString& mapId) {
    return {QStringLiteral("rowid IN (SELECT rowid FROM ") + quoted(table) + QStringLiteral(" WHERE map_id = ?)"),
            {mapId}};
}

QList<qint64> rowidsOfMap(SqliteConnection& connection, const QString& table, const QString& mapId) {
    struct Collect final : ResultReader {
        QList<qint64> rowids;
        void begin(const QStringList&) override {}
        void read(const ResultRow& row) override { rowids << row.cell(0).integer; }
    } collect;
    // A row of maps is the map itself, so it is matched by its own id.
    const QString key = table == QLatin1String("maps") ? QStringLiteral("id") : QStringLiteral("map_id");
    connection.queryInto(QStringLiteral("SELECT rowid FROM ") + quoted(table) + QStringLiteral(" WHERE ") + key +
                             QStringLiteral(" = ?"),
                         {mapId}, collect);
    // Sorted here rather than by the engine, which takes longer.
    std::sort(collect.rowids.begin(), collect.rowids.end());
    return collect.rowids;
}

// The column goes into the SQL as given, not quoted as in columnEquals. No ids give "IN ()", which
// SQLite accepts and which matches no row.
SqlFilter columnInIds(const QString& column, const QStringList& ids) {
    if (ids.size() <= kMaxIdsPerStatement) {
        SqlArguments arguments;
        arguments.reserve(ids.size());
        for (const QString& id : ids) arguments << id;
        return {column + QStringLiteral(" IN (") + placeholderList(ids.size()) + u')', arguments};
    }
    nlohmann::json array = nlohmann::json::array();
    for (const QString& id : ids) array.push_back(id.toStdString());
    return {column + QStringLiteral(" IN (SELECT value FROM json_each(?))"),
            {QString::fromStdString(array.dump())}};
}

// The size must be above zero, or the loop would not advance. With 400, 401 ids give chunks of 400
// and 1.
QList<QStringList> chunksOf(const QStringList& ids, qsizetype size) {
    QList<QStringList> chunks;
    for (qsizetype start = 0; start < ids.size(); start += size) chunks << ids.mid(start, size);
    return chunks;
}

QCoro::Task<> awaitAll(std::vector<QCoro::Task<>> tasks) {
    std::exception_ptr first;
    for (auto& task : tasks) {
        try {
            co_await task;
        } catch (...) {
            // Later failures are dropped, but their tasks are still awaited, so none is left
            // running when the caller sees the error.
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace tarnwell
