#include "app/db/sqlite_connection.h"

#include "app/db/database_file_error.h"
#include "app/db/db_errors.h"

#include <QFile>
#include <QVarLengthArray>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <unistd.h>

namespace tarnwell {

namespace {

QString errorText(sqlite3* db, int resultCode) {
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(resultCode);
    return QString::fromUtf8(message) + QStringLiteral(" (code %1)").arg(resultCode);
}

ResultCell columnCell(sqlite3_stmt* statement, int column) {
    sqlite3_value* value = sqlite3_column_value(statement, column);
    ResultCell cell;
    switch (sqlite3_value_type(value)) {
        case SQLITE_INTEGER:
            cell.type = ResultCell::Type::integer;
            cell.integer = sqlite3_value_int64(value);
            break;
        case SQLITE_FLOAT:
            cell.type = ResultCell::Type::real;
            cell.real = sqlite3_value_double(value);
            break;
        case SQLITE_TEXT:
            cell.type = ResultCell::Type::text;
            cell.bytes =
                QByteArrayView(reinterpret_cast<const char*>(sqlite3_value_text(value)), sqlite3_value_bytes(value));
            break;
        case SQLITE_BLOB:
            cell.type = ResultCell::Type::blob;
            cell.bytes =
                QByteArrayView(static_cast<const char*>(sqlite3_value_blob(value)), sqlite3_value_bytes(value));
            break;
        default:
            break;
    }
    return cell;
}

void reportRowWrite(void* listener, int, const char*, const char* table, sqlite3_int64 rowid) {
    (*static_cast<SqliteConnection::RowWriteListener*>(listener))(table, rowid);
}

// A DELETE without WHERE would empty a table at once and report no row; told to ignore the
// delete, the engine deletes row by row instead. A DROP asks for a delete of the schema table and
// then of the dropped one; ignoring either would skip the DROP, so both are allowed.
int deleteRowByRow(void*, int action, const char* table, const char*, const char*, const char*) {
    // The drop's own check comes right before; statements are prepared one at a time per thread.
    thread_local QByteArray dropping;
    const QByteArray dropped = std::exchange(dropping, {});
    switch (action) {
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TEMP_TABLE:
        case SQLITE_DROP_VIEW:
        case SQLITE_DROP_TEMP_VIEW:
        case SQLITE_DROP_VTABLE:
            dropping = table;
            return SQLITE_OK;
        case SQLITE_DELETE:
            if (!table || std::strncmp(table, "sqlite_", 7) == 0 || dropped == table) return SQLITE_OK;
            return SQLITE_IGNORE;
        default:
            return SQLITE_OK;
    }
}

// Writes the text's UTF-8 at `out` (room for three bytes a unit) and gives its end. ASCII, nearly
// every text stored, is narrowed eight units at a time; anything else is Qt's UTF-8.
char* writeUtf8(char* out, QStringView text) {
    const char16_t* units = text.utf16();
    const qsizetype size = text.size();
    qsizetype i = 0;
#if defined(__SSE2__)
    const __m128i high = _mm_set1_epi16(qint16(0xFF80));
    for (; i + 8 <= size; i += 8) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(chunk, high), _mm_setzero_si128())) != 0xFFFF) break;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(chunk, chunk));
    }
#endif
    for (; i < size && units[i] < 0x80; ++i) out[i] = char(units[i]);
    if (i == size) return out + size;
    const QByteArray utf8 = text.toUtf8();
    std::memcpy(out, utf8.constData(), size_t(utf8.size()));
    return out + utf8.size();
}

}  // namespace

int ValueArguments::count() const { return int(values_.size()); }

qsizetype ValueArguments::textUnits() const {
    qsizetype units = 0;
    for (const SqlValue& value : values_)
        if (const auto* text = std::get_if<QString>(&value)) units += text->size();
    return units;
}

void ValueArguments::bindTo(ArgumentBinder& binder) const {
    for (const SqlValue& value : values_) binder.bind(value);
}

void ArgumentBinder::check(int result) const {
    if (result != SQLITE_OK) connection_.throwError(result);
}

// A parameter is NULL until bound: a statement starts so, and every run clears its bindings.
void ArgumentBinder::bind(std::monostate) { ++index_; }

