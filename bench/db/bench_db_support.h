#pragma once
// Running the database's tasks to completion outside an event loop, and the one encrypted file
// that every benchmark of this program uses.

#include "app/db/map_database.h"
#include "app/storage/master_key.h"
#include "bench/bench_ids.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace tarnwell {

constexpr int kRows = 10000;

template <class T>
inline QCoro::Task<> collect(QCoro::Task<T>& task, std::optional<T>& result, std::exception_ptr& error) {
    try {
        result.emplace(co_await task);
    } catch (...) {
        error = std::current_exception();
    }
}
inline QCoro::Task<> collect(QCoro::Task<>& task, std::exception_ptr& error) {
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
}

// Everything here completes without suspending, so a task is done once created.
template <class T>
T finished(QCoro::Task<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    auto run = collect(task, result, error);
    if (!run.isReady()) throw std::logic_error("the task suspended");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}
inline void finished(QCoro::Task<> task) {
    std::exception_ptr error;
    auto run = collect(task, error);
    if (!run.isReady()) throw std::logic_error("the task suspended");
    if (error) std::rethrow_exception(error);
}

inline QCoro::Task<QString> directoryTask(QString directory) { co_return directory; }

inline std::shared_ptr<MasterKey> benchKey() {
    QByteArray bytes(MasterKey::kLength, '\x5a');
    return std::make_shared<MasterKey>(std::move(bytes));
}

// One encrypted file for both variants.
struct BenchFile {
    QTemporaryDir dir;
    std::shared_ptr<MasterKey> key = benchKey();
    std::shared_ptr<MapDatabase> database = MapDatabase::create(
        {[path = dir.path()] { return directoryTask(path); }, [key = key] { return key; }});

    BenchFile() { finished(database->runStatement(QStringLiteral("SELECT 1"))); }
    void clearNodes() { finished(database->runStatement(QStringLiteral("DELETE FROM nodes"))); }
};

inline BenchFile& benchFile() {
    static BenchFile file;
    return file;
}

// One sheet holding a tree of `nodes` nodes with four children each, and a relation per tenth node.
inline MapDocument benchTreeMap(const QString& mapId, int nodes) {
    MapDocument document;
    document.id = mapId;
    document.title = QStringLiteral("Bench");
    document.createdAt = Timestamp::fromSecondsSinceEpoch(1'700'000'000);
    document.modifiedAt = document.createdAt;
    document.sheets = {{QStringLiteral("sheet"), document.id, QStringLiteral("Sheet"), bench::benchNodeId(0), 0}};
    for (int i = 0; i < nodes; ++i) {
        MapNode node;
        node.id = bench::benchNodeId(i);
        node.mapId = document.id;
        node.sheetId = QStringLiteral("sheet");
        if (i > 0) node.parentId = bench::benchNodeId((i - 1) / 4);
        node.text = QStringLiteral("Node number %1").arg(i);
        node.createdAt = document.createdAt;
        node.modifiedAt = document.createdAt;
        document.nodes << node;
    }
    for (int i = 0; i < nodes / 10; ++i)
        document.edges << MapEdge{QStringLiteral("e%1").arg(i), document.id, QStringLiteral("sheet"),
                                  bench::benchNodeId(i), bench::benchNodeId(nodes - 1 - i), {}, {}};
    return document;
}

inline void check(int result, int expected) {
    if (result != expected) throw std::runtime_error("sqlite3 call failed");
}

// The pages the database's connection wrote to its file and read from it (each one encrypted or
// decrypted and checked) since the last call; the first call only starts the count.
struct PageTraffic {
    qint64 written = 0;
    qint64 read = 0;

    PageTraffic& operator+=(const PageTraffic& more) {
        written += more.written;
        read += more.read;
        return *this;
    }
};
inline PageTraffic takePageTraffic(const MapDatabase& database) {
    const SqliteConnection* connection = database.readyConnection();
    if (!connection) throw std::runtime_error("the database is busy or closed");
    const auto take = [connection](int counter) {
        int current = 0;
        int highest = 0;
        check(sqlite3_db_status(connection->handle(), counter, &current, &highest, /*resetFlg=*/1), SQLITE_OK);
        return qint64(current);
    };
    return {take(SQLITE_DBSTATUS_CACHE_WRITE), take(SQLITE_DBSTATUS_CACHE_MISS)};
}

// A second connection on the bench file, keyed by hand, for the bare sqlite3_* baselines.
inline std::unique_ptr<SqliteConnection> openBareConnection(const BenchFile& file) {
    auto connection = std::make_unique<SqliteConnection>(file.dir.filePath(QLatin1String(MapDatabase::kFileName)));
    const QByteArray pragma = "PRAGMA key = \"x'" + file.key->bytes().toHex() + "'\"";
    check(sqlite3_exec(connection->handle(), pragma.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    return connection;
}

}  // namespace tarnwell
