/*
 * Appends text to a node's detail as a field command: the base class gets the edited node copy,
 * the new column value and the old one for undo.
 */
#pragma once

#include "app/editor/commands/html_paragraph.h"
#include "app/editor/commands/node_field_command.h"

namespace tarnwell {

class AppendDetailCommand final : public NodeFieldCommand {
public:
    // The new HTML is built twice from the same input, for the node copy and for the column, and
    // the two must stay equal. Detail "<p>a</p>" with text "b" gives "<p>a</p><p>b</p>".
    AppendDetailCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, const MapNode& node,
                        const QString& text, std::optional<ReflowContext> reflow = std::nullopt)
        : NodeFieldCommand(std::move(database), history, node,
                           node.copyWith({.detailHtml = appendHtmlParagraph(node.detailHtml, text)}),
                           &NodesCompanion::detailHtml, Embedding::clear, appendHtmlParagraph(node.detailHtml, text),
                           node.detailHtml, std::move(reflow)) {}
    QString label() const override { return QStringLiteral("Append AI detail"); }
};

}  // namespace tarnwell
