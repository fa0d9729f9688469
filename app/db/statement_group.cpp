#include "app/db/statement_group.h"

#include <nlohmann/json.hpp>

namespace tarnwell {

QString placeholderList(qsizetype count) {
    if (count <= 0) return {};
    // Written straight into one string: a delete of thousands of nodes asks for many long lists.
    QString marks;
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
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace tarnwell
