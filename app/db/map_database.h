#pragma once
// The one encrypted database of the application. Creating it opens nothing: the file is opened,
// keyed, checked and given its schema at the first statement. Held by shared_ptr, so a coroutine
// that keeps it across a suspension survives a close; any statement after the close fails with
// DatabaseClosedException.

#include "app/core/clock.h"
#include "app/db/cipher_setup.h"
#include "app/db/schema_migration.h"
#include "app/db/deleted_subtree_snapshot.h"
#include "app/db/sqlite_connection.h"
#include "app/db/table_change.h"
#include "app/db/tables.h"
#include "app/db/version_vector.h"
#include "app/model/map_document.h"

#include <qcoro/qcorotask.h>

#include <QHash>

#include <array>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class MasterKey;
class NodeLinks;
template <TableRecord Row, class Companion = void>
class TypedTable;

using MapsTable = TypedTable<DbMap, MapsCompanion>;
using SheetsTable = TypedTable<DbSheet, SheetsCompanion>;
using NodesTable = TypedTable<DbNode, NodesCompanion>;
using EdgesTable = TypedTable<DbEdge, EdgesCompanion>;
using NamedStylesTable = TypedTable<DbNamedStyle, NamedStylesCompanion>;
using BoundariesTable = TypedTable<DbBoundary, BoundariesCompanion>;
using AiContributionsTable = TypedTable<DbAiContribution, AiContributionsCompanion>;
using NodeChatMessagesTable = TypedTable<DbNodeChatMessage, NodeChatMessagesCompanion>;
using MapChatMessagesTable = TypedTable<DbMapChatMessage, MapChatMessagesCompanion>;
using ProviderCredentialsTable = TypedTable<DbProviderCredential, ProviderCredentialsCompanion>;
using DeletionsTable = TypedTable<DbDeletion>;
using SyncPeersTable = TypedTable<DbSyncPeer, SyncPeersCompanion>;
using MapVersionVectorsTable = TypedTable<DbMapVersionVector>;
using MapViewStatesTable = TypedTable<DbMapViewState, MapViewStatesCompanion>;

// Where the file lies and which key opens it; both are asked at every open.
struct DatabaseSource {
    std::function<QCoro::Task<QString>()> dataDirectory;
    std::function<std::shared_ptr<MasterKey>()> masterKey;
    CipherVersionReader readCipherVersion = tarnwell::readCipherVersion;
    // The time of modified_at, tombstones, view saves and touches.
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
};

// A node as read, its attribute list perhaps still the stored text (forEachPlainAttribute walks it,
// and it reads without fail); `node.attributes` is empty while it is.
struct NodeReading {
    MapNode node;
    std::optional<QString> attributesText;
};

// Node ids with their parent ids (none for a root).
using ParentLinks = QList<std::pair<QString, std::optional<QString>>>;

// The link to its parent of every node row that has one, in row order, as one read of the whole
// table found them, and the file's content at that read.
struct NodeLinksRead {
    struct Link {
        qint64 row;
        QString id;
        QString parentId;
    };
    ContentVersion version;
    QList<Link> links;
};

// Partial rows keyed by node id, in the order the caller gave them.
using NodeUpdates = QList<std::pair<QString, NodesCompanion>>;
// A position pair; a none coordinate writes NULL.
struct NodePosition {
    std::optional<double> x;
    std::optional<double> y;
};

class MapDatabase : public std::enable_shared_from_this<MapDatabase> {
public:
    static constexpr char kFileName[] = "tarnwell.db";

    static std::shared_ptr<MapDatabase> create(DatabaseSource source);
    ~MapDatabase();
    MapDatabase(const MapDatabase&) = delete;
    MapDatabase& operator=(const MapDatabase&) = delete;

    // One statement with positional arguments, inside the current transaction when there is one.
    QCoro::Task<> runStatement(QString sql, SqlArguments arguments = {});
    // Rows in result order, each a fresh map from column name to stored value.
    QCoro::Task<QList<SqlRow>> selectRows(QString sql, SqlArguments arguments = {});

