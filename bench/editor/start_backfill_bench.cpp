// The start's position back-fill over a library of 5,001 maps: 5,000 small ones (a root and four
// placed children) and one large map, all placed as an import leaves them, or the large one with
// no stored positions. longest_stall_ms is the longest the event loop went without a turn from the
// start of the pass until it ended (the goal: under 100 ms with the 100,000-node map); done_ms when it
// ended; written the positions it stored. load_ms is the bare load of the large map in the same
// run. Medians over the iterations. Arguments: the large map's node count and whether it is placed.

#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/editor/position_backfill.h"
#include "bench/editor/bare_load.h"
#include "bench/editor/sheet_builders.h"
#include "bench/event_loop_tasks.h"
#include "bench/median.h"
#include "bench/qt_bench_main.h"
#include "bench/share/event_loop_stall.h"
#include "bridge/channel_registry.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace tarnwell {
namespace {

constexpr int kSmallMaps = 5000;
const QString kLargeMapId = QStringLiteral("large-map");

struct LibraryData {
    QTemporaryDir dir;
    bridge::LocalChannelRegistry registry;

    explicit LibraryData(int largeNodes) {
        bench::serveDataDirectory(registry, dir.path());
        ProviderScope scope;
        MapDatabase& database = *scope.read(mapDatabaseProvider);
        const auto run = [&](const char* sql) {
            bench::awaited(database.runStatement(QString::fromLatin1(sql), {qint64(kSmallMaps)}));
        };
        run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT INTO maps (id, title, source_format, created_at, modified_at, last_opened) "
            "SELECT 'map-' || i, 'Map ' || i, 'native', i, i, i FROM n");
        run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT INTO sheets (id, map_id, title, root_node_id) SELECT 'sheet-' || i, 'map-' || i, 'Sheet', "
            "'root-' || i FROM n");
        run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?), c(k) AS (VALUES (0), (1), "
            "(2), (3), (4)) INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, position_x, position_y, "
            "created_at, modified_at) SELECT CASE k WHEN 0 THEN 'root-' || i ELSE 'node-' || i || '-' || k END, "
            "'map-' || i, 'sheet-' || i, CASE k WHEN 0 THEN NULL ELSE 'root-' || i END, 'Topic ' || k, "
            "CASE k WHEN 0 THEN NULL ELSE 220 END, CASE k WHEN 0 THEN NULL ELSE k * 60 - 150 END, i, i FROM n, c");
        bench::awaited(database.saveMapDocument(bench::storedMap(kLargeMapId, largeNodes, 2, /*positioned=*/true)));
        bench::awaited(database.runStatement(QStringLiteral("UPDATE maps SET last_opened = 0 WHERE id = ?"), {kLargeMapId}));
    }
};

LibraryData& data(int largeNodes) {
    static std::map<int, std::unique_ptr<LibraryData>> made;
    auto& slot = made[largeNodes];
    if (!slot) slot = std::make_unique<LibraryData>(largeNodes);
    setChannelRegistry(&slot->registry);
    return *slot;
}

void BM_StartBackfill(benchmark::State& state) {
    const int largeNodes = int(state.range(0));
    const bool placed = state.range(1) != 0;
    data(largeNodes);
    std::vector<double> stalls;
    std::vector<double> done;
    std::vector<double> written;
    std::vector<double> loads;
    for (auto _ : state) {
        auto scope = std::make_unique<ProviderScope>();
        const auto database = scope->read(mapDatabaseProvider);
        bench::awaited(database->runStatement(QStringLiteral("SELECT 1")));
        if (!placed)
            bench::awaited(database->runStatement(
                QStringLiteral("UPDATE nodes SET position_x = NULL, position_y = NULL WHERE map_id = ? AND "
                               "parent_id IS NOT NULL"),
                {kLargeMapId}));
        double stall = 0;
        {
            EventLoopStall loop;
            const auto start = bench::Clock::now();
            const int stored = bench::awaited(backfillNodePositions(database, NodeSizeMeasurer()));
            done.push_back(bench::msSince(start));
            stall = 1000 * loop.longestSeconds();
            written.push_back(stored);
            if (placed != (stored == 0)) state.SkipWithError("the pass stored what it should not, or not what it should");
        }
        stalls.push_back(stall);
        loads.push_back(bench::bareLoadMs(state, *database, kLargeMapId, largeNodes));
        scope.reset();
        QCoreApplication::processEvents();
        state.SetIterationTime(stall / 1000);
    }
    state.counters["longest_stall_ms"] = bench::median(stalls);
    state.counters["done_ms"] = bench::median(done);
    state.counters["written"] = bench::median(written);
    state.counters["load_ms"] = bench::median(loads);
}

BENCHMARK(BM_StartBackfill)
    ->ArgNames({"large", "placed"})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QGuiApplication>(argc, argv); }
