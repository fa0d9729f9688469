#pragma once
// How a column is declared: the one description from which CREATE TABLE text, binding, reading and
// verification are derived.

#include "app/core/timestamp.h"
#include "app/db/sql_value.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tarnwell {

// The six kinds of stored value.
enum class ValueKind { text, integer, real, flag, time, bytes };

// The field type of a column of a kind; nullable columns give optional fields.
template <ValueKind kind>
struct KindType;
template <>
struct KindType<ValueKind::text> {
    using type = QString;
};
template <>
struct KindType<ValueKind::integer> {
    using type = qint64;
};
template <>
struct KindType<ValueKind::real> {
    using type = double;
};
template <>
struct KindType<ValueKind::flag> {
    using type = bool;
};
template <>
struct KindType<ValueKind::time> {
    using type = Timestamp;
};
template <>
struct KindType<ValueKind::bytes> {
    using type = QByteArray;
};

template <ValueKind kind, bool nullable>
using FieldType =
    std::conditional_t<nullable, std::optional<typename KindType<kind>::type>, typename KindType<kind>::type>;

// What follows the type and nullability in a column definition.
struct ColumnExtra {
    QString constraint;
    bool autoincrement = false;
    // Text forms show the value's length only.
    bool secret = false;
};

struct ColumnDefinition {
    QString name;       // snake case, as in SQL
    QString fieldName;  // the row field, the JSON key and the name verification reports
    ValueKind kind;
    bool nullable;
    std::optional<SqlValue> defaultValue;
    ColumnExtra extra;

    // NOT NULL, without default and not autoincrement: an insert must carry it.
    bool required() const { return !nullable && !defaultValue && !extra.autoincrement; }
    // "name" TYPE NOT NULL|NULL [DEFAULT literal] [constraint], the flag check included.
    QString definition() const;
    // The constraint text as declared, with the 0/1 check of a flag column.
    QString constraintText() const;
};

QString sqlType(ValueKind kind);

// The vocabulary of the column declarations in table_declarations.h.
namespace column {
inline constexpr bool nullable = true;
inline constexpr bool notNull = false;
inline const std::optional<SqlValue> noDefault;
inline std::optional<SqlValue> defaultText(const char* text) { return SqlValue(QString::fromUtf8(text)); }
inline std::optional<SqlValue> defaultInteger(qint64 value) { return SqlValue(value); }
inline std::optional<SqlValue> defaultFlag(bool value) { return SqlValue(qint64(value ? 1 : 0)); }
inline ColumnExtra none() { return {}; }
inline ColumnExtra references(const char* table) {
    return {QStringLiteral("REFERENCES ") + QLatin1String(table) + QStringLiteral(" (id) ON DELETE CASCADE")};
}
inline ColumnExtra autoincrementKey() { return {QStringLiteral("PRIMARY KEY AUTOINCREMENT"), true}; }
inline ColumnExtra secret() { return {QString(), false, true}; }
}  // namespace column

}  // namespace tarnwell