    // The first row of a raw select; NoElementError when it has none.
    QCoro::Task<SqlRow> readSingleRow(QString sql, SqlArguments arguments = {});

    // Runs the work in one transaction: commits when it completes, rolls back and rethrows when
    // it throws. A nested call runs in a savepoint of the outer transaction. The work must not
    // wait on anything but this database's statements: while it waits, any caller's statement
    // would land in the transaction and be committed or rolled back with it.
    template <class Work>
    std::invoke_result_t<Work&> inTransaction(Work work);
    // Outermost transactions whose work waited all the same (each logged as an error); the tests
    // of code that writes in transactions expect none.
    int suspendedTransactions() const { return suspendedTransactions_; }
    // Work inside a transaction must not wait on anything but this database's statements.
    bool inTransactionNow() const { return transactionDepth_ > 0; }
    // Lets the event loop take a turn inside a transaction without letting anything into it: the
    // statements that arrive meanwhile wait, and run once the outermost transaction is over, in the
    // order they arrived. Not counted as a wait. The work goes on through the connection it holds;
    // DatabaseClosedException when the database was closed meanwhile. The transaction then commits
    // on a worker, the event loop turning meanwhile.
    QCoro::Task<> turnEventLoopInTransaction();
    // The same turns, with the work run on the transaction's connection on a worker meanwhile; the
    // work's own failure comes back here. A close meanwhile waits for the work to end, then gives
    // DatabaseClosedException.
    QCoro::Task<> workOnWorkerInTransaction(std::function<void(SqliteConnection&)> work);

    // How the open brings the file to the current schema; built on first use and kept.
    const MigrationStrategy& migrationStrategy();
    const std::array<SqlTable, kTableCount>& allTables() const { return tarnwell::allTables(); }

    MapsTable& maps();
    SheetsTable& sheets();
    NodesTable& nodes();
    EdgesTable& edges();
    NamedStylesTable& namedStyles();
    BoundariesTable& boundaries();
    AiContributionsTable& aiContributions();
    NodeChatMessagesTable& nodeChatMessages();
    MapChatMessagesTable& mapChatMessages();
    ProviderCredentialsTable& providerCredentials();
    DeletionsTable& deletions();
    SyncPeersTable& syncPeers();
    MapVersionVectorsTable& mapVersionVectors();
    MapViewStatesTable& mapViewStates();

    // --- Change notices ---
    TableWatch& tableWatch() { return *tableWatch_; }
    // Widens the changes by the cascade rules and tells the watchers.
    void notifyTableUpdates(const QList<TableChange>& changes);
    // Called by every typed write after it ran: told at once, or collected by the running batch.
    void noteChange(TableChange change);
    // Runs the work in one transaction (a savepoint inside one) and sends its changes once at the end.
    template <class Work>
    QCoro::Task<> inBatch(Work work);

    // --- Revision stamps and tombstones ---
    // Awaits the write (already started), then, unless skipped, stamps the rows: one counter
    // value of the map for the whole call. Every statement runs; the first failure is reported.
    QCoro::Task<> writeThenStamp(QStringList ids, QString mapId, TableId table, QCoro::Task<> write,
                                 bool skipStamp = false);
    QCoro::Task<> stampRevision(QStringList ids, QString mapId, TableId table);
    // Deletes the rows of `table` that `condition` chooses; in a shared map each leaves a tombstone.
    QCoro::Task<> deleteWithTombstones(TableId table, SqlFilter condition);
    // Tombstone pruning: drops the tombstones with these ids (an empty list drops none), and raises a
    // map's horizon to `horizon` when that is later than the stored one. Neither is stamped.
    QCoro::Task<> deleteTombstones(QStringList ids);
    QCoro::Task<> raiseTombstoneHorizon(QString mapId, Timestamp horizon);

