#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class RenameNodeCommand final : public NodeFieldCommand<TextSlot> {
public:
    RenameNodeCommand(std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue, const MapNode& node,
       QString newText)
        : NodeFieldCommand(std::move(database), std::move(queue), node, &NodesCompanion::nodeText, Embedding::clear,
                           std::move(newText), node.text) {}
    QString label() const override { return QStringLiteral("Rename node"); }
};

}  // namespace tarnwell
