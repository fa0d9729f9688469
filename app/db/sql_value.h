#pragma once
// A value as SQLite stores it, and a raw result row.

#include <QByteArray>
#include <QHashFunctions>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace tarnwell {

// NULL, INTEGER, REAL, TEXT or BLOB.
using SqlValue = std::variant<std::monostate, qint64, double, QString, QByteArray>;

// One result row: column name to stored value.
using SqlRow = QMap<QString, SqlValue>;
using SqlArguments = QList<SqlValue>;

// Result rows as value lists in the order of the result columns.
struct SqlResult {
    QStringList columns;
    QList<QList<SqlValue>> rows;

    // The position of a result column, or -1.
    qsizetype columnIndex(const QString& name) const { return columns.indexOf(name); }
};

// The rows as maps from column name to value; of a repeated name the last column counts.
QList<SqlRow> rowsByName(SqlResult result);

inline bool isNull(const SqlValue& value) { return std::holds_alternative<std::monostate>(value); }

// The text a value holds, copied; none for any other kind of value.
inline std::optional<QString> sqlText(const SqlValue& value) {
    if (const auto* text = std::get_if<QString>(&value)) return *text;
    return std::nullopt;
}

inline size_t qHash(const SqlValue& value, size_t seed = 0) {
    return std::visit(
        [seed](const auto& alternative) -> size_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(alternative)>, std::monostate>) return seed;
            else return qHashMulti(seed, alternative);
        },
        value);
}

// The value written into SQL text as a literal (column defaults): numbers as they are, text in
// apostrophes with every apostrophe doubled, bytes as X'..', NULL as NULL.
QString sqlLiteral(const SqlValue& value);

// For messages and diagnostics only.
QString describe(const SqlValue& value);

}  // namespace tarnwell
