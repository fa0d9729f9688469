#pragma once
// Folders that hold the user's data or logs are readable by their owner only.

#include <QString>

namespace tarnwell {

// Makes the folder when it is missing, private to its owner (0700); missing parents are made as
// usual. A folder that exists keeps its mode unless `tightenExisting` asks for 0700 as well (for
// folders that are the program's own). True when the folder exists afterwards.
bool makePrivateDirectory(const QString& path, bool tightenExisting = false);

}  // namespace tarnwell
