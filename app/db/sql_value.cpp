/*
 * Turns stored values into other forms: result rows into maps keyed by column name, and single
 * values into SQL literals or message text. rowsByName is the last stage of
 * SqliteConnection::query; the two text functions each visit the variant, with one overload for
 * every kind of value.
 */
#include "app/db/sql_value.h"

#include <algorithm>
#include <numeric>

namespace tarnwell {

QList<SqlRow> rowsByName(SqlResult result) {
    // Every row's map has the same keys: each starts as a copy of one map of them (copying the
    // tree compares no keys), then takes its values in key order. A repeated name keeps its last
    // column, as inserting in result order would.
    QList<qsizetype> keyOrder(result.columns.size());
    std::iota(keyOrder.begin(), keyOrder.end(), qsizetype(0));
    // Stability keeps equal names in column order, so the later one wins below. Columns b, a, b
    // sort to positions 1, 0, 2, and columnOfKey ends as 1, 2.
    std::stable_sort(keyOrder.begin(), keyOrder.end(),
                     [&](qsizetype a, qsizetype b) { return result.columns[a] < result.columns[b]; });
    SqlRow keys;
    QList<qsizetype> columnOfKey;
    for (const qsizetype column : keyOrder) {
        if (!columnOfKey.isEmpty() && result.columns[columnOfKey.last()] == result.columns[column])
            columnOfKey.last() = column;
        else
            columnOfKey << column;
        keys.insert(keys.cend(), result.columns[column], SqlValue());
    }
    QList<SqlRow> rows;
    rows.reserve(result.rows.size());
    for (auto& values : result.rows) {
        SqlRow row = keys;
        auto place = row.begin();
        // Keys and columnOfKey have the same length and order, so both advance together. No column
        // occurs twice in columnOfKey, so no value is read after being moved.
        for (const qsizetype column : columnOfKey) (place++).value() = std::move(values[column]);
        rows.append(std::move(row));
    }
    return rows;
}

QString sqlLiteral(const SqlValue& value) {
    struct Visitor {
        QString operator()(std::monostate) const { return QStringLiteral("NULL"); }
        QString operator()(qint64 number) const { return QString::number(number); }
        // Seventeen significant digits are enough to read a finite double back unchanged.
        QString operator()(double number) const { return QString::number(number, 'g', 17); }
        QString operator()(const QString& text) const {
            QString escaped = text;
            escaped.replace(u'\'', QStringLiteral("''"));
            return u'\'' + escaped + u'\'';
        }
        QString operator()(const QByteArray& bytes) const {
            return QStringLiteral("X'") + QString::fromLatin1(bytes.toHex()) + u'\'';
        }
    };
    return std::visit(Visitor{}, value);
}

// Text comes without quotes and bytes only as their count, so the result cannot stand in for
// sqlLiteral.
QString describe(const SqlValue& value) {
    struct Visitor {
        QString operator()(std::monostate) const { return QStringLiteral("null"); }
        QString operator()(qint64 number) const { return QString::number(number); }
        QString operator()(double number) const { return QString::number(number, 'g', 17); }
        QString operator()(const QString& text) const { return text; }
        QString operator()(const QByteArray& bytes) const {
            return QStringLiteral("[%1 bytes]").arg(bytes.size());
        }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace tarnwell
