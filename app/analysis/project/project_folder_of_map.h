#pragma once
// The per-map record of where an analysed map's project folder is on this computer: set when a run
// begins, when the folder is relocated and from the map's latest run; read by the evidence rows.

#include "app/core/providers.h"

#include <QString>

#include <optional>

namespace tarnwell {

// The project folder of an analysed map, none until known.
class ProjectFolderOfMap : public Notifier<std::optional<QString>> {
public:
    void set(std::optional<QString> folder) { setState(std::move(folder)); }
};
extern const ProviderFamily<ProjectFolderOfMap, QString> projectFolderOfMap;

}  // namespace tarnwell
