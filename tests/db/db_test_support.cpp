/*
 * Helpers that give database tests a keyed database in a temporary directory and let them control
 * when it opens and when it fails. databaseIn fills a DatabaseSource with callbacks, and the
 * directory callback can be held at a ManualGate, so a test can act while opening is still
 * pending.
 */
#include "tests/db/db_test_support.h"

#include "app/db/sqlite_connection.h"
#include "app/storage/master_key.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>

#include <sqlite3.h>

namespace tarnwell::test {

namespace {

// Takes the directory by value so that it lives in the coroutine frame across the wait. The gate
// is only pointed at and must outlive the task.
QCoro::Task<QString> directoryAfter(QString directory, ManualGate* gate) {
    if (gate) {
        auto wait = gate->wait();
        co_await wait;
    }
    co_return directory;
}

}  // namespace

std::shared_ptr<MasterKey> makeKey(int first) {
    QByteArray bytes(MasterKey::kLength, '\0');
    for (int i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(first + i);
    return std::make_shared<MasterKey>(std::move(bytes));
}

void ManualGate::open() {
    // Set before anything is resumed, so a coroutine that waits again passes straight through. The
    // list is moved out first, so no handle can be resumed twice.
    opened_ = true;
    auto waiting = std::move(waiting_);
    for (auto handle : waiting) handle.resume();
}

std::shared_ptr<MapDatabase> databaseIn(const QString& directory, std::shared_ptr<MasterKey> key,
                                        CipherVersionReader reader, ManualGate* gate) {
    DatabaseSource source;
    source.dataDirectory = [directory, gate] { return directoryAfter(directory, gate); };
    source.masterKey = [key] { return key; };
    source.readCipherVersion = std::move(reader);
    return MapDatabase::create(std::move(source));
}

QString databasePath(const QTemporaryDir& directory) { return directory.filePath(QStringLiteral("tarnwell.db")); }

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    // A file that cannot be opened gives the same empty result as an empty file.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

QCoro::Task<> failAsOnAFullDisk(MapDatabase& database, QString event, QString table) {
    // Running any statement makes the database open, so that readyConnection below has a handle to
    // register the function on.
    auto open = database.runStatement(QStringLiteral("SELECT 1"));
    co_await open;
    const auto noRoom = [](sqlite3_context* context, int, sqlite3_value**) {
        sqlite3_result_error_code(context, SQLITE_FULL);
    };
    sqlite3_create_function_v2(database.readyConnection()->handle(), "tw_disk_full", 0, SQLITE_UTF8, nullptr, noRoom,
                               nullptr, nullptr, nullptr);
    // A temporary trigger belongs to this connection and is not stored in the file, so the failure
    // ends when the connection closes. For INSERT on maps it is named tw_full_INSERT_maps, so
    // several can coexist.
    auto trigger = database.runStatement(QStringLiteral("CREATE TEMP TRIGGER tw_full_%1_%2 BEFORE %1 ON %2 "
                                                        "BEGIN SELECT tw_disk_full(); END")
                                             .arg(event, table));
    co_await trigger;
}

QCoro::Task<> insertMapRow(MapDatabase& database, QString id) {
    const SqlArguments arguments{id};
    const QString sql = QStringLiteral(
        "INSERT INTO maps (id, title, source_format, created_at, modified_at) VALUES (?, 'Map', 'native', 0, 0)");
    auto insert = database.runStatement(sql, arguments);
    co_await insert;
}

QStringList mapIdsInRowOrder(MapDatabase& database) {
    QStringList ids;
    for (const SqlRow& row : runTask(database.selectRows(QStringLiteral("SELECT id FROM maps ORDER BY rowid"))))
        ids << std::get<QString>(row.value(QStringLiteral("id")));
    return ids;
}

}  // namespace tarnwell::test
