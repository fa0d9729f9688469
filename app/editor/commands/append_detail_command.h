#pragma once

#include "app/editor/commands/node_field_command.h"
#include "app/editor/commands/html_paragraph.h"

namespace tarnwell {

class AppendDetailCommand final : public NodeFieldCommand<OptionalTextSlot> {
public:
    AppendDetailCommand(std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue, const MapNode& node,
       const QString& text)
        : NodeFieldCommand(std::move(database), std::move(queue), node, &NodesCompanion::detailHtml, Embedding::clear,
                           appendHtmlParagraph(node.detailHtml, text), node.detailHtml) {}
    QString label() const override { return QStringLiteral("Append AI detail"); }
};

}  // namespace tarnwell
