// The library over 1,000 and 10,000 maps, side by side: from the database opened to a drawn
// library, the longest stall of the window while the list loads, after an import of 5,000 maps, on
// a sort change, a rename, a delete and while scrolling from top to bottom, and the memory the
// screen takes. Every stall is also given as a ratio to the bare work of the same run: one read of
// every maps row.

#include "app/core/channel.h"
#include "app/db/database_providers.h"
#include "app/library/map_library_screen.h"
#include "app/library/map_list_model.h"
#include "app/library/map_list_providers.h"
#include "app/library/map_list_view.h"
#include "app/shell/app_main.h"
#include "app/update/update_checker.h"
#include "bench/event_loop_tasks.h"
#include "bench/qt_bench_main.h"
#include "bench/share/event_loop_stall.h"
#include "bridge/channel_registry.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <functional>

namespace tarnwell {
namespace {

using bench::awaited;
using bench::Clock;
using bench::msSince;
using bench::turnUntil;

// Bytes in use on the heap.
double heapKiB() { return static_cast<double>(mallinfo2().uordblks) / 1024.0; }

// A data directory with `maps` maps, half of them opened once.
struct LibraryData {
    QTemporaryDir dir;
    bridge::LocalChannelRegistry registry;
    int maps;

    explicit LibraryData(int count) : maps(count) {
        bench::serveDataDirectory(registry, dir.path());
        ProviderScope scope;
        insertMaps(*scope.read(mapDatabaseProvider), QStringLiteral("map-"), count);
    }

    static void insertMaps(MapDatabase& database, const QString& prefix, int count) {
        awaited(database.runStatement(
            QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                           "INSERT INTO maps (id, title, source_format, created_at, modified_at, last_opened) "
                           "SELECT ? || i, 'Map number ' || i, 'native', i, i * 7 % 1000, "
                           "CASE WHEN i % 2 = 0 THEN NULL ELSE i END FROM n"),
            {qint64(count), prefix}));
    }
};

LibraryData& data(int maps) {
    static std::map<int, std::unique_ptr<LibraryData>> made;
    auto& slot = made[maps];
    if (!slot) slot = std::make_unique<LibraryData>(maps);
    setChannelRegistry(&slot->registry);
    return *slot;
}

// With `window`, the scope holds the services the program's window installs (the analysis chips
// and places of the library among them).
std::unique_ptr<ProviderScope> freshScope(bool window = false) {
    auto scope = std::make_unique<ProviderScope>();
    if (window) installWindowServices(*scope, nullptr);
    // The update check after the first frame finds no feed at once.
    scope->read(updateCheckerProvider)->options().builtInFeedUrl = QStringLiteral("http://127.0.0.1:1/");
    return scope;
}

int tilesBuilt(MapLibraryScreen& screen) { return screen.mapList()->mapModel()->rowCount(); }

QString shownTitle(MapLibraryScreen& screen, const QString& id) {
    const MapListModel* model = screen.mapList()->mapModel();
    return model->titleAt(model->rowOf(id));
}

// The list has every map and nothing is left to do for it.
bool listSettled(MapLibraryScreen& screen, int maps) { return tilesBuilt(screen) == maps; }

struct Screen {
    std::unique_ptr<ProviderScope> scope;
    std::unique_ptr<MapLibraryScreen> screen;

