#include "app/db/compact_row.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

namespace {

const SqlValue kNull;

// The most values one block of a list of names holds, unless a single row needs more.
constexpr qsizetype kBlockValues = 2048;

}  // namespace

CompactRow::Block* CompactRow::Block::make(Columns columns, qsizetype room) {
    static_assert(sizeof(Block) % alignof(SqlValue) == 0);
    void* memory = ::operator new(sizeof(Block) + std::size_t(room) * sizeof(SqlValue));
    Block* block = new (memory) Block;
    block->room = room;
    block->columns = std::move(columns);
    return block;
}

SqlValue* CompactRow::Block::add(qsizetype count) {
    SqlValue* first = values() + made;
    std::uninitialized_value_construct_n(first, count);
    made += count;
    return first;
}

void CompactRow::Block::destroy(Block* block) {
    std::destroy_n(block->values(), block->made);
    block->~Block();
    ::operator delete(block);
}

CompactRow::CompactRow(Block* block, SqlValue* values) : block_(block), values_(values) { block_->hold(); }

CompactRow::CompactRow(Columns columns, QList<SqlValue> values) {
    Q_ASSERT(columns ? columns->size() == values.size() : values.isEmpty());
    if (!columns) return;
    block_ = Block::make(std::move(columns), 0);
    block_->list = std::move(values);
    values_ = block_->list.data();
}

CompactRow::CompactRow(const SqlRow& row) : CompactRow(std::make_shared<const QStringList>(row.keys()), row.values()) {}

CompactRow::CompactRow(const SqlRow& row, Columns& shared) {
    bool same = shared && shared->size() == row.size();
    qsizetype at = 0;
    for (auto column = row.cbegin(); same && column != row.cend(); ++column) same = column.key() == (*shared)[at++];
    if (!same) shared = std::make_shared<const QStringList>(row.keys());
    *this = CompactRow(shared, row.values());
}

qsizetype CompactRow::indexOf(const QString& column) const {
    if (!block_) return -1;
    const QStringList& names = *block_->columns;
    const auto found = std::lower_bound(names.cbegin(), names.cend(), column);
    return found != names.cend() && *found == column ? found - names.cbegin() : -1;
}

const SqlValue& CompactRow::value(const QString& column) const {
    const qsizetype at = indexOf(column);
    return at < 0 ? kNull : values_[at];
}

void CompactRow::insert(const QString& column, SqlValue value) {
    const qsizetype at = indexOf(column);
    // A block no other row holds is this row's to change.
    if (at >= 0 && block_->ref.load(std::memory_order_acquire) == 1) {
        values_[at] = std::move(value);
        return;
    }
    QStringList names = block_ ? *block_->columns : QStringList();
    QList<SqlValue> values(values_, values_ + size());
    if (at >= 0) {
        values[at] = std::move(value);
        *this = CompactRow(block_->columns, std::move(values));
        return;
    }
    const qsizetype place = std::lower_bound(names.cbegin(), names.cend(), column) - names.cbegin();
    names.insert(place, column);
    values.insert(place, std::move(value));
    *this = CompactRow(std::make_shared<const QStringList>(std::move(names)), std::move(values));
}

CompactRowMaker::~CompactRowMaker() {
    for (const auto& [names, block] : filling_) CompactRow::Block::release(block);
}

SqlValue* CompactRowMaker::room(const CompactRow::Columns& columns) {
    const qsizetype count = columns->size();
    if (!last_ || last_->columns.get() != columns.get()) {
        const auto found = filling_.find(columns.get());
        last_ = found == filling_.end() ? nullptr : found->second;
    }
    if (!last_ || last_->made + count > last_->room) {
        // Blocks grow as their list of names proves common, so that a list a few rows name holds
        // little room they never fill.
        const qsizetype rows = last_ ? 2 * (last_->room / std::max<qsizetype>(count, 1)) : 4;
        const qsizetype room = std::max(count, std::min(rows * count, kBlockValues));
        CompactRow::Block* block = CompactRow::Block::make(columns, room);
        CompactRow::Block*& held = filling_[columns.get()];
        CompactRow::Block::release(held);
        held = block;
        last_ = block;
    }
    lastRoom_ = last_->add(count);
    return lastRoom_;
}

CompactRow CompactRowMaker::take() { return CompactRow(last_, lastRoom_); }

const SqlValue& CompactColumn::of(const CompactRow& row) {
    const CompactRow::Columns& names = row.columns();
    if (!columns_ || names != columns_) {
        columns_ = names;
        at_ = row.indexOf(name_);
    }
    return at_ < 0 ? kNull : row.values_[at_];
}

SqlRow CompactRow::toSqlRow() const {
    SqlRow row;
    for (qsizetype at = 0; at < size(); ++at) row.insert(row.cend(), (*columns())[at], values_[at]);
    return row;
}

bool operator==(const CompactRow& a, const CompactRow& b) {
    const std::span<const SqlValue> left = a.values();
    const std::span<const SqlValue> right = b.values();
    if (!std::equal(left.begin(), left.end(), right.begin(), right.end())) return false;
    if (a.columns() == b.columns()) return true;
    return left.empty() || (a.columns() && b.columns() && *a.columns() == *b.columns());
}

QList<CompactRow> queryCompactRows(SqliteConnection& connection, const QString& sql, const SqlArguments& arguments) {
    struct Collect final : ResultReader {
        CompactRow::Columns columns;
        QList<int> resultColumnOf;  // by position in columns
        QList<CompactRow> rows;
        CompactRowMaker maker;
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
            // Filled in place: appending one value after another costs more than reading most of them.
            const SqlValue* const before = rows.isEmpty() ? nullptr : rows.last().values().data();
            SqlValue* const out = maker.room(columns);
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
            rows.append(maker.take());
        }
        std::vector<std::string> lastTexts;  // by position in columns: the last text read there
    } collect;
    connection.queryInto(sql, arguments, collect);
    return std::move(collect.rows);
}

}  // namespace tarnwell
