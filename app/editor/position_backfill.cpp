#include "app/editor/position_backfill.h"

#include "app/editor/layout_engine.h"
#include "app/logging/logger.h"

namespace tarnwell {

QCoro::Task<QSet<QString>> nodeIdsWithContributions(std::shared_ptr<MapDatabase> database, QString mapId) {
    auto read = database->aiContributions().select({QStringLiteral("\"map_id\" = ?"), {mapId}});
    const QList<DbAiContribution> rows = co_await read;
    QSet<QString> ids;
    for (const DbAiContribution& row : rows) ids.insert(row.nodeId);
    co_return ids;
}

namespace {

QCoro::Task<int> backfillMap(std::shared_ptr<MapDatabase> database, QString mapId, QFont font,
                             QHash<QString, PresizedBox> presized) {
    auto load = database->loadMapDocument(mapId);
    const MapDocument document = co_await load;
    auto readAi = nodeIdsWithContributions(database, mapId);
    QSet<QString> aiIds = co_await readAi;
    NodeSizeMeasurer measurer(std::move(aiIds), std::move(presized), font);
    const MapDocument placed = autoPositionMapDocument(document, measurer);
    if (placed.nodes.isSharedWith(document.nodes)) co_return 0;

    QHash<QString, const MapNode*> before;
    for (const MapNode& node : document.nodes) before.insert(node.id, &node);
    QList<std::pair<QString, std::pair<double, double>>> updates;
    for (const MapNode& node : placed.nodes) {
        const MapNode* old = before.value(node.id);
        if (!old || (old->positionX && old->positionY) || !node.positionX || !node.positionY) continue;
        updates.append({node.id, {*node.positionX, *node.positionY}});
    }
    if (updates.isEmpty()) co_return 0;
    const int count = static_cast<int>(updates.size());
    auto write = database->writeNodePositionsBatch(std::move(updates));
    co_await write;
    co_return count;
}

}  // namespace

QCoro::Task<int> backfillNodePositions(std::shared_ptr<MapDatabase> database, const NodeSizeMeasurer& measurerTemplate) {
    const QFont font = measurerTemplate.baseFont();
    const QHash<QString, PresizedBox> presized = measurerTemplate.presized();
    auto list = database->listMapsByLastOpened();
    const ReadableRows<DbMap> maps = co_await list;
    for (const UnreadableRow& row : maps.unreadable)
        logWarn(QStringLiteral("[map] positions not stored for a map whose row cannot be read"),
                {IdLogField(QStringLiteral("map"), row.text(QStringLiteral("id")).value_or(QString())),
                 ErrorLogField(QStringLiteral("err"), row.error)});
    int total = 0;
    for (const DbMap& map : maps.rows) {
        // One unreadable or unwritable map must not keep the others unplaced.
        try {
            auto one = backfillMap(database, map.id, font, presized);
            total += co_await one;
        } catch (...) {
            logWarn(QStringLiteral("[map] could not store the positions of a map"),
                    {IdLogField(QStringLiteral("map"), map.id), ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
    co_return total;
}

}  // namespace tarnwell