    explicit Screen(bool window) : scope(freshScope(window)) {
        screen = std::make_unique<MapLibraryScreen>(scope.get(), OpenMapCallback{});
        screen->resize(1280, 800);
        screen->show();
    }
    ~Screen() {
        screen.reset();
        scope.reset();
    }
};

double readEveryMapMs(int maps) {
    ProviderScope scope;
    auto database = scope.read(mapDatabaseProvider);
    awaited(database->runStatement(QStringLiteral("SELECT 1")));
    const auto start = Clock::now();
    const ReadableRows<DbMap> rows = awaited(database->listMapsByLastOpened());
    const double ms = msSince(start);
    if (rows.rows.size() != maps) throw std::runtime_error("the maps are not all there");
    return ms;
}

void setCounters(benchmark::State& state, const std::map<std::string, std::vector<double>>& figures, double bareMs) {
    for (const auto& [name, values] : figures) {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        state.counters[name] = median;
        if (name.ends_with("_ms") && bareMs > 0) state.counters[name.substr(0, name.size() - 3) + "_x_read"] = median / bareMs;
    }
}

// One run of every figure on a library of state.range(0) maps, with the window's services in the
// scope when state.range(1) is 1; the counters are medians.
void BM_Library(benchmark::State& state) {
    const int maps = int(state.range(0));
    LibraryData& library = data(maps);
    std::map<std::string, std::vector<double>> figures;
    double bareMs = 0;
    for (auto _ : state) {
        bareMs = readEveryMapMs(maps);
        figures["read_all_ms"].push_back(bareMs);

        // From the database opened (the key derivation is the unlock's) to a drawn library.
        auto start = Clock::now();
        std::unique_ptr<Screen> shown;
        {
            EventLoopStall stall;
            shown = std::make_unique<Screen>(state.range(1) != 0);
            if (!turnUntil([&] { return tilesBuilt(*shown->screen) > 0; })) throw std::runtime_error("no tile");
            shown->screen->repaint();
            figures["drawn_ms"].push_back(msSince(start));
            if (!turnUntil([&] { return listSettled(*shown->screen, maps); })) throw std::runtime_error("not settled");
            figures["load_stall_ms"].push_back(1000 * stall.longestSeconds());
        }
        MapLibraryScreen& screen = *shown->screen;

        // Scrolling from top to bottom a page at a time, each page drawn.
        {
            auto* list = screen.findChild<QAbstractScrollArea*>(QStringLiteral("library-map-list"));
            QScrollBar* bar = list->verticalScrollBar();
            double worst = 0;
            for (int value = 0; value <= bar->maximum(); value += std::max(1, bar->pageStep())) {
                const auto step = Clock::now();
                bar->setValue(value);
                screen.repaint();
                QCoreApplication::processEvents();
                worst = std::max(worst, msSince(step));
            }
            figures["scroll_page_ms"].push_back(worst);
            bar->setValue(0);
        }

        // A sort change.
        {
            EventLoopStall stall;
            screen.findChild<QAction*>(QStringLiteral("map_sort_nameAsc"))->trigger();
            turnUntil([&] { return listSettled(screen, maps); });
            QCoreApplication::processEvents();
            figures["sort_stall_ms"].push_back(1000 * stall.longestSeconds());
            screen.findChild<QAction*>(QStringLiteral("map_sort_lastOpened"))->trigger();
            turnUntil([&] { return listSettled(screen, maps); });
        }

        // A rename through its dialog; and, for comparison, the database's write of a rename alone.
        {
            const QString id = QStringLiteral("map-%1").arg(maps / 2);
            const auto write = Clock::now();
            awaited(shown->scope->read(mapDatabaseProvider)->renameMap(id, QStringLiteral("Map number %1").arg(maps / 2)));
            figures["rename_write_ms"].push_back(msSince(write));
            screen.renameMap(id, QStringLiteral("Map number %1").arg(maps / 2));
            auto* dialog = screen.findChild<QDialog*>(QStringLiteral("map_name_dialog"));
            dialog->findChild<QLineEdit*>(QStringLiteral("map_name_field"))->setText(QStringLiteral("Renamed"));
            EventLoopStall stall;
            dialog->findChild<QPushButton*>(QStringLiteral("map_name_confirm"))->click();
            turnUntil([&] { return shownTitle(screen, id) == QStringLiteral("Renamed") && listSettled(screen, maps); });
            figures["rename_stall_ms"].push_back(1000 * stall.longestSeconds());
            awaited(shown->scope->read(mapDatabaseProvider)->renameMap(id, QStringLiteral("Map number %1").arg(maps / 2)));
        }

        // A delete through its confirmation.
        {
            const QString id = QStringLiteral("map-%1").arg(maps / 3);
            screen.deleteMap(id, QStringLiteral("Map number"));
            auto* dialog = screen.findChild<QDialog*>(QStringLiteral("delete_map_dialog"));
            EventLoopStall stall;
            dialog->findChild<QPushButton*>(QStringLiteral("delete_map_confirm"))->click();
            turnUntil([&] { return listSettled(screen, maps - 1); });
            figures["delete_stall_ms"].push_back(1000 * stall.longestSeconds());
            // Put back for the next run.
            awaited(shown->scope->read(mapDatabaseProvider)->runStatement(
                QStringLiteral("INSERT INTO maps (id, title, source_format, created_at, modified_at) "
                               "VALUES (?, 'Map number', 'native', 1, 1)"),
                {id}));
        }

        // The list refresh after an import of 5,000 maps (the import's own work is not counted).
        {
            auto database = shown->scope->read(mapDatabaseProvider);
            LibraryData::insertMaps(*database, QStringLiteral("imported-"), 5000);
            EventLoopStall stall;
            shown->scope->invalidate(mapListProvider);
            turnUntil([&] { return listSettled(screen, maps + 5000); });
            figures["import_stall_ms"].push_back(1000 * stall.longestSeconds());
            awaited(database->runStatement(QStringLiteral("DELETE FROM maps WHERE id LIKE 'imported-%'")));
        }
        shown.reset();

        // The screen's own memory over a list already loaded.
        {
            auto scope = freshScope();
            auto list = scope->read(sortedMapListProvider);
            turnUntil([&] { return list->state().status != MapListState::Status::loading; });
            const double before = heapKiB();
            auto screen = std::make_unique<MapLibraryScreen>(scope.get(), OpenMapCallback{});
            screen->resize(1280, 800);
            screen->show();
            turnUntil([&] { return listSettled(*screen, maps); });
            screen->repaint();
            figures["screen_heap_kib"].push_back(heapKiB() - before);
            screen.reset();
        }
    }
    setCounters(state, figures, bareMs);
    state.counters["maps"] = maps;
    (void)library;
}

BENCHMARK(BM_Library)
    ->ArgNames({"maps", "window"})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QApplication>(argc, argv); }
