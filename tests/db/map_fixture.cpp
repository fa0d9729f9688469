/*
 * Opens a database in a temporary directory and fills it with rows through plain SQL, so a test
 * can set up a state without the database's own write methods. Row helpers go through run and
 * readers through rows, and both drive the database's tasks with runTask. The database shares
 * clock_ with the test, so setting it changes the time later calls see.
 */
#include "tests/db/map_fixture.h"

#include "app/storage/master_key.h"
#include "tests/db/db_test_support.h"
#include "tests/support/run_task.h"

namespace tarnwell::test {

namespace {
// Takes the path by value because a coroutine keeps its parameters in its frame, where a reference
// could dangle.
QCoro::Task<QString> directoryNow(QString directory) { co_return directory; }
}  // namespace

std::shared_ptr<MapDatabase> openTestDatabase(const QString& directory, std::shared_ptr<ManualClock> clock) {
    DatabaseSource source;
    source.dataDirectory = [directory] { return directoryNow(directory); };
    // makeKey runs once, in the capture, so this database gets the same key each time it asks.
    source.masterKey = [key = makeKey()] { return key; };
    source.clock = std::move(clock);
    return MapDatabase::create(std::move(source));
}

// The directory and clock are declared before database_, so they exist here and outlive the
// fixture's own hold on the database.
MapFixture::MapFixture() { database_ = openTestDatabase(directory_.path(), clock_); }

void MapFixture::addMap(const QString& id, bool shared, bool withParticipant) {
    run(QStringLiteral("INSERT INTO maps (id, title, source_format, created_at, modified_at, shared_at, participant_id) "
                       "VALUES (?, 'Map', 'native', 0, 0, ?, ?)"),
        {id, shared ? SqlValue(qint64(1)) : SqlValue(),
         shared && withParticipant ? SqlValue(QStringLiteral("me-") + id) : SqlValue()});
}

void MapFixture::addSheet(const QString& id, const QString& mapId, const QString& rootNodeId) {
    run(QStringLiteral("INSERT INTO sheets (id, map_id, title, root_node_id) VALUES (?, ?, 'Sheet', ?)"),
        {id, mapId, rootNodeId});
}

void MapFixture::addNode(const QString& id, const QString& mapId, const std::optional<QString>& parentId,
                         const QString& sheetId) {
    run(QStringLiteral("INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) "
                       "VALUES (?, ?, ?, ?, ?, 0, 0)"),
        {id, mapId, sheetId, parentId ? SqlValue(*parentId) : SqlValue(), QStringLiteral("text ") + id});
}

void MapFixture::run(const QString& sql, const SqlArguments& arguments) {
    runTask(database_->runStatement(sql, arguments));
}

QList<SqlRow> MapFixture::rows(const QString& sql, const SqlArguments& arguments) {
    return runTask(database_->selectRows(sql, arguments));
}

SqlValue MapFixture::scalar(const QString& sql, const SqlArguments& arguments) {
    const QList<SqlRow> result = rows(sql, arguments);
    if (result.isEmpty() || result.first().isEmpty()) return {};
    // Single-column queries: the only value.
    return result.first().first();
}

qint64 MapFixture::count(const QString& table) {
    return std::get<qint64>(scalar(QStringLiteral("SELECT COUNT(*) FROM ") + quoted(table)));
}

QList<SqlRow> MapFixture::dump(const QString& table) {
    const bool hasId = !rows(QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE name = 'id'"), {table}).isEmpty();
    return rows(QStringLiteral("SELECT * FROM ") + quoted(table) +
                (hasId ? QStringLiteral(" ORDER BY id") : QStringLiteral(" ORDER BY rowid")));
}

void MapFixture::failOn(const QString& event, const QString& table, const QString& condition) {
    static int serial = 0;
    // The serial keeps trigger names distinct when one test injects several failures. The
    // condition is pasted in as SQL, since a trigger cannot hold bound parameters.
    run(QStringLiteral("CREATE TEMP TRIGGER injected_%1 BEFORE %2 ON %3 WHEN %4 BEGIN SELECT RAISE(ABORT, 'injected "
                       "failure'); END")
            .arg(++serial)
            .arg(event, quoted(table), condition));
}

}  // namespace tarnwell::test
