#pragma once
// The database work of each start, run beside the first screen.

#include <memory>

namespace tarnwell {

class MapDatabase;
class NodeSizeMeasurer;

// Stores the positions that nodes still lack, then prunes tombstones. Neither is awaited; a
// failure reaches the unhandled-error log. The first statement opens the database, so a new file
// is created and an old one upgraded at once.
void startStartupMaintenance(std::shared_ptr<MapDatabase> database, const NodeSizeMeasurer& measurer);

}  // namespace tarnwell
