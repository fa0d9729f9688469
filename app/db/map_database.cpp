#include "app/db/map_database.h"

#include "app/db/db_errors.h"
#include "app/logging/logger.h"
#include "app/storage/master_key.h"

#include "app/core/async.h"
#include "app/core/worker.h"
#include "app/logging/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tarnwell {

std::shared_ptr<MapDatabase> MapDatabase::create(DatabaseSource source) {
    return std::shared_ptr<MapDatabase>(new MapDatabase(std::move(source)));
}

MapDatabase::MapDatabase(DatabaseSource source) : source_(std::move(source)) {}

MapDatabase::~MapDatabase() { close(); }

void MapDatabase::close() {
    closed_ = true;
    // Work under way on a worker ends first; the connection goes once it has.
    if (!connectionOnWorker_) connection_.reset();
    releaseWaiters(std::make_exception_ptr(DatabaseClosedException()));
}

void MapDatabase::throwIfClosed() const {
    if (closed_) throw DatabaseClosedException();
}

void MapDatabase::releaseWaiters(const std::exception_ptr& error) {
    // A statement that arrives while these run queues behind them, keeping submission order. One
    // whose transaction lets the event loop turn keeps the rest waiting until it is over.
    while (!waiters_.empty() && (error || heldTurns_ == 0)) {
        Waiter waiter = waiters_.front();
        waiters_.pop_front();
        *waiter.error = error;
        waiter.handle.resume();
    }
    // Those left are held by the turn of one just let out: its transaction's end lets them go.
    if (!waiters_.empty()) heldWaiters_ = true;
}

QCoro::Task<SqliteConnection*> MapDatabase::openConnection() {
    throwIfClosed();
    // Inside an open transaction the statement belongs to it: those that waited for the open run
    // after the transaction, never inside it or between its statements.
    if (connection_ && transactionDepth_ > 0 && heldTurns_ == 0) co_return connection_.get();
    if (!connection_ && !opening_) {
        detach(runOpen());
        if (!opening_ && !connection_) std::rethrow_exception(std::exchange(openError_, nullptr));
    }
    if (opening_ || !waiters_.empty() || heldTurns_ > 0) {
        heldWaiters_ = heldWaiters_ || heldTurns_ > 0;
        // g++ 12 mishandles temporaries of a co_await expression: awaiters and tasks are locals.
        WaitForOpen wait{this};
        co_await wait;
    }
    throwIfClosed();
    co_return connection_.get();
}

QCoro::Task<> MapDatabase::runOpen() {
    auto self = shared_from_this();
    opening_ = true;
    std::exception_ptr error;
    try {
        auto lookUp = source_.dataDirectory();
        const QString directory = co_await lookUp;
        throwIfClosed();
        connection_ = openKeyedFile(QDir(directory).filePath(QLatin1String(kFileName)));
    } catch (...) {
        error = std::current_exception();
    }
    opening_ = false;
    // Kept for the caller that started the open when it all ran without suspending.
    openError_ = error;
    releaseWaiters(error);
}

std::unique_ptr<SqliteConnection> MapDatabase::openKeyedFile(const QString& path) {
    const std::shared_ptr<MasterKey> key = source_.masterKey ? source_.masterKey() : nullptr;
    // Checked before the engine touches the path, so a locked open leaves no file behind.
    requireLiveKey(key);
    const bool existed = QFile::exists(path);
    // The engine takes an empty file for a new database and gives it a schema; a file emptied by a
    // damaged disk or a broken copy looks just the same, so it is not done without a word.
    const bool emptyFile = existed && QFileInfo(path).size() == 0;
    if (emptyFile)
        logWarn(QStringLiteral("[db] the database file is empty: a new, empty database is made in it"),
                {IdLogField(QStringLiteral("file"), QFileInfo(path).fileName())});
    try {
        auto connection = std::make_unique<SqliteConnection>(path);
        keyDatabaseConnection(*connection, key, source_.readCipherVersion);
        applyMigrationStrategy(*connection, migrationStrategy());
        connection->setRowWriteListener([this, watch = tableWatch_.get()](const char* table, qint64 rowid) {
            static const QByteArray nodes = tableSchema(TableId::nodes).name.toUtf8();
            if (nodes != table) return;
            Q_EMIT watch->nodeRowWritten(rowid, writingPosition_ != nullptr);
            if (writingPosition_) Q_EMIT watch->nodePositionWritten(rowid, writingPosition_->x, writingPosition_->y);
        });
        startedFromEmptyFile_ = emptyFile;
        return connection;
    } catch (...) {
        // The connection is closed by now; a file the failed open created holds nothing.
        if (!existed && QFileInfo(path).size() == 0) QFile::remove(path);
        throw;
    }
}

QCoro::Task<> MapDatabase::runStatement(QString sql, SqlArguments arguments) {
    auto self = shared_from_this();
    auto open = openConnection();
    SqliteConnection* connection = co_await open;
    connection->execute(sql, arguments);
}

QCoro::Task<QList<SqlRow>> MapDatabase::selectRows(QString sql, SqlArguments arguments) {
    auto self = shared_from_this();
    auto open = openConnection();
    SqliteConnection* connection = co_await open;
    co_return connection->query(sql, arguments);
}

QCoro::Task<SqlRow> MapDatabase::readSingleRow(QString sql, SqlArguments arguments) {
    auto self = shared_from_this();
    auto open = openConnection();
    SqliteConnection* connection = co_await open;
    const auto rows = connection->query(sql, arguments, 1);
    if (rows.isEmpty()) throw NoElementError();
    co_return rows.first();
}

