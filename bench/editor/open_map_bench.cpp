// Opening a stored 10,000-node map to its first painted frame on a 1920 x 1080 canvas: the load
// from the encrypted database, the canvas state's layout, and the first frame (which also measures
// every node it shows). The goal is under 0.5 s in the Release build. Each step's mean is a counter
// (load_ms, layout_ms, paint_ms); the benchmark's own time is their sum. The ratio is the canvas's
// part (layout and paint) over the load of the same rows in the same run, which a loaded or slower
// machine slows alike. Arg 0 opens a map whose
// nodes have no stored position (laid out from scratch), arg 1 one stored with the positions the
// layout gave them.

#include "app/editor/layout_engine.h"
#include "app/editor/map_canvas_state.h"
#include "bench/bench_ids.h"
#include "bench/db/bench_db_support.h"
#include "bench/editor/sheet_builders.h"
#include "bench/qt_bench_main.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <chrono>

namespace tarnwell {
namespace {

const QSizeF kViewport(1920, 1080);
const QString kMapId = QStringLiteral("bench-map");

MapDocument storedMap(bool positioned) {
    MapDocument document;
    document.id = kMapId;
    document.title = QStringLiteral("Bench");
    document.sheets = {MapSheet{QStringLiteral("sheet"), kMapId, QStringLiteral("Bench"), bench::benchNodeId(0), 0}};
    document.nodes = bench::balancedSheet(kRows);
    for (MapNode& node : document.nodes) node.mapId = kMapId;
    document.settings.edgeColorConfiguration = {QStringLiteral("#E53935"), QStringLiteral("#43A047")};
    if (!positioned) return document;
    NodeSizeMeasurer measurer;
    return autoPositionMapDocument(document, measurer);
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_OpenMapToFirstFrame(benchmark::State& bench) {
    MapDatabase& database = *benchFile().database;
    finished(database.deleteMapAndRows(kMapId));
    finished(database.saveMapDocument(storedMap(bench.range(0) != 0)));
    QImage image(kViewport.toSize(), QImage::Format_ARGB32_Premultiplied);
    const QRectF all(QPointF(0, 0), kViewport);
    const CanvasPalette palette = bench::benchPalette();
    double loadMs = 0;
    double layoutMs = 0;
    double paintMs = 0;
    for (auto _ : bench) {
        auto start = std::chrono::steady_clock::now();
        MapDocument document = finished(database.loadMapDocument(kMapId));
        const double load = msSince(start);

        start = std::chrono::steady_clock::now();
        MapCanvasState state(nullptr, std::move(document), 0);
        state.view().setAnimationsEnabled(false);
        state.view().setViewportSize(kViewport);
        state.view().centreRoot();
        const double layout = msSince(start);

        start = std::chrono::steady_clock::now();
        {
            QPainter painter(&image);
            painter.fillRect(all, palette.background);
            paintSheet(painter, state.frame(palette), state.boxes(), state.view().matrix(), all);
        }
        const double paint = msSince(start);

        if (state.sheetNodes().size() != kRows) bench.SkipWithError("nodes missing");
        loadMs += load;
        layoutMs += layout;
        paintMs += paint;
        bench.SetIterationTime((load + layout + paint) / 1000);
    }
    const double iterations = static_cast<double>(bench.iterations());
    bench.counters["load_ms"] = loadMs / iterations;
    bench.counters["layout_ms"] = layoutMs / iterations;
    bench.counters["paint_ms"] = paintMs / iterations;
    bench.counters["ratio"] = (layoutMs + paintMs) / loadMs;
}

BENCHMARK(BM_OpenMapToFirstFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QGuiApplication>(argc, argv); }
