/*
 * Appends text to a node's note as a field command, passing the base class the changed node, the
 * new column value and the previous one for undo.
 */
#pragma once

#include "app/editor/commands/html_paragraph.h"
#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class AppendNoteCommand final : public NodeFieldCommand {
public:
    // The copy and the column value must carry the same HTML, hence the same call twice. A node
    // without a note gets just "<p>b</p>" for the text "b", and undo gets the empty optional back.
    AppendNoteCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, const MapNode& node,
                      const QString& text, std::optional<ReflowContext> reflow = std::nullopt)
        : NodeFieldCommand(std::move(database), history, node,
                           node.copyWith({.noteHtml = appendHtmlParagraph(node.noteHtml, text)}),
                           &NodesCompanion::noteHtml, Embedding::clear, appendHtmlParagraph(node.noteHtml, text),
                           node.noteHtml, std::move(reflow)) {}
    QString label() const override { return QStringLiteral("Append AI note"); }
};

}  // namespace tarnwell
