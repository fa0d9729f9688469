#pragma once
// A stored row as its values by column position, with the column names held once for every row a
// query gives: a map of its own per row costs more to build and to free than reading the row.

#include "app/db/sql_value.h"
#include "app/db/sqlite_connection.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace tarnwell {

class CompactRow {
public:
    // Sorted and without repeats, as the keys of an SqlRow are.
    using Columns = std::shared_ptr<const QStringList>;

    // Iterates as an SqlRow does: in column order, with key() and the value.
    class const_iterator {
    public:
        const QString& key() const { return (*row_->columns_)[at_]; }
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
    CompactRow(Columns columns, QList<SqlValue> values) : columns_(std::move(columns)), values_(std::move(values)) {}
    // With names of its own: rows converted one by one do not share them.
    CompactRow(const SqlRow& row);
    // With `shared` for its names when the row names those columns; else its names become the
    // shared ones, for the rows after it.
    CompactRow(const SqlRow& row, Columns& shared);
    CompactRow(std::initializer_list<std::pair<QString, SqlValue>> values) : CompactRow(SqlRow(values)) {}

    // NULL when the row has no such column.
    const SqlValue& value(const QString& column) const;
    bool contains(const QString& column) const { return indexOf(column) >= 0; }
    qsizetype size() const { return values_.size(); }
    const_iterator cbegin() const { return {this, 0}; }
    const_iterator cend() const { return {this, values_.size()}; }
    const Columns& columns() const { return columns_; }
    const QList<SqlValue>& values() const { return values_; }

    // Sets the column's value; a column the row lacks gets a list of names of its own.
    void insert(const QString& column, SqlValue value);

    SqlRow toSqlRow() const;

    friend bool operator==(const CompactRow& a, const CompactRow& b);

private:
    friend class CompactColumn;
    qsizetype indexOf(const QString& column) const;

    Columns columns_;
    QList<SqlValue> values_;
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
