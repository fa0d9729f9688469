// The library over 1,000 maps: reading the list through its providers, and the screen showing it.

#include "app/core/channel.h"
#include "app/db/database_providers.h"
#include "app/library/map_library_screen.h"
#include "app/library/map_list_providers.h"
#include "app/library/map_tile_widget.h"
#include "app/storage/master_key.h"
#include "bench/qt_bench_main.h"
#include "bridge/channel_names.h"
#include "bridge/channel_registry.h"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>

namespace tarnwell {
namespace {

constexpr int kMaps = 1000;

struct LibraryBench {
    QTemporaryDir dir;
    bridge::LocalChannelRegistry registry;
    std::unique_ptr<ProviderScope> scope = std::make_unique<ProviderScope>();

    LibraryBench() {
        setChannelRegistry(&registry);
        registry.setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                  [this](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                      reply(bridge::MethodResult::success(dir.path()));
                                  });
        registry.setMethodHandler(
            QString::fromLatin1(bridge::channels::kPreferences),
            [](const QString&, const QVariant&, bridge::ResultCallback reply) { reply(bridge::MethodResult::success()); });
        setSessionMasterKey(std::make_shared<MasterKey>(QByteArray(MasterKey::kLength, '\x5a')));
        auto database = scope->read(mapDatabaseProvider);
        bool done = false;
        std::exception_ptr error;
        auto fill = [](std::shared_ptr<MapDatabase> database, bool& done, std::exception_ptr& error) -> QCoro::Task<> {
            try {
                auto insert = database->runStatement(QStringLiteral(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                    "INSERT INTO maps (id, title, source_format, created_at, modified_at, last_opened) "
                    "SELECT 'map-' || i, 'Map number ' || i, 'native', i, i * 7 % 1000, "
                    "CASE WHEN i % 3 = 0 THEN NULL ELSE i END FROM n"));
                co_await std::move(insert);
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        }(database, done, error);
        while (!done) QCoreApplication::processEvents();
        if (error) std::rethrow_exception(error);
    }
    ~LibraryBench() { scope.reset(); }

    void waitForList() {
        auto list = scope->read(sortedMapListProvider);
        while (list->state().status == MapListState::Status::loading) QCoreApplication::processEvents();
        if (list->state().maps.size() != kMaps) throw std::runtime_error("the list is incomplete");
    }
};

LibraryBench& bench() {
    static LibraryBench instance;
    return instance;
}

void BM_LoadSortedMapList(benchmark::State& state) {
    LibraryBench& b = bench();
    for (auto _ : state) {
        b.scope->invalidate(mapListProvider);
        b.waitForList();
    }
}

// The screen over the list: `first_ms` until the list shows its first screenful of tiles (what the
// user waits for); the benchmark's time runs until every tile exists.
void BM_LibraryScreenWithList(benchmark::State& state) {
    LibraryBench& b = bench();
    double firstMs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        b.scope->invalidate(mapListProvider);
        MapLibraryScreen screen(b.scope.get(), {});
        screen.resize(900, 700);
        b.waitForList();
        firstMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        while (screen.findChildren<MapTile*>().size() < kMaps) QCoreApplication::processEvents();
    }
    state.counters["first_ms"] = firstMs / static_cast<double>(state.iterations());
}

BENCHMARK(BM_LoadSortedMapList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryScreenWithList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QApplication>(argc, argv); }
