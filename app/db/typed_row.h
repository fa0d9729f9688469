#pragma once
// The machinery shared by every typed row and partial row: both are generated from a table's one
// column list (table_declarations.h), and everything below walks their members in column order.

#include "app/db/stored_value.h"
#include "app/db/table_schema.h"

#include <QList>
#include <QString>

#include <concepts>
#include <utility>

namespace tarnwell {

#define TW_ROW_FIELD(field, columnName, kind, null, def, extra) FieldType<ValueKind::kind, column::null> field{};
#define TW_ROW_SLOT(field, columnName, kind, null, def, extra) Value<FieldType<ValueKind::kind, column::null>> field;
#define TW_ROW_MEMBER(field, columnName, kind, null, def, extra) visit(&Self::field);
#define TW_ROW_TO_SLOT(field, columnName, kind, null, def, extra) detail::assignSlot(companion.field, row.field);

// A typed row: one field per column, in column order, compared by value.
#define TW_DECLARE_ROW(Row, tableId, COLUMNS)                                  \
    struct Row {                                                               \
        using Self = Row;                                                      \
        static constexpr TableId table = TableId::tableId;                     \
        static constexpr const char* typeName = #Row;                          \
        COLUMNS(TW_ROW_FIELD)                                                  \
        template <class Visit>                                                 \
        static void forEachMember(Visit&& visit) {                             \
            COLUMNS(TW_ROW_MEMBER)                                             \
        }                                                                      \
        friend bool operator==(const Row&, const Row&) = default;              \
    };

// A partial row: one slot per column and the row-id slot, which the system never fills. The
// partial row of a typed row has every value present and its none fields absent.
#define TW_DECLARE_COMPANION(Companion, Row, COLUMNS)                          \
    struct Companion {                                                         \
        using Self = Companion;                                                \
        static constexpr TableId table = Row::table;                           \
        static constexpr const char* typeName = #Companion;                    \
        COLUMNS(TW_ROW_SLOT)                                                   \
        Value<qint64> rowid;                                                   \
        template <class Visit>                                                 \
        static void forEachMember(Visit&& visit) {                             \
            COLUMNS(TW_ROW_MEMBER)                                             \
        }                                                                      \
        friend bool operator==(const Companion&, const Companion&) = default;  \
    };                                                                         \
    inline Companion toCompanion(const Row& row) {                             \
        Companion companion;                                                   \
        COLUMNS(TW_ROW_TO_SLOT)                                                \
        return companion;                                                      \
    }

template <class T>
concept TableRecord = requires {
    { T::table } -> std::convertible_to<TableId>;
    T::typeName;
};

template <class T>
struct IsValueSlot : std::false_type {};
template <class T>
struct IsValueSlot<Value<T>> : std::true_type {};

// Calls visit(column, value-or-slot) for each member, in column order.
template <TableRecord Record, class Visit>
void forEachColumn(const Record& record, Visit&& visit) {
    const auto& columns = tableSchema(Record::table).columns;
    qsizetype index = 0;
    Record::forEachMember([&](auto member) { visit(columns.at(index++), record.*member); });
}
template <TableRecord Record, class Visit>
void forEachColumn(Record& record, Visit&& visit) {
    const auto& columns = tableSchema(Record::table).columns;
    qsizetype index = 0;
    Record::forEachMember([&](auto member) { visit(columns.at(index++), record.*member); });
}

namespace detail {
template <class T>
void assignSlot(Value<T>& slot, const T& value) {
    slot = value;
}
template <class T>
void assignSlot(Value<std::optional<T>>& slot, const std::optional<T>& value) {
    if (value) slot = value;
}
template <class T>
bool holdsNone(const T&) {
    return false;
}
template <class T>
bool holdsNone(const std::optional<T>& value) {
    return !value.has_value();
}
template <class T>
QString memberText(const ColumnDefinition& column, const T& value) {
    if constexpr (std::same_as<T, QString>) {
        if (column.extra.secret) return QStringLiteral("<%1 characters>").arg(value.size());
    }
    return valueText(value);
}
template <class T>
QString memberText(const ColumnDefinition& column, const std::optional<T>& value) {
    return value ? memberText(column, *value) : QStringLiteral("null");
}
template <class T>
QString memberText(const ColumnDefinition& column, const Value<T>& slot) {
    return slot.present() ? QStringLiteral("Value(") + memberText(column, slot.value()) + u')'
                          : QStringLiteral("Value.absent()");
}
template <class T>
T readMember(const ColumnDefinition& column, const SqlValue& stored, const char* typeName) {
    if constexpr (requires { typename T::value_type; } && !std::same_as<T, QString> && !std::same_as<T, QByteArray>) {
        if (isNull(stored)) return std::nullopt;
        return StoredReader<typename T::value_type>::read(stored);
    } else {
        if (isNull(stored))
            throw RowMappingException(QStringLiteral("%1: column %2 is NULL but not nullable")
                                          .arg(QLatin1String(typeName), column.name));
        return StoredReader<T>::read(stored);
    }
}
}  // namespace detail

// The values to bind, under their column names, in column order. A typed row leaves out its none
// fields (so they take their default); a partial row gives its present slots (a present none binds NULL).
template <TableRecord Record>
QList<std::pair<QString, SqlValue>> columnValues(const Record& record) {
    QList<std::pair<QString, SqlValue>> values;
    forEachColumn(record, [&](const ColumnDefinition& column, const auto& member) {
        using Member = std::remove_cvref_t<decltype(member)>;
        if constexpr (IsValueSlot<Member>::value) {
            if (member.present()) values.append({column.name, toStored(member.value())});
        } else if (!detail::holdsNone(member)) {
            values.append({column.name, toStored(member)});
        }
    });
    return values;
}

// "Row(field: value, ...)"; a partial row's slots read "Value(...)" or "Value.absent()".
template <TableRecord Record>
QString textForm(const Record& record) {
    QStringList fields;
    forEachColumn(record, [&](const ColumnDefinition& column, const auto& member) {
        fields << column.fieldName + QStringLiteral(": ") + detail::memberText(column, member);
    });
    if constexpr (requires { record.rowid; }) fields << QStringLiteral("rowid: ") + detail::memberText({}, record.rowid);
    return QLatin1String(Record::typeName) + u'(' + fields.join(QStringLiteral(", ")) + u')';
}

// Field name to JSON value, in column order (diagnostics; never stored or read back).
template <TableRecord Row>
nlohmann::ordered_json jsonMap(const Row& row) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    forEachColumn(row, [&](const ColumnDefinition& column, const auto& member) {
        json[column.fieldName.toStdString()] = jsonValue(member);
    });
    return json;
}

