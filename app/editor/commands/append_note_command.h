#pragma once

#include "app/editor/commands/node_field_command.h"
#include "app/editor/commands/html_paragraph.h"

namespace tarnwell {

class AppendNoteCommand final : public NodeFieldCommand<OptionalTextSlot> {
public:
    AppendNoteCommand(std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue, const MapNode& node,
       const QString& text)
        : NodeFieldCommand(std::move(database), std::move(queue), node, &NodesCompanion::noteHtml, Embedding::clear,
                           appendHtmlParagraph(node.noteHtml, text), node.noteHtml) {}
    QString label() const override { return QStringLiteral("Append AI note"); }
};

}  // namespace tarnwell
