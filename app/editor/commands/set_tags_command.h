#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class SetTagsCommand final : public NodeFieldCommand<OptionalTextSlot> {
public:
    SetTagsCommand(std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue, const MapNode& node,
       const QStringList& tags)
        : NodeFieldCommand(std::move(database), std::move(queue), node, &NodesCompanion::tagsJson, Embedding::keep,
                           storedJsonText(tags), storedJsonText(node.tags)) {}
    QString label() const override { return QStringLiteral("Update tags"); }
};

}  // namespace tarnwell
