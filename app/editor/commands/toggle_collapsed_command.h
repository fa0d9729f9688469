#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class ToggleCollapsedCommand final : public NodeFieldCommand<FlagSlot> {
public:
    ToggleCollapsedCommand(std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue,
                           const MapNode& node)
        : NodeFieldCommand(std::move(database), std::move(queue), node, &NodesCompanion::collapsed, Embedding::keep,
                           !node.collapsed, node.collapsed),
          collapses_(!node.collapsed) {}
    QString label() const override { return collapses_ ? QStringLiteral("Collapse node") : QStringLiteral("Expand node"); }

private:
    bool collapses_;
};

}  // namespace tarnwell
