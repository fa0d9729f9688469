#pragma once
// One open SQLite handle with a bounded cache of prepared statements. Every value is bound, never
// spliced into the SQL text.

#include "app/core/utf8_text.h"
#include "app/db/sql_value.h"

#include <QHash>
#include <QString>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwell {

// Creates the file empty and readable by its owner only when it is missing, so that the engine,
// which gives its journals the database's mode, never makes a readable copy of user data.
void createOwnerOnlyFile(const QString& path);

// A cell as the engine holds it. Text and blob bytes are valid while the row is current, so a
// reader may decode text itself or reuse an earlier decoding of the same bytes.
struct ResultCell {
    enum class Type { null, integer, real, text, blob };
    Type type = Type::null;
    qint64 integer = 0;
    double real = 0;
    QByteArrayView bytes;

    SqlValue value() const {
        switch (type) {
            case Type::integer:
                return integer;
            case Type::real:
                return real;
            case Type::text:
                return fromUtf8(bytes);
            case Type::blob:
                return QByteArray(bytes.data(), bytes.size());
            default:
                return std::monostate{};
        }
    }
};

// The current row of a running query: its values by result column, read from the engine on demand.
class ResultRow {
public:
    int size() const;
    SqlValue value(int column) const;
    ResultCell cell(int column) const;

private:
    friend class SqliteConnection;
    explicit ResultRow(sqlite3_stmt* statement) : statement_(statement) {}
    sqlite3_stmt* statement_;
};

// A query's values as the engine's bytes, side by side in one buffer: reading a result costs no
// allocation per value, and the values are decoded where they are used, on any thread.
struct PackedResult {
    QStringList columns;
    qsizetype rowCount = 0;
    QByteArray cells;
    // Where the last row's cells begin.
    qsizetype lastRowAt = 0;

    // The values, each row's in result-column order.
    SqlResult unpack() const;
    // The last row's values; none without rows.
    QList<SqlValue> lastRow() const;
};

// The rows of a packed result one at a time, each giving its cells as a ResultRow does.
class PackedRows {
public:
    explicit PackedRows(const PackedResult& result);
    // Moves to the next row; false past the last.
    bool next();
    int size() const { return int(cells_.size()); }
    ResultCell cell(int column) const { return cells_[size_t(column)]; }
    SqlValue value(int column) const { return cell(column).value(); }

private:
    const PackedResult& result_;
    const char* at_;
    qsizetype row_ = 0;
    std::vector<ResultCell> cells_;
};

// Takes a query's result as it is stepped: the column names once, then each row while it is current.
class ResultReader {
public:
    virtual void begin(const QStringList& columns) = 0;
    virtual void read(const ResultRow& row) = 0;

protected:
    ~ResultReader() = default;
};

class SqliteConnection;

// Binds the values of one run in parameter order. Texts go as UTF-8 into a buffer of the run that
// outlives the step, so the engine keeps pointers instead of copies.
class ArgumentBinder {
public:
    void bind(std::monostate);
    void bind(qint64 number);
    void bind(double number);
    void bind(QStringView text);
    void bind(const QString& text) { bind(QStringView(text)); }
    void bind(const QByteArray& bytes);
    void bind(const SqlValue& value);

private:
    friend class SqliteConnection;
    ArgumentBinder(SqliteConnection& connection, sqlite3_stmt* statement, char* utf8)
        : connection_(connection), statement_(statement), next_(utf8) {}
    void check(int result) const;

    SqliteConnection& connection_;
    sqlite3_stmt* statement_;
    char* next_;
    int index_ = 1;
};

// The values of one run, bound from where their owner keeps them rather than copied into a list.
class StatementArguments {
public:
    virtual int count() const = 0;
    // The UTF-16 units of all texts among them.
    virtual qsizetype textUnits() const = 0;
    virtual void bindTo(ArgumentBinder& binder) const = 0;

protected:
    ~StatementArguments() = default;
};

// Values side by side, as a list or a row holds them.
class ValueArguments final : public StatementArguments {
public:
    explicit ValueArguments(std::span<const SqlValue> values) : values_(values) {}
    explicit ValueArguments(const SqlArguments& values) : values_(values.constData(), std::size_t(values.size())) {}
    int count() const override;
    qsizetype textUnits() const override;
    void bindTo(ArgumentBinder& binder) const override;

private:
    std::span<const SqlValue> values_;
};

// The content of a connection's main file as of its last read: it differs once a statement on the
// connection changed a row, the connection committed, or it has since seen another's commit.
struct ContentVersion {
    // Tells connections apart, also one opened where a closed one was.
    quint64 connection = 0;
    quint32 data = 0;
    qint64 changes = 0;
    friend bool operator==(const ContentVersion&, const ContentVersion&) = default;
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
    void execute(const QString& sql, const StatementArguments& arguments);
    // Runs one query; at most `limit` rows when limit >= 0.
    QList<SqlRow> query(const QString& sql, const SqlArguments& arguments = {}, int limit = -1);
    // The same, with the values of each row in result-column order (no map per row).
    SqlResult queryValues(const QString& sql, const SqlArguments& arguments = {}, int limit = -1);
    // The same, packed; `capacity` bytes are set aside for the cells up front (a page of rows like
    // an earlier one's, say), so that the buffer is not copied as it grows.
    PackedResult queryPacked(const QString& sql, const SqlArguments& arguments = {}, qsizetype capacity = 0);
    // The same, handing each row to the reader instead of keeping it.
    void queryInto(const QString& sql, const SqlArguments& arguments, ResultReader& reader, int limit = -1);
    // Rows changed by the last finished INSERT, UPDATE or DELETE.
    qint64 changes() const;
    // None when the engine cannot tell.
    std::optional<ContentVersion> contentVersion() const;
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
    friend class ArgumentBinder;
    class StatementRun;
    sqlite3_stmt* prepare(const QString& sql);
    [[noreturn]] void throwError(int resultCode) const;

    sqlite3* db_ = nullptr;
    quint64 serial_ = 0;
    // On the heap: the engine keeps its address.
    std::unique_ptr<RowWriteListener> rowWriteListener_;
    // Most recently used first.
    std::list<std::pair<QString, sqlite3_stmt*>> cache_;
    QHash<QString, std::list<std::pair<QString, sqlite3_stmt*>>::iterator> index_;
};

}  // namespace tarnwell
