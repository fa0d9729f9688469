/*
 * Defines the family whose factory makes a ProjectFolderOfMap for a QString key without reading
 * the key.
 */
#include "app/analysis/project/project_folder_of_map.h"

namespace tarnwell {

const ProviderFamily<ProjectFolderOfMap, QString> projectFolderOfMap(
    QStringLiteral("projectFolderOfMap"), [](ProviderRef&, const QString&) { return std::make_shared<ProjectFolderOfMap>(); });

}  // namespace tarnwell