    // --- Node and row writes ---
    QCoro::Task<> updateNode(const MapNode& node, NodesCompanion changes);
    // Sets modified_at of every row to one clock reading, then applyNodeUpdates.
    QCoro::Task<> updateNodes(QString mapId, NodeUpdates updates);
    QCoro::Task<> applyNodeUpdates(QString mapId, NodeUpdates updates);
    QCoro::Task<> insertNode(NodesCompanion row);
    // One stamped batch against the first row's map.
    QCoro::Task<> insertNodes(QList<NodesCompanion> rows);
    QCoro::Task<> writeBoundaryRows(QList<BoundariesCompanion> rows);
    QCoro::Task<> updateBoundaryMembers(SqlRow boundary, QStringList memberIds);
    // Unstamped position writes. Inside a transaction the event loop turns every few hundred rows.
    QCoro::Task<> updateNodePositions(QList<std::pair<QString, NodePosition>> positions);
    QCoro::Task<> setPositionManual(QList<std::pair<QString, bool>> flags);
    // One batch that fills in positions of nodes that still lack one; a node stored with both
    // coordinates meanwhile keeps them. The event loop turns every few hundred rows, other
    // statements waiting.
    QCoro::Task<> writeNodePositionsBatch(QList<std::pair<QString, std::pair<double, double>>> positions);
    // Single-row stamped upserts.
    QCoro::Task<> upsertEdge(EdgesCompanion row);
    QCoro::Task<> upsertNodeChatMessage(NodeChatMessagesCompanion row, bool skipStamp = false);
    QCoro::Task<> upsertAiContribution(AiContributionsCompanion row, bool skipStamp = false);
    QCoro::Task<> upsertMapChatMessage(MapChatMessagesCompanion row);
    // One node's conversation: by time, then role descending (a question before its reply in the
    // same second), then id.
    QCoro::Task<QList<DbNodeChatMessage>> nodeChatMessages(QString mapId, QString nodeId);
    // The map's own conversation, in the same order.
    QCoro::Task<QList<DbMapChatMessage>> mapChatMessages(QString mapId);

    // --- Whole maps ---
    // Given `turns`, the nodes are read in one transaction a page at a time, the event loop turning
    // between pages (statements that arrive meanwhile wait), so a large map does not hold the window;
    // then `nodeRows`, when given, gets each node's row, in the nodes' order.
    QCoro::Task<MapDocument> loadMapDocument(QString mapId, bool turns = false, QList<qint64>* nodeRows = nullptr);
    // One transaction; refuses the placeholder of a map that could not be read. Given `turns`, the
    // event loop turns now and then while the rows are written (statements that arrive meanwhile
    // wait for the commit), so a large map does not hold the window.
    QCoro::Task<> saveMapDocument(MapDocument document, bool turns = false);
    QCoro::Task<std::optional<DbMap>> mapById(QString mapId);
    QCoro::Task<QList<DbSheet>> sheetsOfMap(QString mapId);
    QCoro::Task<QList<DbNode>> nodesOfMap(QString mapId);
    // The map's nodes that `chosen` picks, in the order they were written; a row that does not
    // read is reported as loadMapDocument reports it. For readers that look into few attribute
    // lists, a list in the writer's plain form is left as its text.
    QCoro::Task<QList<NodeReading>> loadNodesWhere(QString mapId, SqlFilter chosen);
    // Every node of the map with its parent id (none for a root), in the order they were written.
    QCoro::Task<ParentLinks> parentLinksOfMap(QString mapId);
    // Both of the above in one read of the map's rows. Given `tableLinks`, the read goes over the
    // whole table and sets it to every row's link, unless it ran inside a transaction.
    QCoro::Task<std::pair<ParentLinks, QList<NodeReading>>> linksAndNodesWhere(
        QString mapId, SqlFilter chosen, std::shared_ptr<const NodeLinksRead>* tableLinks = nullptr);
    QCoro::Task<QList<DbEdge>> edgesOfSheet(QString mapId, QString sheetId);
    QCoro::Task<QList<DbBoundary>> boundariesOfSheet(QString mapId, QString sheetId);
    QCoro::Task<QList<DbNamedStyle>> namedStylesOfMap(QString mapId);

