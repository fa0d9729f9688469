#pragma once
// One open SQLite handle with a bounded cache of prepared statements. Every value is bound, never
// spliced into the SQL text.

#include "app/db/sql_value.h"

#include <QHash>
#include <QString>

#include <functional>
#include <list>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwell {

// Creates the file empty and readable by its owner only when it is missing, so that the engine,
// which gives its journals the database's mode, never makes a readable copy of user data.
void createOwnerOnlyFile(const QString& path);

// The current row of a running query: its values by result column, read from the engine on demand.
class ResultRow {
public:
    int size() const;
    SqlValue value(int column) const;

private:
    friend class SqliteConnection;
    explicit ResultRow(sqlite3_stmt* statement) : statement_(statement) {}
    sqlite3_stmt* statement_;
};

// Takes a query's result as it is stepped: the column names once, then each row while it is current.
class ResultReader {
public:
    virtual void begin(const QStringList& columns) = 0;
    virtual void read(const ResultRow& row) = 0;

protected:
    ~ResultReader() = default;
};

class SqliteConnection {
public:
    static constexpr int kStatementCacheSize = 64;

    // Opens (creating it owner-only when missing) the file; throws SqliteException.
    explicit SqliteConnection(const QString& path);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    sqlite3* handle() const { return db_; }

    // Runs one statement to its end.
    void execute(const QString& sql, const SqlArguments& arguments = {});
    // Runs one query; at most `limit` rows when limit >= 0.
    QList<SqlRow> query(const QString& sql, const SqlArguments& arguments = {}, int limit = -1);
    // The same, with the values of each row in result-column order (no map per row).
    SqlResult queryValues(const QString& sql, const SqlArguments& arguments = {}, int limit = -1);
    // The same, handing each row to the reader instead of keeping it.
    void queryInto(const QString& sql, const SqlArguments& arguments, ResultReader& reader, int limit = -1);
    // Rows changed by the last finished INSERT, UPDATE or DELETE.
    qint64 changes() const;
    // False once the engine has rolled a transaction back by itself (disk full, I/O error, a
    // RAISE(ROLLBACK) trigger): a ROLLBACK or RELEASE then fails and must be skipped.
    bool inTransaction() const;
    // Undoes the open transaction, or with a savepoint's name the work since it (and releases it).
    // Never throws, so the error that led here stays the one reported, and does nothing once the
    // engine has rolled the transaction back by itself.
    void rollbackQuietly(const QString& savepoint = {}) noexcept;

    // Told the table and rowid of every row a statement on this connection inserts, updates or
    // deletes, also when the write is rolled back later; not of rows a REPLACE conflict deletes.
    using RowWriteListener = std::function<void(const char* table, qint64 rowid)>;
    void setRowWriteListener(RowWriteListener listener);

    int cachedStatementCount() const { return static_cast<int>(cache_.size()); }

private:
    class StatementRun;
    sqlite3_stmt* prepare(const QString& sql);
    [[noreturn]] void throwError(int resultCode) const;

    sqlite3* db_ = nullptr;
    // On the heap: the engine keeps its address.
    std::unique_ptr<RowWriteListener> rowWriteListener_;
    // Most recently used first.
    std::list<std::pair<QString, sqlite3_stmt*>> cache_;
    QHash<QString, std::list<std::pair<QString, sqlite3_stmt*>>::iterator> index_;
};

}  // namespace tarnwell