void ArgumentBinder::bind(qint64 number) { check(sqlite3_bind_int64(statement_, index_++, number)); }

void ArgumentBinder::bind(double number) { check(sqlite3_bind_double(statement_, index_++, number)); }

void ArgumentBinder::bind(QStringView text) {
    char* const start = next_;
    next_ = writeUtf8(start, text);
    check(sqlite3_bind_text64(statement_, index_++, start, sqlite3_uint64(next_ - start), SQLITE_STATIC, SQLITE_UTF8));
}

void ArgumentBinder::bind(const QByteArray& bytes) {
    // A null QByteArray would bind NULL; an empty blob stays an empty blob.
    static const char empty = 0;
    check(sqlite3_bind_blob64(statement_, index_++, bytes.isNull() ? &empty : bytes.constData(), bytes.size(),
                              SQLITE_TRANSIENT));
}

void ArgumentBinder::bind(const SqlValue& value) {
    std::visit([this](const auto& alternative) { bind(alternative); }, value);
}

// Binds, steps and always leaves the cached statement reset and unbound.
class SqliteConnection::StatementRun {
public:
    StatementRun(SqliteConnection& connection, sqlite3_stmt* statement, const StatementArguments& arguments)
        : connection_(connection), statement_(statement) {
        const int count = arguments.count();
        if (count != sqlite3_bind_parameter_count(statement))
            throw ArgumentError(QStringLiteral("The statement takes %1 arguments, %2 were given")
                                    .arg(sqlite3_bind_parameter_count(statement))
                                    .arg(count));
        // No UTF-16 unit takes more than three bytes.
        utf8_.resize(arguments.textUnits() * 3);
        ArgumentBinder binder(connection, statement, utf8_.data());
        try {
            arguments.bindTo(binder);
        } catch (...) {
            // The destructor does not run: values bound so far would outlive the run.
            sqlite3_clear_bindings(statement);
            throw;
        }
    }
    ~StatementRun() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

    // True while a row is ready.
    bool step() {
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW) return true;
        if (result == SQLITE_DONE) return false;
        connection_.throwError(result);
    }

    QStringList columnNames() const {
        QStringList names;
        const int count = sqlite3_column_count(statement_);
        for (int column = 0; column < count; ++column) names << QString::fromUtf8(sqlite3_column_name(statement_, column));
        return names;
    }

    ResultRow row() const { return ResultRow(statement_); }

private:
    SqliteConnection& connection_;
    sqlite3_stmt* statement_;
    // Bound texts point into it until the destructor has cleared the bindings.
    QVarLengthArray<char, 4096> utf8_;
};