    // --- Map library ---
    // Every maps row that reads; a row that does not (a value out of range, from another build or a
    // damaged disk) is set aside, so that one such row hides no other map.
    QCoro::Task<ReadableRows<DbMap>> listMapsByLastOpened();
    // At most `limit` maps rows whose id sorts after `afterId`, by id: one page of the table, read
    // without going over the pages before it.
    QCoro::Task<ReadableRows<DbMap>> listMapsAfter(QString afterId, int limit);
    // Sets the title and modified_at of one map as a stamped write.
    QCoro::Task<> renameMap(QString mapId, QString title);
    // The map and every row that belongs to it, in one transaction, without tombstones.
    QCoro::Task<> deleteMapAndRows(QString mapId);
    QCoro::Task<> deleteAnalysisRunsOfMap(QString mapId);
    QCoro::Task<> deleteAiContributions(QStringList ids);
    QCoro::Task<QList<DbSyncPeer>> syncPeersOfMap(QString mapId);
    // The map's one row for that peer, created or overwritten: when they last synced and the
    // peer's own vector.
    QCoro::Task<> recordSyncPeer(Timestamp lastSyncedAt, QString mapId, QString peerParticipantId, VersionVector vector);
    QCoro::Task<std::optional<DbMapViewState>> viewStateFor(QString mapId, QString sheetId);
    QCoro::Task<> saveViewState(QString mapId, QString sheetId, double centreDx, double centreDy, double scale);
    QCoro::Task<std::optional<QString>> lastViewedSheetId(QString mapId);
    QCoro::Task<> markMapOpened(QString mapId);
    QCoro::Task<> markMapModified(QString mapId);
    // Replaces the map's stored settings, stamped, with a new modified time.
    QCoro::Task<> saveMapSettings(QString mapId, MapSettings settings);

    // --- Subtree delete ---
    QCoro::Task<DeletedSubtreeSnapshot> deleteSubtree(QString nodeId, bool withDescendants = false);
    // Each node with its descendants, one after another in one transaction, with one snapshot each.
    QCoro::Task<QList<DeletedSubtreeSnapshot>> deleteSubtrees(QStringList nodeIds);
    // Inside a transaction: while the file is as `read` found it, the transaction's deletes take
    // their links from it rather than look up each parent's children. True when it was taken.
    bool adoptNodeLinks(const NodeLinksRead& read);
    QCoro::Task<> restoreDeletedSubtree(DeletedSubtreeSnapshot snapshot);

    const Clock& clock() const { return *source_.clock; }

    // Closes the connection; waiting and later statements fail with DatabaseClosedException.
    void close();
    bool isClosed() const { return closed_; }
    bool isOpen() const { return connection_ != nullptr; }

    // The open connection when a statement may run on it at once (open, and nothing waiting or
    // a transaction under way), else null.
    SqliteConnection* readyConnection() const {
        return heldTurns_ == 0 && (waiters_.empty() || transactionDepth_ > 0) ? connection_.get() : nullptr;
    }

    // The open connection, opening it first when needed. Statements that arrive while an open
    // is under way wait for it and then run in the order they arrived; a transaction that one of
    // them begins runs all its statements before the next waiting one.
    QCoro::Task<SqliteConnection*> openConnection();
    // The file was there but empty when it was opened, so the open made a new, empty database in it.
    bool startedFromEmptyFile() const { return startedFromEmptyFile_; }

private:
    QCoro::Task<MapDocument> readMapDocument(QString mapId, bool turns, QList<qint64>* nodeRows);
    // One stamped update of the map's row that also sets modified_at to now.
    QCoro::Task<> updateMapRowStamped(QString mapId, MapsCompanion changes);
    explicit MapDatabase(DatabaseSource source);
    struct Waiter {
        std::coroutine_handle<> handle;
        std::shared_ptr<std::exception_ptr> error;
    };
    // The coroutine machinery may copy an awaiter, so its state is shared.
    struct WaitForOpen {
        MapDatabase* database;
        std::shared_ptr<std::exception_ptr> error = std::make_shared<std::exception_ptr>();
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { database->waiters_.push_back({handle, error}); }
        void await_resume() const {
            if (*error) std::rethrow_exception(*error);
        }
    };

