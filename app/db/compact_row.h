#pragma once
// A stored row as its values by column position, with the column names held once for every row a
// query gives: a map of its own per row costs more to build and to free than reading the row.

#include "app/db/sql_value.h"
#include "app/db/sqlite_connection.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace tarnwell {

class CompactRow {
public:
    // Sorted and without repeats, as the keys of an SqlRow are.
    using Columns = std::shared_ptr<const QStringList>;
    // The values of rows naming the same columns, laid side by side after it, or one row's list of
    // values; it goes with its last row.
    struct Block {
        std::atomic<qsizetype> ref{1};
        qsizetype made = 0;  // values made after it, from the first
        qsizetype room = 0;
        Columns columns;
        QList<SqlValue> list;  // a row's values, taken over as given instead of moved one by one

        SqlValue* values() { return std::launder(reinterpret_cast<SqlValue*>(this + 1)); }
        static Block* make(Columns columns, qsizetype room);
        // `count` values after those made, NULL until set.
        SqlValue* add(qsizetype count);
        void hold() { ref.fetch_add(1, std::memory_order_relaxed); }
        static void release(Block* block) {
            if (block && block->ref.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(block);
        }
        static void destroy(Block* block);
    };

    // Iterates as an SqlRow does: in column order, with key() and the value.
    class const_iterator {
    public:
        const QString& key() const { return (*row_->columns())[at_]; }
        const SqlValue& operator*() const { return row_->values_[at_]; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

    private:
        friend class CompactRow;
        const_iterator(const CompactRow* row, qsizetype at) : row_(row), at_(at) {}
        const CompactRow* row_;
        qsizetype at_;
    };

    CompactRow() = default;
    // The values in the order of the names.
    CompactRow(Columns columns, QList<SqlValue> values);
    // With names of its own: rows converted one by one do not share them.
    CompactRow(const SqlRow& row);
    // With `shared` for its names when the row names those columns; else its names become the
    // shared ones, for the rows after it.
    CompactRow(const SqlRow& row, Columns& shared);
    CompactRow(std::initializer_list<std::pair<QString, SqlValue>> values) : CompactRow(SqlRow(values)) {}
    CompactRow(const CompactRow& other) noexcept : block_(other.block_), values_(other.values_) {
        if (block_) block_->hold();
    }
    CompactRow(CompactRow&& other) noexcept
        : block_(std::exchange(other.block_, nullptr)), values_(std::exchange(other.values_, nullptr)) {}
    CompactRow& operator=(const CompactRow& other) noexcept {
        if (other.block_) other.block_->hold();
        Block::release(block_);
        block_ = other.block_;
        values_ = other.values_;
        return *this;
    }
    CompactRow& operator=(CompactRow&& other) noexcept {
        std::swap(block_, other.block_);
        std::swap(values_, other.values_);
        return *this;
    }
    ~CompactRow() { Block::release(block_); }

    // NULL when the row has no such column.
    const SqlValue& value(const QString& column) const;
    bool contains(const QString& column) const { return indexOf(column) >= 0; }
    qsizetype size() const { return block_ ? block_->columns->size() : 0; }
    const_iterator cbegin() const { return {this, 0}; }
    const_iterator cend() const { return {this, size()}; }
    const Columns& columns() const {
        static const Columns none;
        return block_ ? block_->columns : none;
    }
    std::span<const SqlValue> values() const { return {values_, std::size_t(size())}; }

    // Sets the column's value; a column the row lacks gets a list of names of its own.
    void insert(const QString& column, SqlValue value);

    SqlRow toSqlRow() const;

    friend bool operator==(const CompactRow& a, const CompactRow& b);

private:
    friend class CompactColumn;
    friend class CompactRowMaker;
    CompactRow(Block* block, SqlValue* values);
    qsizetype indexOf(const QString& column) const;

    Block* block_ = nullptr;
    SqlValue* values_ = nullptr;  // in block_
};

// Makes rows one after another with the values of rows that name the same columns side by side,
// so that a table of small rows costs a few allocations instead of one for every row.
class CompactRowMaker {
public:
    CompactRowMaker() = default;
    CompactRowMaker(const CompactRowMaker&) = delete;
    CompactRowMaker& operator=(const CompactRowMaker&) = delete;
    ~CompactRowMaker();

    // The next row's values, one for each of the names and NULL until set; take() gives the row.
    SqlValue* room(const CompactRow::Columns& columns);
    CompactRow take();

private:
    // By list of names: the block being filled, held until a fuller one replaces it.
    std::map<const QStringList*, CompactRow::Block*> filling_;
    CompactRow::Block* last_ = nullptr;  // the one room() gave from
    SqlValue* lastRoom_ = nullptr;
};

// One column's value in row after row: its place is looked up again only where a row names other
// columns than the row before, as rows of one table seldom do.
class CompactColumn {
public:
    explicit CompactColumn(QString name) : name_(std::move(name)) {}
    // NULL when the row has no such column.
    const SqlValue& of(const CompactRow& row);

private:
    QString name_;
    CompactRow::Columns columns_;  // held, so that no other list of names takes its place in memory
    qsizetype at_ = -1;
};

// Every row of a query, sharing one list of its column names; a repeated name keeps its last
// column, as an SqlRow of the row would.
QList<CompactRow> queryCompactRows(SqliteConnection& connection, const QString& sql, const SqlArguments& arguments);

}  // namespace tarnwell

// A list of rows grows in place instead of holding its old and new copies at once.
Q_DECLARE_TYPEINFO(tarnwell::CompactRow, Q_RELOCATABLE_TYPE);
