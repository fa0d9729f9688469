/*
 * Makes a new node size measurer for one sheet, joining the map's AI-contributed node ids with the
 * sizes measured on that sheet, both read from the provider scope when it is called.
 */
#include "app/editor/map_layout.h"

#include "app/editor/ai_contributions.h"
#include "app/editor/map_canvas_state.h"

namespace tarnwell {

std::shared_ptr<NodeSizeMeasurer> MapLayout::forSheet(ProviderScope& scope, const QString& mapId,
                                                      const QString& sheetId, std::optional<QFont> baseFont) {
    QSet<QString> contributed = scope.read(aiContributedNodeIds(mapId))->loaded().value_or(QSet<QString>());
    return std::make_shared<NodeSizeMeasurer>(std::move(contributed), scope.read(measuredSizesBySheet(sheetId))->state(),
                                              std::move(baseFont));
}

}  // namespace tarnwell
