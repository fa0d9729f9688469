#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class SetNoteCommand final : public NodeFieldCommand<OptionalTextSlot> {
public:
    SetNoteCommand(std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue, const MapNode& node,
       std::optional<QString> newNote)
        : NodeFieldCommand(std::move(database), std::move(queue), node, &NodesCompanion::noteHtml, Embedding::clear,
                           std::move(newNote), node.noteHtml) {}
    QString label() const override { return QStringLiteral("Update note"); }
};

}  // namespace tarnwell
