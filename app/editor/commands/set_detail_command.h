#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class SetDetailCommand final : public NodeFieldCommand<OptionalTextSlot> {
public:
    SetDetailCommand(std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue, const MapNode& node,
       std::optional<QString> newDetail)
        : NodeFieldCommand(std::move(database), std::move(queue), node, &NodesCompanion::detailHtml, Embedding::clear,
                           std::move(newDetail), node.detailHtml) {}
    QString label() const override { return QStringLiteral("Update detail"); }
};

}  // namespace tarnwell
