#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class SetLinkCommand final : public NodeFieldCommand<OptionalTextSlot> {
public:
    SetLinkCommand(std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue, const MapNode& node,
       std::optional<QString> newLink)
        : NodeFieldCommand(std::move(database), std::move(queue), node, &NodesCompanion::link, Embedding::keep,
                           std::move(newLink), node.link) {}
    QString label() const override { return QStringLiteral("Set link"); }
};

}  // namespace tarnwell
