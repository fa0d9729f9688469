#pragma once
// The measurer that sizes and places new nodes of a sheet away from its canvas: it knows the sizes
// the canvas measured on the sheet and sizes the map's AI-contributed nodes with their badge.

#include "app/editor/node_size_measurer.h"

#include <QFont>
#include <QString>

#include <memory>
#include <optional>

namespace tarnwell {

class ProviderScope;

struct MapLayout {
    // `baseFont` is the sheet's base text style (the default without one). The contributed nodes
    // count as none while they are still loading.
    static std::shared_ptr<NodeSizeMeasurer> forSheet(ProviderScope& scope, const QString& mapId,
                                                      const QString& sheetId,
                                                      std::optional<QFont> baseFont = std::nullopt);
};

}  // namespace tarnwell
