#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class SetIconsCommand final : public NodeFieldCommand<OptionalTextSlot> {
public:
    SetIconsCommand(std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue, const MapNode& node,
       const QStringList& icons)
        : NodeFieldCommand(std::move(database), std::move(queue), node, &NodesCompanion::iconsJson, Embedding::keep,
                           storedJsonText(icons), storedJsonText(node.icons)) {}
    QString label() const override { return QStringLiteral("Update icons"); }
};

}  // namespace tarnwell
