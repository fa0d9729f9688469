#include "app/editor/position_backfill.h"

#include "app/core/worker.h"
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

// A node the layout places (neither a root nor floating) that lacks a coordinate, under a parent that
// is its sheet's root or stored and not floating; the nodes below it are found through it. Roots,
// floating nodes and what hangs below them stay unplaced for good and match nothing, so their maps
// are not read again at every start. The rows come from the index of unplaced rows alone, and the
// first such node of a map answers for it, so a map of many unplaced nodes costs one look.
const QString kMapsToPlace = QStringLiteral(
    "SELECT m.\"id\" FROM \"maps\" AS m WHERE EXISTS ("
    "SELECT 1 FROM \"nodes\" AS n INDEXED BY \"idx_nodes_unplaced\" "
    "JOIN \"nodes\" AS p ON p.\"id\" = n.\"parent_id\" "
    "WHERE n.\"map_id\" = m.\"id\" AND (n.\"position_x\" IS NULL OR n.\"position_y\" IS NULL) AND "
    "n.\"node_type\" <> 'floating' AND "
    "((p.\"position_x\" IS NOT NULL AND p.\"position_y\" IS NOT NULL AND p.\"node_type\" <> 'floating') OR "
    "EXISTS (SELECT 1 FROM \"sheets\" AS s WHERE s.\"id\" = n.\"sheet_id\" AND s.\"root_node_id\" = p.\"id\"))) "
    "ORDER BY m.\"last_opened\" IS NULL, m.\"last_opened\" DESC");

using Placements = QList<std::pair<QString, std::pair<double, double>>>;

// The positions the layout gives the document's nodes that lack one.
Placements placementsOf(const MapDocument& document, NodeSizeMeasurer& measurer) {
    const MapDocument placed = autoPositionMapDocument(document, measurer);
    Placements updates;
    if (placed.nodes.isSharedWith(document.nodes)) return updates;
    for (qsizetype i = 0; i < placed.nodes.size(); ++i) {
        const MapNode& old = document.nodes[i];
        const MapNode& node = placed.nodes[i];
        if ((old.positionX && old.positionY) || !node.positionX || !node.positionY) continue;
        updates.append({node.id, {*node.positionX, *node.positionY}});
    }
    return updates;
}

QCoro::Task<int> backfillMap(std::shared_ptr<MapDatabase> database, QString mapId, QFont font,
                             QHash<QString, PresizedBox> presized) {
    auto load = database->loadMapDocument(mapId, /*turns=*/true);
    MapDocument document = co_await load;
    auto readAi = nodeIdsWithContributions(database, mapId);
    QSet<QString> aiIds = co_await readAi;
    // The layout grows with the map: it runs on a worker, and the writes fill only what is still empty.
    auto layout = runOnWorker([document = std::move(document), aiIds = std::move(aiIds), font = std::move(font),
                               presized = std::move(presized)]() mutable {
        NodeSizeMeasurer measurer(std::move(aiIds), std::move(presized), font);
        Placements updates = placementsOf(document, measurer);
        // Freed here, not on the window's thread where the task ends.
        document = MapDocument();
        return updates;
    });
    Placements updates = co_await std::move(layout);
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
    auto list = database->selectRows(kMapsToPlace);
    const QList<SqlRow> maps = co_await list;
    int total = 0;
    for (const SqlRow& map : maps) {
        const SqlValue id = map.value(QStringLiteral("id"));
        if (!std::holds_alternative<QString>(id)) continue;
        const QString mapId = std::get<QString>(id);
        // One unreadable or unwritable map must not keep the others unplaced.
        try {
            auto one = backfillMap(database, mapId, font, presized);
            total += co_await one;
        } catch (...) {
            logWarn(QStringLiteral("[map] could not store the positions of a map"),
                    {IdLogField(QStringLiteral("map"), mapId), ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
    co_return total;
}

}  // namespace tarnwell
