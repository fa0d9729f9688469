#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

// Never moves other nodes: the editor lays the sheet out again when it reloads.
class ToggleCollapsedCommand final : public NodeFieldCommand {
public:
    ToggleCollapsedCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, const MapNode& node)
        : NodeFieldCommand(std::move(database), history, node, node.copyWith({.collapsed = !node.collapsed}),
                           &NodesCompanion::collapsed, Embedding::keep, !node.collapsed, node.collapsed, std::nullopt),
          collapses_(!node.collapsed) {}
    QString label() const override {
        return collapses_ ? QStringLiteral("Collapse node") : QStringLiteral("Expand node");
    }

private:
    bool collapses_;
};

}  // namespace tarnwell
