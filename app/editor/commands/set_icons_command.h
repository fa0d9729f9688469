/*
 * Replaces a node's whole icon list through the shared field command, not single icons. The column
 * gets the lists as stored JSON text, the node copy gets the plain list, and the embedding is
 * kept.
 */
#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class SetIconsCommand final : public NodeFieldCommand {
public:
    SetIconsCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, const MapNode& node,
                    const QStringList& icons, std::optional<ReflowContext> reflow = std::nullopt)
        : NodeFieldCommand(std::move(database), history, node, node.copyWith({.icons = icons}),
                           &NodesCompanion::iconsJson, Embedding::keep, storedJsonText(icons),
                           storedJsonText(node.icons), std::move(reflow)) {}
    QString label() const override { return QStringLiteral("Update icons"); }
};

}  // namespace tarnwell
