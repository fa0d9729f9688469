#pragma once
// The chosen order of the map library, kept in the settings under "library_map_sort".

#include "app/core/providers.h"
#include "app/library/map_sort.h"

#include <qcoro/qcorotask.h>

namespace tarnwell {

inline constexpr char kLibraryMapSortKey[] = "library_map_sort";

class MapSortNotifier : public Notifier<MapSort> {
    Q_OBJECT
public:
    MapSortNotifier() : Notifier<MapSort>(MapSort::lastOpened) {}

    // Takes the stored sort when it names one; anything else keeps the current sort. Never fails.
    QCoro::Task<> load();
    // The state changes at once; a failing settings write is ignored.
    QCoro::Task<> set(MapSort sort);
};

// Builds the notifier and starts its load without waiting for it.
extern const Provider<MapSortNotifier> mapSortProvider;

}  // namespace tarnwell
