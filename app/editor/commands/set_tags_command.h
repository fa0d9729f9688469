/*
 * Replaces a node's whole tag list through the shared field command, keeping the embedding. Adding
 * one tag therefore means passing the existing tags too; new and old lists are both passed as
 * stored JSON text.
 */
#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class SetTagsCommand final : public NodeFieldCommand {
public:
    SetTagsCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, const MapNode& node,
                   const QStringList& tags, std::optional<ReflowContext> reflow = std::nullopt)
        : NodeFieldCommand(std::move(database), history, node, node.copyWith({.tags = tags}), &NodesCompanion::tagsJson,
                           Embedding::keep, storedJsonText(tags), storedJsonText(node.tags), std::move(reflow)) {}
    QString label() const override { return QStringLiteral("Update tags"); }
};

}  // namespace tarnwell
