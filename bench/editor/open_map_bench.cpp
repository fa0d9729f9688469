// Opening a stored map to its first painted frame on a 1920 x 1080 canvas: the load from the
// encrypted database, the canvas state's layout, and the first frame (which also measures every
// node it shows). Each step's mean is a counter (load_ms, layout_ms, paint_ms); the benchmark's own
// time is their sum (open_ms). canvas_ms is the part of layout_ms that the canvas state's
// construction holds the window's thread (the goal: under 100 ms for 100,000 nodes).
// longest_stall_ms is the longest the event loop went without a turn (the goal: under 200 ms for
// 100,000 nodes). The ratio is the canvas's part (layout and paint) over
// the load of the same rows in the same run, which a loaded or slower machine slows alike.
// Arguments: the node count; the shape (0 four children each, 1 every node a child of the root,
// 2 a realistic map of 2 to 8 children a node and titles of varied length); 0 for a map whose
// nodes have no stored position (laid out from scratch), 1 for one stored with the positions the
// layout gave them; the first view (0 the root centred at scale 1, 1 the sheet as the program
// first shows it, Fit's view). The goals: 10,000 nodes under 0.5 s, 100,000 under 1 s.

#include "app/editor/map_canvas_state.h"
#include "bench/bench_ids.h"
#include "bench/db/bench_db_support.h"
#include "bench/editor/sheet_builders.h"
#include "bench/qt_bench_main.h"
#include "bench/share/event_loop_stall.h"
#include "tests/support/run_task.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>

namespace tarnwell {
namespace {

const QSizeF kViewport(1920, 1080);
const QString kMapId = QStringLiteral("bench-map");

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_OpenMapToFirstFrame(benchmark::State& bench) {
    const int count = int(bench.range(0));
    MapDatabase& database = *benchFile().database;
    test::runTask(database.deleteMapAndRows(kMapId));
    finished(database.saveMapDocument(bench::storedMap(kMapId, count, int(bench.range(1)), bench.range(2) != 0)));
    QImage image(kViewport.toSize(), QImage::Format_ARGB32_Premultiplied);
    const QRectF all(QPointF(0, 0), kViewport);
    const CanvasPalette palette = bench::benchPalette();
    double loadMs = 0;
    double layoutMs = 0;
    double paintMs = 0;
    double canvasMs = 0;
    double longestStallMs = 0;
    for (auto _ : bench) {
        // The editor's steps, each a turn of the event loop at least; a large sheet is laid out on
        // a worker meanwhile, as the editor does it.
        EventLoopStall stall;
        auto start = std::chrono::steady_clock::now();
        MapDocument document = test::runTask(database.loadMapDocument(kMapId, true));
        const double load = msSince(start);
        QCoreApplication::processEvents();

        start = std::chrono::steady_clock::now();
        std::shared_ptr<const PreparedSheet> prepared;
        if (sheetNodeCount(document, 0) >= kPreparedSheetMinimum) prepared = test::runTask(prepareSheet(document, 0));
        const auto constructed = std::chrono::steady_clock::now();
        MapCanvasState state(nullptr, std::move(document), 0, realCanvasTiming(), nullptr, std::move(prepared));
        canvasMs += msSince(constructed);
        state.view().setAnimationsEnabled(false);
        state.view().setViewportSize(kViewport);
        // The first view comes a turn after the layout, as in the editor (Fit's, with no view saved).
        QCoreApplication::processEvents();
        if (!state.savedView().isReady()) bench.SkipWithError("no first view");
        if (bench.range(3) == 0) {
            state.view().resetZoom();
            state.view().centreRoot();
        }
        const double layout = msSince(start);

        start = std::chrono::steady_clock::now();
        {
            QPainter painter(&image);
            painter.fillRect(all, palette.background);
            paintSheet(painter, state.frame(palette), state.boxes(), state.view().matrix(), all);
        }
        const double paint = msSince(start);
        longestStallMs = std::max(longestStallMs, 1000 * stall.longestSeconds());

        if (state.sheetNodes().size() != count) bench.SkipWithError("nodes missing");
        loadMs += load;
        layoutMs += layout;
        paintMs += paint;
        bench.SetIterationTime((load + layout + paint) / 1000);
    }
    const double iterations = static_cast<double>(bench.iterations());
    bench.counters["load_ms"] = loadMs / iterations;
    bench.counters["layout_ms"] = layoutMs / iterations;
    bench.counters["paint_ms"] = paintMs / iterations;
    bench.counters["canvas_ms"] = canvasMs / iterations;
    bench.counters["open_ms"] = (loadMs + layoutMs + paintMs) / iterations;
    bench.counters["longest_stall_ms"] = longestStallMs;
    bench.counters["ratio"] = (layoutMs + paintMs) / loadMs;
}

BENCHMARK(BM_OpenMapToFirstFrame)
    ->ArgNames({"nodes", "shape", "positioned", "view"})
    ->Args({kRows, 0, 0, 1})
    ->Args({kRows, 0, 1, 1})
    ->Args({100000, 1, 0, 1})
    ->Args({100000, 1, 1, 1})
    ->Args({100000, 1, 0, 0})
    ->Args({100000, 2, 0, 1})
    ->Args({100000, 2, 1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QGuiApplication>(argc, argv); }
