// Opening a stored map in the editor's page as the program does it, on a 1920 x 1080 window: the
// page reads the map through its scope, lays a large sheet out ahead on a worker, builds its canvas
// with the overlays and paints it. first_frame_ms runs from the page's construction to the canvas's
// first frame that shows the sheet, in its first view (the saved one, or Fit's); first_paint_ms to its
// first paint of any kind, which may show only the background. longest_stall_ms is the longest the
// event loop went without a turn from then until a second after that frame (the steps queued behind
// the frame count too); the goal is under 200 ms for 100,000 nodes. load_ms is the bare load of the
// same rows in the same run, and ratio the first frame over it. Arguments: the node count, the shape
// and whether the nodes are stored with their places, as for bench_open_map; and 1 to open it with
// the window's services in the scope (the analysis panels, which read the map's analysis marks and
// project folder at the open, the share and AI edit parts), as the program's window does.
// rss_closed_MB is the resident memory once the page and its scope are gone, after the last open
// (each open and close leaving some behind would grow it), and rss_trimmed_MB the same once the
// allocator has handed its free pages back: what stays above that is held, not merely unreturned.

#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/editor/map_canvas_area.h"
#include "app/editor/map_canvas_state.h"
#include "app/editor/map_canvas_view.h"
#include "app/editor/map_editor_screen.h"
#include "app/shell/app_main.h"
#include "bench/bench_ids.h"
#include "bench/editor/bare_load.h"
#include "bench/editor/sheet_builders.h"
#include "bench/event_loop_tasks.h"
#include "bench/median.h"
#include "bench/papers/resident_memory.h"
#include "bench/qt_bench_main.h"
#include "bench/share/event_loop_stall.h"
#include "bridge/channel_registry.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace tarnwell {
namespace {

const QString kMapId = QStringLiteral("bench-map");

// A data directory whose database holds one map; the scopes made while it lives open it.
struct EditorData {
    QTemporaryDir dir;
    bridge::LocalChannelRegistry registry;

