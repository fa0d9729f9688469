#pragma once
// Keeps the table of deletion tombstones from growing without bound.

#include "app/db/map_database.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace tarnwell {

inline constexpr qint64 kTombstoneLifetimeSeconds = 365LL * 24 * 60 * 60;

// For every map: drops the tombstones that every known peer has seen and those older than 365
// days; dropping by age raises the map's horizon to the latest dropped deletion, so a receiver can
// tell which deletions may have been forgotten. A maps row that cannot be read is logged and
// skipped; other errors are not caught: the maps handled before one stay pruned.
QCoro::Task<> pruneTombstones(std::shared_ptr<MapDatabase> database);

}  // namespace tarnwell
