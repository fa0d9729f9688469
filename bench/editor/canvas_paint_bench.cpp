// Frame times of the canvas painter on a 1920 x 1080 viewport: a 100-node and a 10,000-node sheet
// shown whole and zoomed in on a corner of about 50 nodes, the repaint of one drag step, and a
// 2,000-node sheet with a third of its nodes carrying analysis marks against the same sheet without,
// and a 100,000-node sheet of one root and its children (every far child's link crosses the view
// near the root): its frame around the root and the frames of a pan and a zoom from there.
// Compare the 10,000-node frames with the 100-node ones (the ratios matter, not the times): each
// frame benchmark reports `x_100_node_frame`, its thread CPU time over that of the 100-node sheet
// shown whole, and `x_60hz_budget`, its time over 1/60 s.

#include "app/editor/map_canvas_state.h"
#include "bench/bench_ids.h"
#include "bench/editor/sheet_builders.h"
#include "bench/qt_bench_main.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace tarnwell {
namespace {

const QSizeF kViewport(1920, 1080);

// markEvery: every n-th node carries an incomplete and a truncated analysis mark (0: none).
std::unique_ptr<MapCanvasState> openSheet(int count, int markEvery = 0, bool wide = false) {
    MapDocument document;
    document.id = QStringLiteral("map");
    document.sheets = {MapSheet{QStringLiteral("sheet"), QStringLiteral("map"), QStringLiteral("Bench"),
                                bench::benchNodeId(0), 0}};
    document.nodes = wide ? bench::wideSheet(count) : bench::balancedSheet(count);
    for (int i = 0; markEvery > 0 && i < document.nodes.size(); i += markEvery)
        document.nodes[i].attributes = {{QStringLiteral("twl.analysisKey"), QStringLiteral("unit.%1").arg(i)},
                                        {QStringLiteral("twl.analysisIncomplete"), QStringLiteral("budget")},
                                        {QStringLiteral("twl.analysisTruncated"), QStringLiteral("4")}};
    document.settings.edgeColorConfiguration = {"#E53935", "#43A047", "#1E88E5", "#FB8C00"};
    auto state = std::make_unique<MapCanvasState>(nullptr, document, 0);
    state->view().setAnimationsEnabled(false);
    state->view().setViewportSize(kViewport);
    return state;
}

// The whole sheet in the viewport, whatever scale that takes.
QTransform wholeSheet(const MapCanvasState& state) {
    QRectF box;
    for (const QPointF& centre : state.layout().positions) box = box.united(QRectF(centre, QSizeF(1, 1)));
    box.adjust(-120, -40, 120, 40);
    const double k = std::min(kViewport.width() / box.width(), kViewport.height() / box.height());
    return centredOn(box.center(), k, kViewport);
}

// Scale 1 on the deepest leaves, where one screen shows about 50 of them.
QTransform corner(const MapCanvasState& state) {
    const QList<MapNode>& nodes = state.sheetNodes();
    return centredOn(state.layout().positions.value(nodes.last().id), 1.0, kViewport);
}

int nodesInView(const MapCanvasState& state, const QTransform& view) {
    const QRectF area = view.inverted().mapRect(QRectF(QPointF(0, 0), kViewport));
    int count = 0;
    for (const QPointF& centre : state.layout().positions) count += area.contains(centre);
    return count;
}

void paintFrame(MapCanvasState& state, QImage& image, const QTransform& view, const QRectF& dirty) {
    QPainter painter(&image);
    const CanvasPalette palette = bench::benchPalette();
    painter.setClipRect(dirty);
    painter.fillRect(dirty, palette.background);
    paintSheet(painter, state.frame(palette), state.boxes(), view, dirty);
}

// CPU time of this thread: the machine may be busy with other work, which wall time would count.
double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

constexpr double kFrameBudgetMs = 1000.0 / 60;

// The mean frame of the 100-node sheet shown whole, the reference for every ratio; a mean, as the
// benchmarks' own frame times are.
double hundredNodeFrameMs() {
    static const double mean = [] {
        auto state = openSheet(100);
        const QTransform view = wholeSheet(*state);
        QImage image(kViewport.toSize(), QImage::Format_ARGB32_Premultiplied);
        const QRectF all(QPointF(0, 0), kViewport);
        for (int i = 0; i < 20; ++i) paintFrame(*state, image, view, all);
        constexpr int kFrames = 300;
        const double start = threadCpuMs();
        for (int i = 0; i < kFrames; ++i) paintFrame(*state, image, view, all);
        return (threadCpuMs() - start) / kFrames;
    }();
    return mean;
}

// Frame time and its ratios, from the thread CPU time spent in the timed loop.
void reportFrame(benchmark::State& bench, double cpuMs) {
    const double frameMs = cpuMs / static_cast<double>(bench.iterations());
    bench.counters["x_100_node_frame"] = frameMs / hundredNodeFrameMs();
    bench.counters["x_60hz_budget"] = frameMs / kFrameBudgetMs;
}

void runFrames(benchmark::State& bench, bool whole) {
    auto state = openSheet(static_cast<int>(bench.range(0)));
    const QTransform view = whole ? wholeSheet(*state) : corner(*state);
    QImage image(kViewport.toSize(), QImage::Format_ARGB32_Premultiplied);
    const QRectF all(QPointF(0, 0), kViewport);
    paintFrame(*state, image, view, all);  // fills the box cache, as the first frame on screen does
    hundredNodeFrameMs();
    const double start = threadCpuMs();
    for (auto _ : bench) paintFrame(*state, image, view, all);
    reportFrame(bench, threadCpuMs() - start);
    bench.counters["nodes_in_view"] = nodesInView(*state, view);
    bench.counters["scale"] = viewScale(view);
}

void BM_PaintWholeSheet(benchmark::State& bench) { runFrames(bench, true); }
void BM_PaintZoomedCorner(benchmark::State& bench) { runFrames(bench, false); }

// One drag step of a leaf at scale 1: only the area the step changed is repainted.
void BM_DragStep(benchmark::State& bench) {
    auto state = openSheet(static_cast<int>(bench.range(0)));
    const QTransform view = corner(*state);
    state->view().setMatrix(view);
    QImage image(kViewport.toSize(), QImage::Format_ARGB32_Premultiplied);
    paintFrame(*state, image, view, QRectF(QPointF(0, 0), kViewport));
    QRectF dirty;
    QObject::connect(state.get(), &MapCanvasState::sceneAreaChanged,
                     [&](const QRectF& area) { dirty = view.mapRect(area).adjusted(-2, -2, 2, 2); });
    hundredNodeFrameMs();
    state->drag().start(state->sheetNodes().last().id);
    double step = 1;
    const double start = threadCpuMs();
    for (auto _ : bench) {
        state->drag().update(QPointF(step, 0));
        step = -step;
        paintFrame(*state, image, view, dirty);
    }
    reportFrame(bench, threadCpuMs() - start);
    state->drag().end();
}

// The whole 2,000-node sheet with every third node marked; `x_unmarked` is its frame time over that
// of the same sheet without marks, measured in the same run.
void BM_PaintMarkedSheet(benchmark::State& bench) {
    constexpr int kNodes = 2000;
    const auto meanFrameMs = [](MapCanvasState& state, int frames) {
        const QTransform view = wholeSheet(state);
        QImage image(kViewport.toSize(), QImage::Format_ARGB32_Premultiplied);
        const QRectF all(QPointF(0, 0), kViewport);
        paintFrame(state, image, view, all);
        const double start = threadCpuMs();
        for (int i = 0; i < frames; ++i) paintFrame(state, image, view, all);
        return (threadCpuMs() - start) / frames;
    };
    auto unmarked = openSheet(kNodes);
    const double unmarkedMs = meanFrameMs(*unmarked, 30);
    auto marked = openSheet(kNodes, 3);
    const QTransform view = wholeSheet(*marked);
    QImage image(kViewport.toSize(), QImage::Format_ARGB32_Premultiplied);
    const QRectF all(QPointF(0, 0), kViewport);
    paintFrame(*marked, image, view, all);
    const double start = threadCpuMs();
    for (auto _ : bench) paintFrame(*marked, image, view, all);
    const double markedMs = (threadCpuMs() - start) / static_cast<double>(bench.iterations());
    bench.counters["x_unmarked"] = markedMs / unmarkedMs;
    bench.counters["x_60hz_budget"] = markedMs / kFrameBudgetMs;
}

// The wide sheet around its root at a scale (range 1, in percent): the same frame again (0), or
// the frames of a pan in steps of a quarter of the viewport's height (1) or of a zoom in steps of
// 10% about the root (2), one after another.
void BM_PaintWideSheet(benchmark::State& bench) {
    const std::unique_ptr<MapCanvasState> state = openSheet(100000, 0, true);
    const QPointF root = state->layout().positions.value(state->sheetNodes().first().id);
    const QTransform view = centredOn(root, double(bench.range(1)) / 100, kViewport);
    QImage image(kViewport.toSize(), QImage::Format_ARGB32_Premultiplied);
    const QRectF all(QPointF(0, 0), kViewport);
    hundredNodeFrameMs();
    const int kind = int(bench.range(0));
    paintFrame(*state, image, view, all);
    int frame = 0;
    const double start = threadCpuMs();
    for (auto _ : bench) {
        const int step = frame++ % 8 - 4;
        const QTransform shown = kind == 0   ? view
                                 : kind == 1 ? panBy(view, QPointF(0, step * kViewport.height() / 4))
                                             : zoomAbout(view, view.map(root), std::pow(1.1, step));
        paintFrame(*state, image, shown, all);
    }
    reportFrame(bench, threadCpuMs() - start);
}

BENCHMARK(BM_PaintWholeSheet)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintMarkedSheet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintZoomedCorner)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DragStep)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintWideSheet)
    ->ArgNames({"frames", "scale_pct"})
    ->ArgsProduct({{0, 1, 2}, {10, 100}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QGuiApplication>(argc, argv); }
