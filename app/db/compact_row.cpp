#include "app/db/compact_row.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

namespace {

const SqlValue kNull;

}  // namespace

CompactRow::CompactRow(const SqlRow& row)
    : columns_(std::make_shared<const QStringList>(row.keys())), values_(row.values()) {}

CompactRow::CompactRow(const SqlRow& row, Columns& shared) : values_(row.values()) {
    bool same = shared && shared->size() == row.size();
    qsizetype at = 0;
    for (auto column = row.cbegin(); same && column != row.cend(); ++column) same = column.key() == (*shared)[at++];
    if (!same) shared = std::make_shared<const QStringList>(row.keys());
    columns_ = shared;
}

qsizetype CompactRow::indexOf(const QString& column) const {
    if (!columns_) return -1;
    const auto found = std::lower_bound(columns_->cbegin(), columns_->cend(), column);
    return found != columns_->cend() && *found == column ? found - columns_->cbegin() : -1;
}

const SqlValue& CompactRow::value(const QString& column) const {
    const qsizetype at = indexOf(column);
    return at < 0 ? kNull : values_[at];
}

void CompactRow::insert(const QString& column, SqlValue value) {
    if (const qsizetype at = indexOf(column); at >= 0) {
        values_[at] = std::move(value);
        return;
    }
    QStringList names = columns_ ? *columns_ : QStringList();
    const qsizetype at = std::lower_bound(names.cbegin(), names.cend(), column) - names.cbegin();
    names.insert(at, column);
    columns_ = std::make_shared<const QStringList>(std::move(names));
    values_.insert(at, std::move(value));
}

const SqlValue& CompactColumn::of(const CompactRow& row) {
    if (!columns_ || row.columns_ != columns_) {
        columns_ = row.columns_;
        at_ = row.indexOf(name_);
    }
    return at_ < 0 ? kNull : row.values_[at_];
}

SqlRow CompactRow::toSqlRow() const {
    SqlRow row;
    for (qsizetype at = 0; at < values_.size(); ++at) row.insert(row.cend(), (*columns_)[at], values_[at]);
    return row;
}

bool operator==(const CompactRow& a, const CompactRow& b) {
    if (a.values_ != b.values_) return false;
    if (a.columns_ == b.columns_) return true;
    return a.values_.isEmpty() || (a.columns_ && b.columns_ && *a.columns_ == *b.columns_);
}

QList<CompactRow> queryCompactRows(SqliteConnection& connection, const QString& sql, const SqlArguments& arguments) {
    struct Collect final : ResultReader {
        CompactRow::Columns columns;
        QList<int> resultColumnOf;  // by position in columns
        QList<CompactRow> rows;
        void begin(const QStringList& names) override {
            QList<int> order(names.size());
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return names[a] < names[b]; });
            QStringList sorted;
            for (const int column : order) {
                if (!sorted.isEmpty() && sorted.last() == names[column]) {
                    resultColumnOf.last() = column;
                    continue;
                }
                sorted << names[column];
                resultColumnOf << column;
            }
            columns = std::make_shared<const QStringList>(std::move(sorted));
        }
        void read(const ResultRow& row) override {
            const qsizetype count = resultColumnOf.size();
            if (lastTexts.empty()) lastTexts.resize(std::size_t(count));
            // Made whole and filled in place: appending one value after another costs more than
            // reading most of them.
            QList<SqlValue> values(count);
            SqlValue* const out = values.data();
            const SqlValue* const before = rows.isEmpty() ? nullptr : rows.last().values().constData();
            for (qsizetype at = 0; at < count; ++at) {
                const ResultCell cell = row.cell(resultColumnOf[at]);
                if (cell.type != ResultCell::Type::text) {
                    out[at] = cell.value();
                    continue;
                }
                // Many columns hold one text in row after row (the map, the sheet, the author): the
                // row before's is shared instead of read again.
                std::string& last = lastTexts[std::size_t(at)];
                const std::string_view bytes(cell.bytes.data(), std::size_t(cell.bytes.size()));
                if (before && last == bytes && std::holds_alternative<QString>(before[at])) {
                    out[at] = before[at];
                    continue;
                }
                last.assign(bytes);
                out[at] = QString::fromUtf8(cell.bytes);
            }
            rows.append(CompactRow(columns, std::move(values)));
        }
        std::vector<std::string> lastTexts;  // by position in columns: the last text read there
    } collect;
    connection.queryInto(sql, arguments, collect);
    return std::move(collect.rows);
}

}  // namespace tarnwell
