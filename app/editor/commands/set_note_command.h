/*
 * Sets or removes a node's note HTML through the shared field command, with the embedding cleared.
 */
#pragma once

#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class SetNoteCommand final : public NodeFieldCommand {
public:
    // The old note is read from the node passed in, so that node must still hold its state from
    // before the edit.
    SetNoteCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, const MapNode& node,
                   std::optional<QString> newNote, std::optional<ReflowContext> reflow = std::nullopt)
        : NodeFieldCommand(std::move(database), history, node,
                           node.copyWith({.noteHtml = newNote, .clearNoteHtml = !newNote}), &NodesCompanion::noteHtml,
                           Embedding::clear, newNote, node.noteHtml, std::move(reflow)) {}
    QString label() const override { return QStringLiteral("Update note"); }
};

}  // namespace tarnwell
