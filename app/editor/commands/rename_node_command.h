/*
 * Sets a node's text through the shared field command, giving it the new and old text and asking
 * for the embedding to be cleared.
 */
#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class RenameNodeCommand final : public NodeFieldCommand {
public:
    // newText is copied twice, not moved: argument evaluation order is unspecified, so a move
    // could empty it before the other use.
    RenameNodeCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, const MapNode& node,
                      QString newText, std::optional<ReflowContext> reflow = std::nullopt)
        : NodeFieldCommand(std::move(database), history, node, node.copyWith({.text = newText}),
                           &NodesCompanion::nodeText, Embedding::clear, newText, node.text, std::move(reflow)) {}
    QString label() const override { return QStringLiteral("Rename node"); }
};

}  // namespace tarnwell
