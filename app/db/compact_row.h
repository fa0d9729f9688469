#pragma once
// A stored row as its values by column position, with the column names held once for every row a
// query gives: a map of its own per row costs more to build and to free than reading the row.

#include "app/db/sql_value.h"
#include "app/db/sqlite_connection.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <utility>

namespace tarnwell {

// A value as a block of rows holds it, in half the room of an SqlValue: numbers in place, a text or
// bytes as the shared data they lie in, held as a copy of them would hold it.
class CompactValue {
public:
    CompactValue() = default;  // NULL
    explicit CompactValue(const SqlValue& value);
    CompactValue(const CompactValue& other) : head_(other.head_), body_(other.body_) { hold(); }
    CompactValue(CompactValue&& other) noexcept
        : head_(std::exchange(other.head_, 0)), body_(std::exchange(other.body_, 0)) {}
    CompactValue& operator=(CompactValue other) noexcept {
        std::swap(head_, other.head_);
        std::swap(body_, other.body_);
        return *this;
    }
    ~CompactValue() { release(); }

    SqlValue toSqlValue() const;
    bool isText() const;
    // The text's units, where isText().
    QStringView textView() const;
    friend bool operator==(const CompactValue& a, const CompactValue& b);

private:
    // The kind in the low bits of head_. A text or bytes with a header: head_ is the header, body_
    // the offset of the data from it (low half) and the size (high half). Without a header (raw
    // data, as literals have, or null): head_ holds the size above the kind, body_ the data.
    enum class Kind : quintptr { null, integer, real, text, bytes, rawText, rawBytes, boxed };
    static constexpr quintptr kKindBits = 7;
    Kind kind() const { return Kind(head_ & kKindBits); }
    QArrayData* header() const { return reinterpret_cast<QArrayData*>(head_ & ~kKindBits); }
    const SqlValue& boxed() const { return *reinterpret_cast<const SqlValue*>(head_ & ~kKindBits); }
    void hold() const;
    void release();

    quintptr head_ = 0;
    quint64 body_ = 0;
};

class CompactRow {
public:
    // Sorted and without repeats, as the keys of an SqlRow are.
    using Columns = std::shared_ptr<const QStringList>;
    // The values of rows naming the same columns, laid side by side after it, or one row's values;
    // it goes with its last row.
    struct Block {
        std::atomic<qsizetype> ref{1};
        qsizetype made = 0;  // values made after it, from the first
        qsizetype room = 0;
        Columns columns;

        CompactValue* values() { return std::launder(reinterpret_cast<CompactValue*>(this + 1)); }
        static Block* make(Columns columns, qsizetype room);
        // `count` values after those made, NULL until set.
        CompactValue* add(qsizetype count);
        void hold() { ref.fetch_add(1, std::memory_order_relaxed); }
        static void release(Block* block) {
            if (block && block->ref.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(block);
        }
        static void destroy(Block* block);
    };

    // A row's values in column order, each made as an SqlValue when read.
    class Values {
    public:
        class const_iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = SqlValue;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = SqlValue;
            const_iterator() = default;
            SqlValue operator*() const { return at_->toSqlValue(); }
            const_iterator& operator++() {
                ++at_;
                return *this;
            }
            const_iterator operator++(int) { return const_iterator(at_++); }
            friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

        private:
            friend class Values;
            explicit const_iterator(const CompactValue* at) : at_(at) {}
            const CompactValue* at_ = nullptr;
        };

        Values(const CompactValue* first, qsizetype count) : first_(first), count_(count) {}
        qsizetype size() const { return count_; }
        bool empty() const { return count_ == 0; }
        SqlValue operator[](qsizetype at) const { return first_[at].toSqlValue(); }
        const CompactValue& compact(qsizetype at) const { return first_[at]; }
        const CompactValue* data() const { return first_; }
        const_iterator begin() const { return const_iterator(first_); }
        const_iterator end() const { return const_iterator(first_ + count_); }

    private:
        const CompactValue* first_;
        qsizetype count_;
    };

    // Iterates as an SqlRow does: in column order, with key() and the value.
    class const_iterator {
    public:
        const QString& key() const { return (*row_->columns())[at_]; }
        SqlValue operator*() const { return row_->values_[at_].toSqlValue(); }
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
    CompactRow(Columns columns, const QList<SqlValue>& values);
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
    SqlValue value(const QString& column) const;
    bool contains(const QString& column) const { return indexOf(column) >= 0; }
    qsizetype size() const { return block_ ? block_->columns->size() : 0; }
    const_iterator cbegin() const { return {this, 0}; }
    const_iterator cend() const { return {this, size()}; }
    const Columns& columns() const {
        static const Columns none;
        return block_ ? block_->columns : none;
    }
    Values values() const { return {values_, size()}; }

    // Sets the column's value; a column the row lacks gets a list of names of its own.
    void insert(const QString& column, const SqlValue& value);

    SqlRow toSqlRow() const;

    friend bool operator==(const CompactRow& a, const CompactRow& b);

private:
    friend class CompactColumn;
    friend class CompactRowMaker;
    CompactRow(Block* block, CompactValue* values);
    qsizetype indexOf(const QString& column) const;

    Block* block_ = nullptr;
    CompactValue* values_ = nullptr;  // in block_
};

// A row's values bound where the row keeps them.
class CompactRowArguments final : public StatementArguments {
public:
    explicit CompactRowArguments(const CompactRow& row) : values_(row.values()) {}
    int count() const override { return int(values_.size()); }
    qsizetype textUnits() const override;
    void bindTo(ArgumentBinder& binder) const override;

private:
    CompactRow::Values values_;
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
    CompactRow::Columns staging_;  // the names room() was given last
    CompactRow::Block** last_ = nullptr;  // in filling_: the block take() filled last
    QList<SqlValue> staged_;  // the next row's values, until take() lays them in a block
};

// One column's value in row after row: its place is looked up again only where a row names other
// columns than the row before, as rows of one table seldom do.
class CompactColumn {
public:
    explicit CompactColumn(QString name) : name_(std::move(name)) {}
    // NULL when the row has no such column.
    SqlValue of(const CompactRow& row) { return compact(row).toSqlValue(); }
    // The same as the row holds it.
    const CompactValue& compact(const CompactRow& row);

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
Q_DECLARE_TYPEINFO(tarnwell::CompactValue, Q_RELOCATABLE_TYPE);