    EditorData(int count, int shape, bool positioned) {
        bench::serveDataDirectory(registry, dir.path());
        ProviderScope scope;
        bench::awaited(scope.read(mapDatabaseProvider)->saveMapDocument(bench::storedMap(kMapId, count, shape, positioned)));
    }
};

EditorData& data(int count, int shape, bool positioned) {
    static std::map<std::tuple<int, int, bool>, std::unique_ptr<EditorData>> made;
    auto& slot = made[{count, shape, positioned}];
    if (!slot) slot = std::make_unique<EditorData>(count, shape, positioned);
    setChannelRegistry(&slot->registry);
    return *slot;
}

// Notes when a canvas is first painted and when it first paints the sheet.
class CanvasPaintWatch : public QObject {
public:
    explicit CanvasPaintWatch(bench::Clock::time_point start) : start_(start) { qApp->installEventFilter(this); }
    ~CanvasPaintWatch() override { qApp->removeEventFilter(this); }
    std::optional<double> firstPaintMs() const { return firstPaint_; }
    std::optional<double> sheetShownMs() const { return sheetShown_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto* canvas = event->type() == QEvent::Paint ? qobject_cast<MapCanvasView*>(watched) : nullptr;
        if (!canvas) return false;
        if (!firstPaint_) firstPaint_ = bench::msSince(start_);
        if (!sheetShown_ && canvas->showsSheet()) sheetShown_ = bench::msSince(start_);
        return false;
    }

private:
    bench::Clock::time_point start_;
    std::optional<double> firstPaint_;
    std::optional<double> sheetShown_;
};

void BM_OpenInEditor(benchmark::State& state) {
    const int count = int(state.range(0));
    data(count, int(state.range(1)), state.range(2) != 0);
    std::vector<double> firstFrames;
    std::vector<double> firstPaints;
    std::vector<double> stalls;
    std::vector<double> loads;
    for (auto _ : state) {
        // The database is open before a map is picked in the library.
        auto scope = std::make_unique<ProviderScope>();
        QWidget window;
        if (state.range(3) != 0) installWindowServices(*scope, &window);
        const auto database = scope->read(mapDatabaseProvider);
        bench::awaited(database->runStatement(QStringLiteral("SELECT 1")));

        double firstFrame = 0;
        double firstPaint = 0;
        double stall = 0;
        {
            EventLoopStall loop;
            const auto start = bench::Clock::now();
            CanvasPaintWatch watch(start);
            auto page = std::make_unique<MapEditorScreen>(*scope, kMapId, QStringLiteral("Bench"));
            page->resize(1920, 1080);
            page->show();
            if (!bench::turnUntil([&] { return watch.sheetShownMs().has_value(); })) state.SkipWithError("no frame");
            firstFrame = watch.sheetShownMs().value_or(0);
            firstPaint = watch.firstPaintMs().value_or(0);
            const auto painted = bench::Clock::now();
            bench::turnUntil([&] { return bench::msSince(painted) > 1000; });
            stall = 1000 * loop.longestSeconds();
            if (!page->canvasArea() || page->canvasArea()->state()->sheetNodes().size() != count)
                state.SkipWithError("nodes missing");
            page.reset();
        }
        loads.push_back(bench::bareLoadMs(state, *database, kMapId, count));
        scope.reset();
        QCoreApplication::processEvents();

        firstFrames.push_back(firstFrame);
        firstPaints.push_back(firstPaint);
        stalls.push_back(stall);
        state.SetIterationTime(firstFrame / 1000);
    }
    state.counters["rss_closed_MB"] = double(bench::residentKiB()) / 1024.0;
    malloc_trim(0);
    state.counters["rss_trimmed_MB"] = double(bench::residentKiB()) / 1024.0;
    state.counters["first_frame_ms"] = bench::median(firstFrames);
    state.counters["first_paint_ms"] = bench::median(firstPaints);
    state.counters["longest_stall_ms"] = bench::median(stalls);
    state.counters["load_ms"] = bench::median(loads);
    state.counters["ratio"] = bench::median(firstFrames) / bench::median(loads);
}

BENCHMARK(BM_OpenInEditor)
    ->ArgNames({"nodes", "shape", "positioned", "window"})
    ->Args({10000, 0, 0, 0})
    ->Args({10000, 0, 1, 0})
    ->Args({10000, 2, 1, 0})
    ->Args({10000, 2, 1, 1})
    ->Args({100000, 1, 0, 0})
    ->Args({100000, 1, 1, 0})
    ->Args({100000, 2, 0, 0})
    ->Args({100000, 2, 1, 0})
    ->Args({100000, 2, 1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 25 opens and closes of the map in the editor's page in one scope with the window's services, as
// the program's window keeps it between maps: resident memory after the first close and after the
// last, both once the allocator has handed its free pages back (what grows between them is held by
// the scope or leaked), and the same in a fresh scope for the scale.
void BM_OpenAndCloseInOneScope(benchmark::State& state) {
    const int count = int(state.range(0));
    data(count, 2, true);
    constexpr int kOpens = 25;
    const auto trimmedMB = [] {
        malloc_trim(0);
        return double(bench::residentKiB()) / 1024.0;
    };
    for (auto _ : state) {
        auto scope = std::make_unique<ProviderScope>();
        QWidget window;
        installWindowServices(*scope, &window);
        double afterFirst = 0;
        for (int i = 0; i < kOpens; ++i) {
            auto page = std::make_unique<MapEditorScreen>(*scope, kMapId, QStringLiteral("Bench"));
            page->resize(1920, 1080);
            page->show();
            bench::turnUntil([&] { return page->canvasArea() && page->canvasArea()->state()->sheetNodes().size() == count; });
            const auto shown = bench::Clock::now();
            bench::turnUntil([&] { return bench::msSince(shown) > 200; });
            page.reset();
            const auto closed = bench::Clock::now();
            bench::turnUntil([&] { return bench::msSince(closed) > 200; });
            if (i == 0) afterFirst = trimmedMB();
        }
        state.counters["rss_after_first_close_MB"] = afterFirst;
        state.counters["rss_after_last_close_MB"] = trimmedMB();
        scope.reset();
        QCoreApplication::processEvents();
        state.counters["rss_scope_gone_MB"] = trimmedMB();
    }
}
BENCHMARK(BM_OpenAndCloseInOneScope)->ArgName("nodes")->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QApplication>(argc, argv); }
