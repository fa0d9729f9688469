#pragma once
// The system prompts of "Extend with AI": they ask the model for the map-edit list, in the style
// the chosen model's profile gives, around the map's outline, the node's surroundings and the
// related papers.

#include "app/llm/model_catalogue.h"
#include "app/model/map_document.h"

#include <QList>
#include <QString>

#include <optional>

namespace tarnwell {

struct MapExtendPromptRequest {
    MapDocument map;
    std::optional<QString> papersBlock;
};

struct NodeExtendPromptRequest {
    MapDocument map;
    MapNode node;
    // The nodes the node's surroundings are read from.
    QList<MapNode> nodes;
    std::optional<QString> papersBlock;
};

QString mapExtendPrompt(const ModelProfile& profile, const MapExtendPromptRequest& request);
QString nodeExtendPrompt(const ModelProfile& profile, const NodeExtendPromptRequest& request);

// The block and a blank line, or nothing.
void writePapersBlock(QString& out, const std::optional<QString>& block);
// The request to cite the block's papers, naming the ids it holds; nothing without a block.
void appendCitationRule(QString& out, const std::optional<QString>& block);

// Every sheet's tree as "- [short id] text" lines indented one blank per depth; a collapsed node's
// children are left out. Sheets get "### " headings when there are several.
QString plainNodeOutline(const MapDocument& map);
// The plain outline cut to its first 40 lines, with a note of how many were left out.
QString shortenedNodeOutline(const MapDocument& map);

}  // namespace tarnwell
