#pragma once
// Writes one sheet of a map as the text of a `.mm` file. Deterministic: the same document gives
// the same bytes, so golden files can pin it.

#include "app/core/json.h"
#include "app/model/map_document.h"

#include <QList>
#include <QString>

#include <optional>

namespace tarnwell {

// Throws ArgumentError when the sheet or its root node is missing.
QString writeFreeplaneSheet(const MapDocument& document, const QString& sheetId);

// What the Freeplane vocabulary cannot carry for one node; `relations` are the node's written
// arrow links, in order.
OrderedJson nodeAppData(const MapNode& node, const QList<MapEdge>& relations);

// A well-formed `html` document for the stored HTML of a note or detail.
QString toXhtmlDocument(const QString& html);

// Whether the HTML would not come back unchanged through a `richcontent` element.
bool htmlNeedsJsonCopy(const std::optional<QString>& html);

}  // namespace tarnwell
