#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class RestyleNodeCommand final : public NodeFieldCommand<OptionalTextSlot> {
public:
    RestyleNodeCommand(std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue, const MapNode& node,
       const NodeStyle& style)
        : NodeFieldCommand(std::move(database), std::move(queue), node, &NodesCompanion::styleJson, Embedding::keep,
                           storedJsonText(style), storedJsonText(node.style)) {}
    QString label() const override { return QStringLiteral("Restyle node"); }
};

}  // namespace tarnwell