    QCoro::Task<> runOpen();
    // The links of the transaction under way, made at its first delete.
    NodeLinks& transactionLinks();
    std::unique_ptr<SqliteConnection> openKeyedFile(const QString& path);
    void releaseWaiters(const std::exception_ptr& error);
    void throwIfClosed() const;
    template <class Table>
    Table& tableObject(std::unique_ptr<Table>& slot);
    QCoro::Task<> finishTransaction(int depth, bool commit);
    void endTransaction(int depth, bool commit);
    // COMMIT on a worker, with every other statement held until it is done.
    QCoro::Task<> commitOnWorker();
    // The work on the connection on a worker, every other statement held and the connection kept
    // through a close until it is done; the work's failure goes to `failure`.
    QCoro::Task<> holdConnectionOnWorker(std::function<void(SqliteConnection&)> work, std::exception_ptr& failure);
    // Called once the work has run up to its first wait, if any.
    void noteTransactionWait(int depth, bool waited);

    DatabaseSource source_;
    std::unique_ptr<SqliteConnection> connection_;
    bool opening_ = false;
    bool closed_ = false;
    bool startedFromEmptyFile_ = false;
    std::exception_ptr openError_;
    std::deque<Waiter> waiters_;
    int transactionDepth_ = 0;
    int suspendedTransactions_ = 0;
    int heldTurns_ = 0;                 // event loop turns under way inside a transaction
    bool heldWaiters_ = false;          // statements wait for the end of the transaction
    bool turnedInTransaction_ = false;  // the outermost transaction's work let the event loop turn
    bool connectionOnWorker_ = false;
    std::optional<MigrationStrategy> migrationStrategy_;
    std::unique_ptr<TableWatch> tableWatch_ = std::make_unique<TableWatch>();
    int batchDepth_ = 0;
    QList<TableChange> batchChanges_;
    // The child links the deletes of the transaction under way read, kept until it ends.
    std::shared_ptr<NodeLinks> nodeLinks_;
    // The position being written while a statement that writes only node positions runs.
    const NodePosition* writingPosition_ = nullptr;

    std::unique_ptr<MapsTable> maps_;
    std::unique_ptr<SheetsTable> sheets_;
    std::unique_ptr<NodesTable> nodes_;
    std::unique_ptr<EdgesTable> edges_;
    std::unique_ptr<NamedStylesTable> namedStyles_;
    std::unique_ptr<BoundariesTable> boundaries_;
    std::unique_ptr<AiContributionsTable> aiContributions_;
    std::unique_ptr<NodeChatMessagesTable> nodeChatMessages_;
    std::unique_ptr<MapChatMessagesTable> mapChatMessages_;
    std::unique_ptr<ProviderCredentialsTable> providerCredentials_;
    std::unique_ptr<DeletionsTable> deletions_;
    std::unique_ptr<SyncPeersTable> syncPeers_;
    std::unique_ptr<MapVersionVectorsTable> mapVersionVectors_;
    std::unique_ptr<MapViewStatesTable> mapViewStates_;
};

