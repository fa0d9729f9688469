// Row-by-row writes of map content: stamped node and boundary writes, unstamped positions, and
// the single-row upserts of the other synced tables.

#include "app/db/db_errors.h"
#include "app/db/map_database.h"
#include "app/db/stamped_upserts.h"
#include "app/db/statement_group.h"

#include "app/core/json.h"

#include <QScopedValueRollback>

namespace tarnwell {

namespace {

SqlFilter idEquals(const QString& id) { return {QStringLiteral("\"id\" = ?"), {id}}; }

// Awaits one typed write as a task without a result.
template <class T>
QCoro::Task<> discardResult(QCoro::Task<T> task) {
    co_await task;
}

template <class Table, class Companion>
QCoro::Task<> upsertSingleRow(MapDatabase& database, Table& table, Companion row, bool skipStamp) {
    const QString id = requiredId(row);
    const QString mapId = requiredMapId(row);
    auto stamped = database.writeThenStamp({id}, mapId, table.id(), table.upsert(row), skipStamp);
    co_await stamped;
}

}  // namespace

QCoro::Task<> MapDatabase::updateNode(const MapNode& node, NodesCompanion changes) {
    NodeUpdates updates{{node.id, std::move(changes)}};
    return updateNodes(node.mapId, std::move(updates));
}

QCoro::Task<> MapDatabase::updateNodes(QString mapId, NodeUpdates updates) {
    const Timestamp now = Timestamp::now(clock());
    for (auto& [id, changes] : updates) changes.modifiedAt = now;
    return applyNodeUpdates(std::move(mapId), std::move(updates));
}

QCoro::Task<> MapDatabase::applyNodeUpdates(QString mapId, NodeUpdates updates) {
    auto self = shared_from_this();
    if (updates.isEmpty()) co_return;
    QStringList ids;
    std::vector<QCoro::Task<>> writes;
    for (const auto& [id, changes] : updates) {
        ids << id;
        writes.push_back(discardResult(nodes().update(changes, idEquals(id))));
    }
    auto stamped = writeThenStamp(ids, mapId, TableId::nodes, awaitAll(std::move(writes)));
    co_await stamped;
}

QCoro::Task<> MapDatabase::insertNode(NodesCompanion row) {
    auto self = shared_from_this();
    auto upsert = upsertSingleRow(*this, nodes(), std::move(row), false);
    co_await upsert;
}

QCoro::Task<> MapDatabase::insertNodes(QList<NodesCompanion> rows) {
    auto self = shared_from_this();
    auto batch = upsertStampedBatch(*this, nodes(), std::move(rows));
    co_await batch;
}

QCoro::Task<> MapDatabase::writeBoundaryRows(QList<BoundariesCompanion> rows) {
    auto self = shared_from_this();
    auto batch = upsertStampedBatch(*this, boundaries(), std::move(rows));
    co_await batch;
}

QCoro::Task<> MapDatabase::updateBoundaryMembers(SqlRow boundary, QStringList memberIds) {
    auto self = shared_from_this();
    BoundariesCompanion row = toCompanion(mapRow<DbBoundary>(boundary));
    nlohmann::json members = nlohmann::json::array();
    for (const QString& id : memberIds) members.push_back(id.toStdString());
    row.nodeIdsJson = QString::fromStdString(members.dump());
    QList<BoundariesCompanion> rows{row};
    auto write = writeBoundaryRows(std::move(rows));
    co_await write;
}

QCoro::Task<> MapDatabase::updateNodePositions(QList<std::pair<QString, NodePosition>> positions) {
    auto self = shared_from_this();
    if (positions.isEmpty()) co_return;
    SqliteConnection* connection = readyConnection();
    if (!connection) {
        auto open = openConnection();
        connection = co_await open;
    }
    // One prepared statement for every row, each told to a watcher as a position write with the
    // position it sets, so that the watcher needs to read nothing again.
    static const QString sql =
        QStringLiteral("UPDATE \"nodes\" SET \"position_x\" = ?, \"position_y\" = ? WHERE \"id\" = ?");
    SqlArguments arguments(3);
    bool changed = false;
    // Every row is tried; the first failure is passed on once the others have run.
    std::exception_ptr first;
    // A realignment may move most of a large map: inside a transaction the event loop turns between
    // runs of rows, other statements waiting. Outside one nothing would release them.
    const bool turns = transactionDepth_ > 0;
    for (qsizetype index = 0; index < positions.size(); ++index) {
        if (turns && index > 0 && index % kStampedRowsBetweenTurns == 0) {
            auto turn = turnEventLoopInTransaction();
            co_await turn;
        }
        const auto& [id, position] = positions[index];
        arguments[0] = toStored(position.x);
        arguments[1] = toStored(position.y);
        arguments[2] = id;
        const QScopedValueRollback<const NodePosition*> writing(writingPosition_, &position);
        try {
            connection->execute(sql, arguments);
            changed = changed || connection->changes() > 0;
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (changed) noteChange({TableId::nodes, ChangeKind::update});
    if (!first) co_return;
    // A statement that failed may have undone a row it reported written.
    Q_EMIT tableWatch().rolledBack();
    std::rethrow_exception(first);
}

QCoro::Task<> MapDatabase::setPositionManual(QList<std::pair<QString, bool>> flags) {
    auto self = shared_from_this();
    std::vector<QCoro::Task<>> writes;
    for (const auto& [id, manual] : flags) {
        NodesCompanion changes;
        changes.positionManual = manual;
        writes.push_back(discardResult(nodes().update(changes, idEquals(id))));
    }
    auto all = awaitAll(std::move(writes));
    co_await all;
}

QCoro::Task<> MapDatabase::writeNodePositionsBatch(QList<std::pair<QString, std::pair<double, double>>> positions) {
    auto self = shared_from_this();
    if (positions.isEmpty()) co_return;
    auto batch = inBatch([this, positions]() -> QCoro::Task<> {
        for (qsizetype index = 0; index < positions.size(); ++index) {
            // A map of many unplaced nodes must not hold the window while its rows are written.
            if (index > 0 && index % kStampedRowsBetweenTurns == 0) {
                auto turn = turnEventLoopInTransaction();
                co_await turn;
            }
            const auto& [id, position] = positions[index];
            NodesCompanion changes;
            changes.positionX = std::optional<double>(position.first);
            changes.positionY = std::optional<double>(position.second);
            // Only a node still lacking a position: the user may have placed it since it was read.
            const SqlFilter stillUnplaced{
                QStringLiteral("\"id\" = ? AND (\"position_x\" IS NULL OR \"position_y\" IS NULL)"), {id}};
            auto update = nodes().update(changes, stillUnplaced);
            co_await update;
        }
    });
    co_await batch;
}

QCoro::Task<> MapDatabase::upsertEdge(EdgesCompanion row) {
    auto self = shared_from_this();
    auto upsert = upsertSingleRow(*this, edges(), std::move(row), false);
    co_await upsert;
}

QCoro::Task<> MapDatabase::upsertNodeChatMessage(NodeChatMessagesCompanion row, bool skipStamp) {
    auto self = shared_from_this();
    auto upsert = upsertSingleRow(*this, nodeChatMessages(), std::move(row), skipStamp);
    co_await upsert;
}

QCoro::Task<> MapDatabase::upsertAiContribution(AiContributionsCompanion row, bool skipStamp) {
    auto self = shared_from_this();
    auto upsert = upsertSingleRow(*this, aiContributions(), std::move(row), skipStamp);
    co_await upsert;
}

QCoro::Task<> MapDatabase::upsertMapChatMessage(MapChatMessagesCompanion row) {
    auto self = shared_from_this();
    auto upsert = upsertSingleRow(*this, mapChatMessages(), std::move(row), false);
    co_await upsert;
}

}  // namespace tarnwell
