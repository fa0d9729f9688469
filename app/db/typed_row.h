#pragma once
// The machinery shared by every typed row and partial row: both are generated from a table's one
// column list (table_declarations.h), and everything below walks their members in column order.

#include "app/db/sqlite_connection.h"
#include "app/db/stored_value.h"
#include "app/db/table_schema.h"

#include <QList>
#include <QString>

#include <array>
#include <concepts>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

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

// The values to bind, in column order, and the columns they fill (bit i for column i; no table
// has more than 64 columns).
struct BoundColumns {
    quint64 carried = 0;
    SqlArguments values;

    bool carries(qsizetype index) const { return carried >> index & 1; }
    // Calls visit(column index, value) for each value.
    template <class Visit>
    void forEach(Visit&& visit) const {
        qsizetype next = 0;
        for (qsizetype index = 0; next < values.size(); ++index)
            if (carries(index)) visit(index, values[next++]);
    }
};

// Calls visit(column index, value) for each value a write of the record carries, in column order.
// A typed row leaves out its none fields (so they take their default); a partial row gives its
// present slots (a present none binds NULL).
template <TableRecord Record, class Visit>
void forEachCarried(const Record& record, Visit&& visit) {
    qsizetype index = 0;
    forEachColumn(record, [&](const ColumnDefinition&, const auto& member) {
        using Member = std::remove_cvref_t<decltype(member)>;
        if constexpr (IsValueSlot<Member>::value) {
            if (member.present()) visit(index, member.value());
        } else if (!detail::holdsNone(member)) {
            visit(index, member);
        }
        ++index;
    });
}

template <TableRecord Record>
BoundColumns boundColumns(const Record& record) {
    BoundColumns bound;
    bound.values.reserve(tableSchema(Record::table).columns.size());
    forEachCarried(record, [&](qsizetype index, const auto& value) {
        bound.values.append(toStored(value));
        bound.carried |= quint64(1) << index;
    });
    return bound;
}

namespace detail {
template <class T>
void bindStored(ArgumentBinder& binder, const T& value) {
    binder.bind(storedForm(value));
}
template <class T>
void bindStored(ArgumentBinder& binder, const std::optional<T>& value) {
    if (value)
        binder.bind(storedForm(*value));
    else
        binder.bind(std::monostate{});
}
template <class T>
qsizetype textUnitsOf(const T& value) {
    if constexpr (std::same_as<T, QString>)
        return value.size();
    else if constexpr (std::same_as<T, std::optional<QString>>)
        return value ? value->size() : 0;
    else
        return 0;
}
}  // namespace detail

// The values boundColumns gives, bound straight from the record's members. The record must
// outlive the run.
template <TableRecord Record>
class RecordArguments final : public StatementArguments {
public:
    explicit RecordArguments(const Record& record) : record_(record) {
        forEachCarried(record, [&](qsizetype index, const auto& value) {
            carried_ |= quint64(1) << index;
            ++count_;
            units_ += detail::textUnitsOf(value);
        });
    }

    quint64 carried() const { return carried_; }
    int count() const override { return count_; }
    qsizetype textUnits() const override { return units_; }
    void bindTo(ArgumentBinder& binder) const override {
        forEachCarried(record_, [&](qsizetype, const auto& value) { detail::bindStored(binder, value); });
    }

private:
    const Record& record_;
    quint64 carried_ = 0;
    int count_ = 0;
    qsizetype units_ = 0;
};

// The same values under their column names.
template <TableRecord Record>
QList<std::pair<QString, SqlValue>> columnValues(const Record& record) {
    const auto& columns = tableSchema(Record::table).columns;
    QList<std::pair<QString, SqlValue>> values;
    boundColumns(record).forEach([&](qsizetype index, const SqlValue& value) {
        values.append({columns.at(index).name, value});
    });
    return values;
}

// Consistent with equality: equal rows bind equal values.
template <TableRecord Row>
    requires(!requires(const Row& row) { row.rowid; })