template <class Work>
std::invoke_result_t<Work&> MapDatabase::inTransaction(Work work) {
    using Result = typename std::invoke_result_t<Work&>::value_type;
    auto self = shared_from_this();
    auto open = openConnection();
    SqliteConnection* connection = co_await open;
    const int depth = transactionDepth_;
    connection->execute(depth == 0 ? QStringLiteral("BEGIN") : QStringLiteral("SAVEPOINT tw_%1").arg(depth));
    ++transactionDepth_;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
        try {
            auto run = work();
            noteTransactionWait(depth, !run.isReady());
            co_await run;
        } catch (...) {
            failure = std::current_exception();
        }
        auto finish = finishTransaction(depth, !failure);
        co_await finish;
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<Result> result;
        try {
            auto run = work();
            noteTransactionWait(depth, !run.isReady());
            result.emplace(co_await run);
        } catch (...) {
            failure = std::current_exception();
        }
        auto finish = finishTransaction(depth, !failure);
        co_await finish;
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

template <class Work>
QCoro::Task<> MapDatabase::inBatch(Work work) {
    auto self = shared_from_this();
    ++batchDepth_;
    std::exception_ptr failure;
    try {
        auto run = inTransaction(std::move(work));
        co_await run;
    } catch (...) {
        failure = std::current_exception();
    }
    // Sent even after a failure: a needless re-run is harmless, a missed one is not.
    if (--batchDepth_ == 0) notifyTableUpdates(std::exchange(batchChanges_, {}));
    if (failure) std::rethrow_exception(failure);
}

// A table of typed rows: typed reads for all fourteen, typed writes for the twelve with a
// partial row. Every write is verified before any statement runs.
template <TableRecord Row, class Companion>
class TypedTable : public SqlTable {
public:
    using CompanionType = Companion;

    explicit TypedTable(MapDatabase& database) : SqlTable(Row::table), database_(database) {}

    // Rows matching the filter (all rows without one), in the given order.
    QCoro::Task<QList<Row>> select(SqlFilter filter = {}, QString orderBy = {}) {
        auto keep = database_.shared_from_this();
        const QString sql = selectSql(filter, orderBy);
        auto open = database_.openConnection();
        SqliteConnection* connection = co_await open;
        co_return queryRows<Row>(*connection, sql, filter.arguments);
    }

    // Like select, but a row that cannot become a typed row is set aside instead of failing the read.
    QCoro::Task<ReadableRows<Row>> selectReadable(SqlFilter filter = {}, QString orderBy = {}) {
        auto keep = database_.shared_from_this();
        const QString sql = selectSql(filter, orderBy);
        auto open = database_.openConnection();
        SqliteConnection* connection = co_await open;
        co_return queryReadableRows<Row>(*connection, sql, filter.arguments);
    }

    // The first row, or nothing; further rows are ignored.
    QCoro::Task<std::optional<Row>> selectFirstOrNull(SqlFilter filter = {}, QString orderBy = {}) {
        auto keep = database_.shared_from_this();
        const QString sql = selectSql(filter, orderBy);
        auto open = database_.openConnection();
        SqliteConnection* connection = co_await open;
        const QList<Row> rows = queryRows<Row>(*connection, sql, filter.arguments, 1);
        if (rows.isEmpty()) co_return std::nullopt;
        co_return rows.first();
    }

    // Rows deleted.
    QCoro::Task<qint64> deleteWhere(SqlFilter filter) {
        auto keep = database_.shared_from_this();
        const QString sql = QStringLiteral("DELETE FROM ") + quoted(tableName()) + QStringLiteral(" WHERE ") + filter.sql;
        auto open = database_.openConnection();
        SqliteConnection* connection = co_await open;
        connection->execute(sql, filter.arguments);
        const qint64 removed = connection->changes();
        if (removed > 0) database_.noteChange({id(), ChangeKind::remove});
        co_return removed;
    }

    // A plain insert: a row whose key exists is refused by the engine.
    template <class Record>
        requires(std::same_as<Record, Row> || std::same_as<Record, Companion>)
    QCoro::Task<> insert(const Record& record) {
        return write(record, Write::insert);
    }

    // Insert, or on a conflicting primary key set the carried columns of the stored row.
    template <class Record = Companion>
        requires(!std::is_void_v<Record> && std::same_as<Record, Companion>)
    QCoro::Task<> upsert(const Record& record) {
        return write(record, Write::upsert);
    }

    // Like upsert, but a stored row keeps the origin_id it has, as a revision stamp would leave it.
    template <class Record = Companion>
    requires(!std::is_void_v<Record> &&
             std::same_as<Record, Companion>) QCoro::Task<> upsertKeepingOrigin(const Record& record) {
        return write(record, Write::upsertKeepingOrigin);
    }

    // Sets the carried columns of the rows the filter chooses; gives the rows changed. Without a
    // carried column nothing runs.
    template <class Record = Companion>
        requires(!std::is_void_v<Record> && std::same_as<Record, Companion>)
    QCoro::Task<qint64> update(const Record& record, SqlFilter filter) {
        auto keep = database_.shared_from_this();
        BoundColumns bound = boundColumns(record);
        requireValid(record, bound.carried, /*isInsert=*/false);
        if (bound.values.isEmpty()) co_return 0;
        const QString sql = statementText(bound.carried, Write::update) + filter.sql;
        SqlArguments arguments = std::move(bound.values);
        arguments << filter.arguments;
        SqliteConnection* connection = database_.readyConnection();
        if (!connection) {
            auto open = database_.openConnection();
            connection = co_await open;
        }
        connection->execute(sql, arguments);
        const qint64 changed = connection->changes();
        if (changed > 0) database_.noteChange({id(), ChangeKind::update});
        co_return changed;
    }

private:
    enum class Write { insert, upsert, upsertKeepingOrigin, update };

    QString selectSql(const SqlFilter& filter, const QString& orderBy) const {
        QString sql = QStringLiteral("SELECT * FROM ") + quoted(tableName());
        if (!filter.sql.isEmpty()) sql += QStringLiteral(" WHERE ") + filter.sql;
        if (!orderBy.isEmpty()) sql += QStringLiteral(" ORDER BY ") + orderBy;
        return sql;
    }

    // Verified before anything else runs, so a refused write never opens the file.
    template <class Record>
    QCoro::Task<> write(const Record& record, Write kind) {
        auto keep = database_.shared_from_this();
        const RecordArguments<Record> arguments(record);
        requireValid(record, arguments.carried(), /*isInsert=*/true);
        const QString sql = statementText(arguments.carried(), kind);
        if (SqliteConnection* connection = database_.readyConnection()) {
            connection->execute(sql, arguments);
        } else {
            // The caller's record may be gone once the open has been waited for.
            const SqlArguments values = boundColumns(record).values;
            auto open = database_.openConnection();
            SqliteConnection* opened = co_await open;
            opened->execute(sql, values);
        }
        database_.noteChange({id(), ChangeKind::insert});
    }

    // The SQL text for a set of carried columns, made once per set and kind. An update ends in
    // "WHERE " for the caller's filter.
    const QString& statementText(quint64 carried, Write kind) {
        auto& known = statementTexts_[static_cast<int>(kind)];
        if (auto found = known.constFind(carried); found != known.constEnd()) return *found;

        QStringList names;
        QStringList placeholders;
        QStringList assignments;
        QStringList updates;
        const SqlTable excluded = aliased(QStringLiteral("excluded"));
        for (qsizetype index = 0; index < columns().size(); ++index) {
            if (!(carried >> index & 1)) continue;
            const QString& name = columns().at(index).name;
            names << quoted(name);
            placeholders << QStringLiteral("?");
            updates << quoted(name) + QStringLiteral(" = ?");
            if (primaryKey().contains(name)) continue;
            if (kind == Write::upsertKeepingOrigin && name == QLatin1String("origin_id"))
                assignments << quoted(name) + QStringLiteral(" = COALESCE(") + qualified(name) + QStringLiteral(", ") +
                                   excluded.qualified(name) + u')';
            else
                assignments << quoted(name) + QStringLiteral(" = ") + excluded.qualified(name);
        }
        QString sql;
        if (kind == Write::update) {
            sql = QStringLiteral("UPDATE ") + quoted(tableName()) + QStringLiteral(" SET ") +
                  updates.join(QStringLiteral(", ")) + QStringLiteral(" WHERE ");
        } else if (carried == 0) {
            sql = QStringLiteral("INSERT INTO ") + quoted(tableName()) + QStringLiteral(" DEFAULT VALUES");
        } else {
            sql = QStringLiteral("INSERT INTO ") + quoted(tableName()) + QStringLiteral(" (") +
                  names.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (") +
                  placeholders.join(QStringLiteral(", ")) + u')';
        }
        if (kind == Write::upsert || kind == Write::upsertKeepingOrigin) {
            QStringList keys;
            for (const auto& key : primaryKey()) keys << quoted(key);
            sql += QStringLiteral(" ON CONFLICT (") + keys.join(QStringLiteral(", ")) + u')' +
                   (assignments.isEmpty() ? QStringLiteral(" DO NOTHING")
                                          : QStringLiteral(" DO UPDATE SET ") + assignments.join(QStringLiteral(", ")));
        }
        return *known.insert(carried, sql);
    }

    std::array<QHash<quint64, QString>, 4> statementTexts_;
    MapDatabase& database_;
};

}  // namespace tarnwell