QCoro::Task<> MapDatabase::turnEventLoopInTransaction() {
    auto self = shared_from_this();
    turnedInTransaction_ = turnedInTransaction_ || transactionDepth_ > 0;
    ++heldTurns_;
    NextEventLoopTurn turn;
    co_await turn;
    --heldTurns_;
    throwIfClosed();
}

QCoro::Task<> MapDatabase::finishTransaction(int depth, bool commit) {
    auto self = shared_from_this();
    // Work that let the event loop turn is large: its commit takes a while too, and runs on a worker
    // while the event loop goes on turning.
    const bool turned = depth == 0 && std::exchange(turnedInTransaction_, false);
    // Another connection may write once the transaction is over.
    if (depth == 0) nodeLinks_.reset();
    std::exception_ptr failure;
    try {
        if (turned && commit && connection_) {
            auto committing = commitOnWorker();
            co_await committing;
        } else {
            endTransaction(depth, commit);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // What arrived while the work let the event loop turn runs now, after the transaction.
    if (depth == 0 && std::exchange(heldWaiters_, false)) releaseWaiters(nullptr);
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> MapDatabase::workOnWorkerInTransaction(std::function<void(SqliteConnection&)> work) {
    auto self = shared_from_this();
    throwIfClosed();
    turnedInTransaction_ = turnedInTransaction_ || transactionDepth_ > 0;
    std::exception_ptr failure;
    auto run = holdConnectionOnWorker(std::move(work), failure);
    co_await run;
    if (closed_) {
        connection_.reset();
        throw DatabaseClosedException();
    }
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> MapDatabase::commitOnWorker() {
    --transactionDepth_;
    std::exception_ptr failure;
    auto commit = holdConnectionOnWorker(
        [](SqliteConnection& connection) { connection.execute(QStringLiteral("COMMIT")); }, failure);
    co_await commit;
    if (failure) {
        connection_->rollbackQuietly();
        Q_EMIT tableWatch_->rolledBack();
    }
    if (closed_) connection_.reset();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> MapDatabase::holdConnectionOnWorker(std::function<void(SqliteConnection&)> work,
                                                  std::exception_ptr& failure) {
    ++heldTurns_;
    connectionOnWorker_ = true;
    SqliteConnection* connection = connection_.get();
    try {
        auto run = runOnWorker([connection, &work] { work(*connection); });
        co_await run;
    } catch (...) {
        failure = std::current_exception();
    }
    connectionOnWorker_ = false;
    --heldTurns_;
}

void MapDatabase::endTransaction(int depth, bool commit) {
    --transactionDepth_;
    if (!connection_) {
        // Closing the connection rolled the transaction back.
        Q_EMIT tableWatch_->rolledBack();
        if (commit) throw DatabaseClosedException();
        return;
    }
    const QString savepoint = depth == 0 ? QString() : QStringLiteral("tw_%1").arg(depth);
    if (!commit) {
        connection_->rollbackQuietly(savepoint);
        Q_EMIT tableWatch_->rolledBack();
        return;
    }
    try {
        connection_->execute(depth == 0 ? QStringLiteral("COMMIT") : QStringLiteral("RELEASE ") + savepoint);
    } catch (...) {
        connection_->rollbackQuietly(savepoint);
        Q_EMIT tableWatch_->rolledBack();
        throw;
    }
}

void MapDatabase::noteTransactionWait(int depth, bool waited) {
    // A savepoint's wait is its outer transaction's too: counted once, there.
    if (!waited || depth != 0 || heldTurns_ > 0) return;
    ++suspendedTransactions_;
    logEvent(QStringLiteral("[db] a transaction waited on other work"), LogLevel::error);
}

const MigrationStrategy& MapDatabase::migrationStrategy() {
    if (!migrationStrategy_) migrationStrategy_ = defaultMigrationStrategy(source_.clock);
    return *migrationStrategy_;
}

void MapDatabase::notifyTableUpdates(const QList<TableChange>& changes) {
    if (changes.isEmpty()) return;
    Q_EMIT tableWatch_->tablesChanged(expandTableChanges(changes));
}

void MapDatabase::noteChange(TableChange change) {
    if (batchDepth_ == 0) notifyTableUpdates({change});
    else if (!batchChanges_.contains(change)) batchChanges_.append(change);
}

template <class Table>
Table& MapDatabase::tableObject(std::unique_ptr<Table>& slot) {
    if (!slot) slot = std::make_unique<Table>(*this);
    return *slot;
}

MapsTable& MapDatabase::maps() { return tableObject(maps_); }
SheetsTable& MapDatabase::sheets() { return tableObject(sheets_); }
NodesTable& MapDatabase::nodes() { return tableObject(nodes_); }
EdgesTable& MapDatabase::edges() { return tableObject(edges_); }
NamedStylesTable& MapDatabase::namedStyles() { return tableObject(namedStyles_); }
BoundariesTable& MapDatabase::boundaries() { return tableObject(boundaries_); }
AiContributionsTable& MapDatabase::aiContributions() { return tableObject(aiContributions_); }
NodeChatMessagesTable& MapDatabase::nodeChatMessages() { return tableObject(nodeChatMessages_); }
MapChatMessagesTable& MapDatabase::mapChatMessages() { return tableObject(mapChatMessages_); }
ProviderCredentialsTable& MapDatabase::providerCredentials() { return tableObject(providerCredentials_); }
DeletionsTable& MapDatabase::deletions() { return tableObject(deletions_); }
SyncPeersTable& MapDatabase::syncPeers() { return tableObject(syncPeers_); }
MapVersionVectorsTable& MapDatabase::mapVersionVectors() { return tableObject(mapVersionVectors_); }
MapViewStatesTable& MapDatabase::mapViewStates() { return tableObject(mapViewStates_); }

}  // namespace tarnwell
