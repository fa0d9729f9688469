/*
 * Lays out a new map, saves it and reloads its list entry, in that order; an exception from the
 * save skips the reload.
 */
#include "app/library/map_creation.h"

#include "app/db/database_providers.h"
#include "app/editor/layout_engine.h"
#include "app/editor/node_size_measurer.h"
#include "app/library/map_list_providers.h"

namespace tarnwell {

QCoro::Task<> saveNewMap(QPointer<ProviderScope> scope, MapDocument document, NodeSizeMeasurer measurer) {
    if (!scope) co_return;
    const std::shared_ptr<MapDatabase> database = scope->read(mapDatabaseProvider);
    const MapDocument positioned = autoPositionMapDocument(document, measurer);
    auto save = database->saveMapDocument(positioned);
    co_await std::move(save);
    // The scope may have gone during the save.
    if (scope) reloadListedMap(*scope, positioned.id);
}

}  // namespace tarnwell