void createOwnerOnlyFile(const QString& path) {
    // The engine's in-memory and temporary databases have no file.
    if (path.isEmpty() || path == QLatin1String(":memory:")) return;
    // Any failure but "exists" is left to the engine, which reports it with its own error.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

SqliteConnection::SqliteConnection(const QString& path) {
    static std::atomic<quint64> opened{0};
    serial_ = ++opened;
    createOwnerOnlyFile(path);
    const QByteArray file = path.toUtf8();
    // Without a lock of the engine's own: a connection is only ever used by one thread at a time.
    const int result = sqlite3_open_v2(file.constData(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (result != SQLITE_OK) {
        const QString message = errorText(db_, result);
        const int extended = db_ ? sqlite3_extended_errcode(db_) : result;
        sqlite3_close_v2(db_);
        db_ = nullptr;
        if (path.isEmpty() || path == QLatin1String(":memory:")) throw SqliteException(extended, message);
        throw DatabaseFileException(extended, message, path);
    }
    sqlite3_extended_result_codes(db_, 1);
}

SqliteConnection::~SqliteConnection() {
    for (auto& [sql, statement] : cache_) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
}

void SqliteConnection::throwError(int resultCode) const {
    const char* file = sqlite3_db_filename(db_, "main");
    if (!file || !*file) throw SqliteException(sqlite3_extended_errcode(db_), errorText(db_, resultCode));
    throw DatabaseFileException(sqlite3_extended_errcode(db_), errorText(db_, resultCode), QString::fromUtf8(file));
}

sqlite3_stmt* SqliteConnection::prepare(const QString& sql) {
    // A batch runs one text over and over: the same characters in memory need no hash lookup.
    if (!cache_.empty() && cache_.front().first.constData() == sql.constData() &&
        cache_.front().first.size() == sql.size())
        return cache_.front().second;
    if (auto found = index_.find(sql); found != index_.end()) {
        cache_.splice(cache_.begin(), cache_, found.value());
        return cache_.front().second;
    }
    const QByteArray text = sql.toUtf8();
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int result =
        sqlite3_prepare_v3(db_, text.constData(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                           &statement, &tail);
    if (result != SQLITE_OK) throwError(result);
    if (!statement) throw ArgumentError(QStringLiteral("Empty SQL statement"));
    const QByteArray rest = QByteArray(tail ? tail : "").trimmed();
    if (!rest.isEmpty() && rest != ";") {
        sqlite3_finalize(statement);
        throw ArgumentError(QStringLiteral("Only one SQL statement may be run at a time"));
    }
    if (static_cast<int>(cache_.size()) >= kStatementCacheSize) {
        index_.remove(cache_.back().first);
        sqlite3_finalize(cache_.back().second);
        cache_.pop_back();
    }
    cache_.emplace_front(sql, statement);
    index_.insert(sql, cache_.begin());
    return statement;
}

void SqliteConnection::execute(const QString& sql, const SqlArguments& arguments) {
    execute(sql, ValueArguments(arguments));
}

void SqliteConnection::execute(const QString& sql, const StatementArguments& arguments) {
    StatementRun run(*this, prepare(sql), arguments);
    while (run.step()) {
    }
}

int ResultRow::size() const { return sqlite3_column_count(statement_); }

SqlValue ResultRow::value(int column) const { return columnCell(statement_, column).value(); }

ResultCell ResultRow::cell(int column) const { return columnCell(statement_, column); }

void SqliteConnection::queryInto(const QString& sql, const SqlArguments& arguments, ResultReader& reader, int limit) {
    StatementRun run(*this, prepare(sql), ValueArguments(arguments));
    reader.begin(run.columnNames());
    const ResultRow row = run.row();
    for (int read = 0; (limit < 0 || read < limit) && run.step(); ++read) reader.read(row);
}

SqlResult SqliteConnection::queryValues(const QString& sql, const SqlArguments& arguments, int limit) {
    struct Collect final : ResultReader {
        SqlResult result;
        void begin(const QStringList& columns) override { result.columns = columns; }
        void read(const ResultRow& row) override {
            QList<SqlValue> values;
            const int count = row.size();
            values.reserve(count);
            for (int column = 0; column < count; ++column) values.append(row.value(column));
            result.rows.append(std::move(values));
        }
    } collect;
    queryInto(sql, arguments, collect, limit);
    return std::move(collect.result);
}

namespace {

// A cell is its type's byte, then a number's 8 bytes, or a text's or bytes' length (8 bytes) and
// the bytes themselves.
template <class Number>
char* putNumber(char* at, Number number) {
    std::memcpy(at, &number, sizeof number);
    return at + sizeof number;
}

template <class Number>
Number takeNumber(const char*& at) {
    Number number;
    std::memcpy(&number, at, sizeof number);
    at += sizeof number;
    return number;
}

// Reads a row's cells from `at` into `cells` (one for each column) and gives where the row ends.
const char* unpackRow(const char* at, std::vector<ResultCell>& cells) {
    for (ResultCell& cell : cells) {
        cell = ResultCell();
        cell.type = ResultCell::Type(*at++);
        switch (cell.type) {
            case ResultCell::Type::integer:
                cell.integer = takeNumber<qint64>(at);
                break;
            case ResultCell::Type::real:
                cell.real = takeNumber<double>(at);
                break;
            case ResultCell::Type::text:
            case ResultCell::Type::blob: {
                const auto size = takeNumber<qint64>(at);
                cell.bytes = QByteArrayView(at, size);
                at += size;
                break;
            }
            case ResultCell::Type::null:
                break;
        }
    }
    return at;
}

}  // namespace

PackedResult SqliteConnection::queryPacked(const QString& sql, const SqlArguments& arguments, qsizetype capacity) {
    sqlite3_stmt* const statement = prepare(sql);
    StatementRun run(*this, statement, ValueArguments(arguments));
    PackedResult result;
    result.columns = run.columnNames();
    result.cells.resize(capacity);
    const int count = int(result.columns.size());
    // Packed straight from the engine's values into a buffer that grows ahead of the rows, bytes
    // left unset until written; cut to what was written at the end.
    qsizetype used = 0;
    const auto room = [&](qsizetype bytes) {
        if (used + bytes > result.cells.size())
            result.cells.resize(std::max(2 * result.cells.size(), used + bytes + 4096));
        return result.cells.data() + used;
    };
    while (run.step()) {
        result.lastRowAt = used;
        for (int column = 0; column < count; ++column) {
            sqlite3_value* const value = sqlite3_column_value(statement, column);
            const int type = sqlite3_value_type(value);
            if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
                char* at = room(9);
                if (type == SQLITE_INTEGER) {
                    *at++ = char(ResultCell::Type::integer);
                    putNumber(at, qint64(sqlite3_value_int64(value)));
                } else {
                    *at++ = char(ResultCell::Type::real);
                    putNumber(at, sqlite3_value_double(value));
                }
                used += 9;
            } else if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
                // The pointer first, then the size, as the engine asks.
                const void* bytes = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(value))
                                                        : sqlite3_value_blob(value);
                const qint64 size = sqlite3_value_bytes(value);
                char* at = room(9 + size);
                *at++ = char(type == SQLITE_TEXT ? ResultCell::Type::text : ResultCell::Type::blob);
                at = putNumber(at, size);
                if (size > 0) std::memcpy(at, bytes, size_t(size));
                used += 9 + size;
            } else {
                *room(1) = char(ResultCell::Type::null);
                used += 1;
            }
        }
        ++result.rowCount;
    }
    result.cells.resize(used);
    return result;
}

PackedRows::PackedRows(const PackedResult& result)
    : result_(result), at_(result.cells.constData()), cells_(size_t(result.columns.size())) {}

bool PackedRows::next() {
    if (row_ == result_.rowCount) return false;
    ++row_;
    at_ = unpackRow(at_, cells_);
    return true;
}

QList<SqlValue> PackedResult::lastRow() const {
    QList<SqlValue> values;
    if (rowCount == 0) return values;
    std::vector<ResultCell> cells(size_t(columns.size()));
    unpackRow(this->cells.constData() + lastRowAt, cells);
    values.reserve(columns.size());
    for (const ResultCell& cell : cells) values.append(cell.value());
    return values;
}

SqlResult PackedResult::unpack() const {
    SqlResult result;
    result.columns = columns;
    result.rows.reserve(rowCount);
    PackedRows rows(*this);
    while (rows.next()) {
        QList<SqlValue> values;
        values.reserve(columns.size());
        for (int column = 0; column < rows.size(); ++column) values.append(rows.value(column));
        result.rows.append(std::move(values));
    }
    return result;
}

QList<SqlRow> SqliteConnection::query(const QString& sql, const SqlArguments& arguments, int limit) {
    return rowsByName(queryValues(sql, arguments, limit));
}

qint64 SqliteConnection::changes() const { return sqlite3_changes64(db_); }

std::optional<ContentVersion> SqliteConnection::contentVersion() const {
    // The file's data version follows commits, this one's and those it has seen of others; the
    // count of changed rows follows this connection's writes not yet committed.
    unsigned int data = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &data) != SQLITE_OK) return std::nullopt;
    return ContentVersion{serial_, data, sqlite3_total_changes64(db_)};
}

bool SqliteConnection::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void SqliteConnection::rollbackQuietly(const QString& savepoint) noexcept {
    if (!inTransaction()) return;
    try {
        if (savepoint.isEmpty()) {
            execute(QStringLiteral("ROLLBACK"));
        } else {
            execute(QStringLiteral("ROLLBACK TO ") + savepoint);
            execute(QStringLiteral("RELEASE ") + savepoint);
        }
    } catch (...) {
    }
}

void SqliteConnection::setRowWriteListener(RowWriteListener listener) {
    auto installed = std::make_unique<RowWriteListener>(std::move(listener));
    sqlite3_update_hook(db_, &reportRowWrite, installed.get());
    sqlite3_set_authorizer(db_, &deleteRowByRow, nullptr);
    rowWriteListener_ = std::move(installed);
}

}  // namespace tarnwell
