/*
 * Sets or removes a node's link through the shared field command, keeping the embedding.
 */
#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class SetLinkCommand final : public NodeFieldCommand {
public:
    // An empty newLink also sets clearLink, so the copied node loses its link just as the column
    // does.
    SetLinkCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, const MapNode& node,
                   std::optional<QString> newLink, std::optional<ReflowContext> reflow = std::nullopt)
        : NodeFieldCommand(std::move(database), history, node, node.copyWith({.link = newLink, .clearLink = !newLink}),
                           &NodesCompanion::link, Embedding::keep, newLink, node.link, std::move(reflow)) {}
    QString label() const override { return QStringLiteral("Set link"); }
};

}  // namespace tarnwell
