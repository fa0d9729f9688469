#pragma once
// The bare work the editor's benchmarks are set against: one load of the map's rows, as the
// editor's reload reads them.

#include "app/db/map_database.h"
#include "bench/event_loop_tasks.h"

#include <benchmark/benchmark.h>

namespace tarnwell::bench {

// In milliseconds; the iteration is marked failed when the map does not hold `count` nodes.
inline double bareLoadMs(benchmark::State& state, MapDatabase& database, const QString& mapId, qsizetype count) {
    const auto start = Clock::now();
    const MapDocument loaded = awaited(database.loadMapDocument(mapId, true));
    const double ms = msSince(start);
    if (loaded.nodes.size() != count) state.SkipWithError("rows missing");
    return ms;
}

}  // namespace tarnwell::bench
