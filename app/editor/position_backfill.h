#pragma once
// The start-up pass that stores a position for every node that has none, so export, sharing and
// analysis find every node placed; and the AI-contributed node ids of a map, which the measurer
// needs for the AI badge.

#include "app/db/map_database.h"
#include "app/editor/node_size_measurer.h"

#include <qcoro/qcorotask.h>

#include <QSet>

#include <memory>

namespace tarnwell {

// The node ids of the map's ai_contributions rows.
QCoro::Task<QSet<QString>> nodeIdsWithContributions(std::shared_ptr<MapDatabase> database, QString mapId);

// For every map with a node the layout would place but that has no position, most recently opened
// first (found through the index of unplaced rows, never by reading every map): lays the map out on
// a worker with a measurer made from the template (its font and reported sizes, the map's AI ids)
// and stores the computed position of each node that still lacks one, one batch a map. A map that
// fails is logged and skipped. Returns the number of positions written.
QCoro::Task<int> backfillNodePositions(std::shared_ptr<MapDatabase> database, const NodeSizeMeasurer& measurerTemplate);

}  // namespace tarnwell
