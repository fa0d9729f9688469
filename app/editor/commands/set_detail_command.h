/*
 * Sets or removes a node's detail HTML through the shared field command, with the embedding
 * cleared.
 */
#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class SetDetailCommand final : public NodeFieldCommand {
public:
    // Without a new detail, clearDetailHtml is set as well, telling the copy to drop the old HTML
    // instead of just passing it an empty value.
    SetDetailCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, const MapNode& node,
                     std::optional<QString> newDetail, std::optional<ReflowContext> reflow = std::nullopt)
        : NodeFieldCommand(std::move(database), history, node,
                           node.copyWith({.detailHtml = newDetail, .clearDetailHtml = !newDetail}),
                           &NodesCompanion::detailHtml, Embedding::clear, newDetail, node.detailHtml,
                           std::move(reflow)) {}
    QString label() const override { return QStringLiteral("Update detail"); }
};

}  // namespace tarnwell
