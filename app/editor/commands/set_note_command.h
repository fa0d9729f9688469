#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class SetNoteCommand final : public NodeFieldCommand {
public:
    SetNoteCommand(std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue, const MapNode& node,
                   std::optional<QString> newNote, std::optional<ReflowContext> reflow = std::nullopt)
        : NodeFieldCommand(std::move(database), std::move(queue), node,
                           node.copyWith({.noteHtml = newNote, .clearNoteHtml = !newNote}), &NodesCompanion::noteHtml,
                           Embedding::clear, newNote, node.noteHtml, std::move(reflow)) {}
    QString label() const override { return QStringLiteral("Update note"); }
};

}  // namespace tarnwell
