#pragma once
// The database work of each start, run beside the first screen.

#include <QString>

#include <functional>
#include <memory>

namespace tarnwell {

class MapDatabase;
class NodeSizeMeasurer;

// Told once when the open found the database file empty and made a new database in it.
extern const char kEmptyDatabaseFileNotice[];

// Stores the positions that nodes still lack, then prunes tombstones. Neither is awaited; a
// failure reaches the unhandled-error log. The first statement opens the database, so a new file
// is created and an old one upgraded at once; `tell` gets the notice for the user when that open
// found an empty file.
void startStartupMaintenance(std::shared_ptr<MapDatabase> database, const NodeSizeMeasurer& measurer,
                             std::function<void(const QString& notice)> tell);

}  // namespace tarnwell