size_t qHash(const Row& row, size_t seed = 0) {
        boundColumns(row).forEach(
            [&](qsizetype index, const SqlValue& value) { seed = qHash(value, qHashMulti(seed, index)); });
        return seed;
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

namespace detail {
// Sets each member of a typed row from its stored value: readInto(column index, column, member).
template <TableRecord Row, class ReadInto>
void fillRow(Row& row, ReadInto&& readInto) {
    qsizetype index = 0;
    forEachColumn(row, [&](const ColumnDefinition& column, auto& member) { readInto(index++, column, member); });
}
}  // namespace detail

// Reads a raw result row (an SqlRow or anything else that gives a column's value by name); with a
// prefix, column c is looked up as "prefix.c". A missing key counts as NULL, and NULL in a NOT NULL
// column fails the whole read.
template <TableRecord Row, class Raw = SqlRow>
Row mapRow(const Raw& raw, const QString& prefix = {}) {
    const QString effectivePrefix = prefix.isEmpty() ? QString() : prefix + u'.';
    Row row;
    detail::fillRow(row, [&](qsizetype, const ColumnDefinition& column, auto& member) {
        using Member = std::remove_cvref_t<decltype(member)>;
        member = detail::readMember<Member>(column, raw.value(effectivePrefix + column.name), Row::typeName);
    });
    return row;
}

// A stored row that cannot become a typed row: what it holds, by column name, and why.
struct UnreadableRow {
    SqlRow values;
    std::exception_ptr error;
    // A column's stored value as text (any value reads as text); none when NULL or absent.
    std::optional<QString> text(const QString& column) const {
        const SqlValue value = values.value(column);
        if (isNull(value)) return std::nullopt;
        return storedText(value);
    }
};

// The rows of a read that sets aside the rows it cannot map instead of failing as a whole.
template <TableRecord Row>
struct ReadableRows {
    QList<Row> rows;
    QList<UnreadableRow> unreadable;
};

namespace detail {
// The last text read in one result column. Rows mostly repeat their neighbours' texts there (the
// map and sheet of every node, one style, the default side): while they do, the rows share one
// string instead of each decoding and holding its own.
class RepeatedText {
public:
    QString read(QByteArrayView utf8) {
        if (utf8.isNull()) return fromUtf8(utf8);
        if (!text_.isNull() && size_t(utf8.size()) == utf8_.size() &&
            std::memcmp(utf8.data(), utf8_.data(), utf8_.size()) == 0)
            return text_;
        text_ = fromUtf8(utf8);
        utf8_.assign(utf8.data(), size_t(utf8.size()));
        return text_;
    }

private:
    std::string utf8_;
    QString text_;
};

// Maps each row of a running query, the columns found by name once for the whole result. A row
// that cannot be mapped goes to setAside(stored row, the RowMappingException) inside its handler.
template <TableRecord Row, class SetAside>
class RowMapping final : public ResultReader {
public:
    explicit RowMapping(SetAside setAside) : setAside_(std::move(setAside)) {}

    void begin(const QStringList& columns) override {
        columns_ = columns;
        positions_.clear();
        for (const auto& column : tableSchema(Row::table).columns) positions_.push_back(columns.indexOf(column.name));
        texts_.resize(positions_.size());
    }
    void read(const ResultRow& values) override {
        // Built where it is kept; a row that fails is taken out again.
        Row& row = rows.emplace_back();
        try {
            fill(values, row);
        } catch (RowMappingException& error) {
            rows.removeLast();
            setAside_(storedRow(values), error);
        }
    }

    // Sets every member of `row` from the current result row (a ResultRow or PackedRows);
    // RowMappingException when it cannot.
    template <class Cells>
    void fill(const Cells& values, Row& row) {
        fillRow(row, [&](qsizetype index, const ColumnDefinition& column, auto& member) {
            using Member = std::remove_cvref_t<decltype(member)>;
            const qsizetype position = positions_[index];
            if (position < 0) {
                member = readMember<Member>(column, SqlValue(), Row::typeName);
                return;
            }
            const ResultCell cell = values.cell(int(position));
            if constexpr (std::same_as<Member, QString> || std::same_as<Member, std::optional<QString>>) {
                if (cell.type == ResultCell::Type::text) {
                    member = texts_[index].read(cell.bytes);
                    return;
                }
            }
            if constexpr (IsOptional<Member>::value) {
                if (cell.type == ResultCell::Type::null) {
                    member = std::nullopt;
                    return;
                }
            }
            member = readMember<Member>(column, cell.value(), Row::typeName);
        });
    }

    // The current result row by column name.
    template <class Cells>
    SqlRow storedRow(const Cells& values) const {
        SqlRow stored;
        for (qsizetype i = 0; i < columns_.size() && i < values.size(); ++i)
            stored.insert(columns_[i], values.value(int(i)));
        return stored;
    }

    QList<Row> rows;

private:
    SetAside setAside_;
    QStringList columns_;
    std::vector<qsizetype> positions_;
    std::vector<RepeatedText> texts_;
};
}  // namespace detail

// Every row of a query; one row that cannot be mapped fails the whole read, and its error then
// carries that row. At most `limit` rows when limit >= 0.
template <TableRecord Row>
QList<Row> queryRows(SqliteConnection& connection, const QString& sql, const SqlArguments& arguments, int limit = -1) {
    detail::RowMapping<Row, void (*)(SqlRow, RowMappingException&)> mapping(
        [](SqlRow stored, RowMappingException& error) {
            error.setStoredRow(std::move(stored));
            throw;
        });
    connection.queryInto(sql, arguments, mapping, limit);
    return std::move(mapping.rows);
}

// Every row of a query that can be mapped; the others are set aside with their stored values.
template <TableRecord Row>
ReadableRows<Row> queryReadableRows(SqliteConnection& connection, const QString& sql, const SqlArguments& arguments) {
    ReadableRows<Row> read;
    const auto setAside = [&read](SqlRow stored, RowMappingException&) {
        read.unreadable.append({std::move(stored), std::current_exception()});
    };
    detail::RowMapping<Row, decltype(setAside)> mapping(setAside);
    connection.queryInto(sql, arguments, mapping);
    read.rows = std::move(mapping.rows);
    return read;
}

// Field name and reason, in column order; empty when the write may go ahead.
using VerificationResult = QList<std::pair<QString, QString>>;

// The columns an insert must carry, bit i for column i.
inline quint64 requiredColumns(TableId table) {
    static const std::array<quint64, kTableCount> masks = [] {
        std::array<quint64, kTableCount> required{};
        for (int id = 0; id < kTableCount; ++id) {
            const auto& columns = tableSchema(TableId(id)).columns;
            for (qsizetype index = 0; index < columns.size(); ++index)
                if (columns[index].required()) required[id] |= quint64(1) << index;
        }
        return required;
    }();
    return masks[int(table)];
}

// A NOT NULL column's field and slot cannot hold none (their types have no empty state), so what
// remains to check is that an insert carries every required column.
inline VerificationResult verifyBound(TableId table, quint64 carried, bool isInsert) {
    static const QString missing = QStringLiteral("This value was required, but isn't present");
    VerificationResult result;
    if (!isInsert || (requiredColumns(table) & ~carried) == 0) return result;
    const auto& columns = tableSchema(table).columns;
    for (qsizetype index = 0; index < columns.size(); ++index)
        if (!(carried >> index & 1) && columns[index].required()) result.append({columns[index].fieldName, missing});
    return result;
}

template <TableRecord Record>
VerificationResult verify(const Record& record, bool isInsert) {
    return verifyBound(Record::table, boundColumns(record).carried, isInsert);
}

// Throws InvalidDataException naming every failure when the record may not be written.
template <TableRecord Record>
void requireValid(const Record& record, quint64 carried, bool isInsert) {
    const VerificationResult failures = verifyBound(Record::table, carried, isInsert);
    if (failures.isEmpty()) return;
    QString message = QStringLiteral("Sorry, ") + textForm(record) +
                      QStringLiteral(" cannot be used for that because: \n");
    for (const auto& [field, reason] : failures)
        message += QStringLiteral("• ") + field + QStringLiteral(": ") + reason + u'\n';
    throw InvalidDataException(message);
}

}  // namespace tarnwell
