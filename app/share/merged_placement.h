#pragma once
// What a merge wrote into a map already here is placed as the editor places its own changes: the
// rows carry the sender's positions, laid out around the sender's other nodes, which this copy's
// neighbours never made room for.

#include "app/db/map_database.h"
#include "app/editor/edit_command.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/undo_history.h"
#include "app/model/map_document.h"
#include "app/share/merge_apply.h"

#include <functional>
#include <memory>

namespace tarnwell {

// The measurer that places nodes of a sheet (map id, sheet id); none for the layout's default one.
using SheetMeasurerOf = std::function<std::shared_ptr<NodeSizeMeasurer>(const QString&, const QString&)>;

// Over `merged` (the map as the import left it): added nodes and nodes the sender moved under another
// parent are placed by the layout as a new child is, unless the sender placed them by hand; their
// parents' children are realigned and the branches around them make room. A changed node keeps this
// copy's place for it (unless placed by hand there) and moves the nodes around it as a rename does.
// None when the merge changed no node. Undo puts back the positions the import wrote.
std::shared_ptr<EditCommand> mergedNodesPlacement(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                  const AppliedTransfer& applied, const MapDocument& merged,
                                                  const SheetMeasurerOf& measurerOf);

}  // namespace tarnwell
