#pragma once
// Typed rows to the records of a map document, column by column. JSON columns that cannot be read
// fail the whole row.

#include "app/db/tables.h"
#include "app/model/map_document.h"

namespace tarnwell {

MapSheet sheetFromRow(const DbSheet& row);
MapNode nodeFromRow(const DbNode& row);
// The same, taking the row's texts; a row that fails to read is left as it was.
MapNode nodeFromRow(DbNode&& row);
MapEdge edgeFromRow(const DbEdge& row);
MapBoundary boundaryFromRow(const DbBoundary& row);
NamedStyle namedStyleFromRow(const DbNamedStyle& row);
// NULL gives the default settings; a value of the wrong JSON type fails.
MapSettings settingsFromColumn(const std::optional<QString>& propertiesJson);

// The one conversion of a node to a partial row: every column but embedding, the sync columns
// and the row id, NULLs included, so an upsert overwrites every node field and nothing else.
NodesCompanion nodesCompanionFromNode(const MapNode& node);
EdgesCompanion edgesCompanionFromEdge(const MapEdge& edge);

// The compact JSON array of the attributes a user sees (keys not starting with "twl."), for
// comparing attribute lists.
QString visibleAttributesJson(const QList<NodeAttribute>& attributes);

}  // namespace tarnwell