// Reads a raw result row; with a prefix, column c is looked up as "prefix.c". A missing key counts
// as NULL, and NULL in a NOT NULL column fails the whole read.
template <TableRecord Row>
Row mapRow(const SqlRow& raw, const QString& prefix = {}) {
    Row row;
    const QString effectivePrefix = prefix.isEmpty() ? QString() : prefix + u'.';
    forEachColumn(row, [&](const ColumnDefinition& column, auto& member) {
        using Member = std::remove_cvref_t<decltype(member)>;
        member = detail::readMember<Member>(column, raw.value(effectivePrefix + column.name), Row::typeName);
    });
    return row;
}

// Field name and reason, in column order; empty when the write may go ahead.
using VerificationResult = QList<std::pair<QString, QString>>;

// A NOT NULL column's field and slot cannot hold none (their types have no empty state), so what
// remains to check is that an insert carries every required column.
template <TableRecord Record>
VerificationResult verify(const Record& record, bool isInsert) {
    static const QString missing = QStringLiteral("This value was required, but isn't present");
    VerificationResult result;
    if (!isInsert) return result;
    const auto values = columnValues(record);
    for (const auto& column : tableSchema(Record::table).columns) {
        const bool carried = std::any_of(values.begin(), values.end(),
                                         [&](const auto& entry) { return entry.first == column.name; });
        if (!carried && column.required()) result.append({column.fieldName, missing});
    }
    return result;
}

// Throws InvalidDataException naming every failure when the record may not be written.
template <TableRecord Record>
void requireValid(const Record& record, bool isInsert) {
    const VerificationResult failures = verify(record, isInsert);
    if (failures.isEmpty()) return;
    QString message = QStringLiteral("Sorry, ") + textForm(record) +
                      QStringLiteral(" cannot be used for that because: \n");
    for (const auto& [field, reason] : failures) message += QStringLiteral("• ") + field + QStringLiteral(": ") + reason + u'\n';
    throw InvalidDataException(message);
}

}  // namespace tarnwell
