/*
 * Changes a node's style through the shared field command. The new and old styles are both passed
 * as stored JSON text, while the node copy carries the style object itself; the embedding is kept.
 */
#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class RestyleNodeCommand final : public NodeFieldCommand {
public:
    RestyleNodeCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, const MapNode& node,
                       const NodeStyle& style, std::optional<ReflowContext> reflow = std::nullopt)
        : NodeFieldCommand(std::move(database), history, node, node.copyWith({.style = style}),
                           &NodesCompanion::styleJson, Embedding::keep, storedJsonText(style),
                           storedJsonText(node.style), std::move(reflow)) {}
    QString label() const override { return QStringLiteral("Restyle node"); }
};

}  // namespace tarnwell
