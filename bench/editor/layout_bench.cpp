// Layout of synthetic sheets. Sizes come either from reported boxes (the editor's steady state,
// so the layout itself is measured) or from a fresh measurer (text layout of every node).

#include "app/editor/layout_engine.h"
#include "app/editor/node_size_measurer.h"
#include "bench/editor/sheet_builders.h"
#include "bench/qt_bench_main.h"

#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

namespace tarnwell {
namespace {

using SheetBuilder = QList<MapNode> (*)(int);

QList<MapNode> balanced(int count) { return bench::balancedSheet(count); }

NodeSizeMeasurer reportedSizes(const QList<MapNode>& nodes) {
    QHash<QString, PresizedBox> presized;
    presized.reserve(nodes.size());
    for (const MapNode& node : nodes)
        presized.insert(node.id, {sizeSignature(node, node.id == nodes.first().id, false), QSizeF(120, 30)});
    return NodeSizeMeasurer({}, presized);
}

double nsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// The bare work of a layout's result, timed as the layout is (made and dropped): every node's id
// hashed to a point. A loaded or slower machine slows it as it slows the layout.
double bareResultNs(const QList<MapNode>& nodes) {
    const auto start = std::chrono::steady_clock::now();
    {
        QHash<QString, QPointF> positions;
        positions.reserve(nodes.size());
        for (const MapNode& node : nodes) positions.insert(node.id, QPointF());
        benchmark::DoNotOptimize(positions);
    }
    return nsSince(start);
}

// The iterations lay out with a measurer that measured the sheet before, as the editor's later
// layouts do. The first layout with a fresh measurer, which a map's opening meets, is timed once
// before them: first_ns_per_node. ratio: the later layouts' time over the bare work of their
// result, the fastest of a few, in the same run.
void layOutWithReportedSizes(benchmark::State& state, SheetBuilder build) {
    const QList<MapNode> nodes = build(static_cast<int>(state.range(0)));
    const double count = static_cast<double>(state.range(0));
    NodeSizeMeasurer measurer = reportedSizes(nodes);
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(computeSheetLayout(nodes, nodes.first().id, &measurer));
    const double firstNs = nsSince(start);
    start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(computeSheetLayout(nodes, nodes.first().id, &measurer));
    const double layoutNs = nsSince(start) / static_cast<double>(state.iterations());
    double bareNs = std::numeric_limits<double>::infinity();
    for (int i = 0; i < 5; ++i) bareNs = std::min(bareNs, bareResultNs(nodes));
    state.SetComplexityN(state.range(0));
    state.counters["ns_per_node"] =
        benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["first_ns_per_node"] = firstNs / count;
    state.counters["ratio"] = layoutNs / bareNs;
}

void layOutMeasuringText(benchmark::State& state, SheetBuilder build) {
    const QList<MapNode> nodes = build(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        NodeSizeMeasurer measurer;
        benchmark::DoNotOptimize(computeSheetLayout(nodes, nodes.first().id, &measurer));
    }
    state.SetComplexityN(state.range(0));
}

// A large sheet's first layout as the editor prepares it: every node measured ahead, on this
// thread and the pool's, then laid out. ahead_ms: the measuring ahead alone. ratio: the whole
// time over the bare work of its result.
void layOutMeasuredAhead(benchmark::State& state, SheetBuilder build) {
    const QList<MapNode> nodes = build(static_cast<int>(state.range(0)));
    const double count = static_cast<double>(state.range(0));
    double layoutNs = 0;
    double aheadNs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        NodeSizeMeasurer measurer;
        measurer.measureAhead(nodes, nodes.first().id);
        aheadNs += nsSince(start);
        benchmark::DoNotOptimize(computeSheetLayout(nodes, nodes.first().id, &measurer));
        layoutNs += nsSince(start);
    }
    double bareNs = std::numeric_limits<double>::infinity();
    for (int i = 0; i < 5; ++i) bareNs = std::min(bareNs, bareResultNs(nodes));
    state.counters["ns_per_node"] =
        benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["ahead_ms"] = aheadNs / static_cast<double>(state.iterations()) / 1e6;
    state.counters["ratio"] = layoutNs / static_cast<double>(state.iterations()) / bareNs;
}

// What the canvas does on the window's thread after the first frame of a large sheet measured
// ahead: a copy of the prepared measurer (kept meanwhile) takes the sizes the frame reported.
void takeReportedSizesAfterMeasuringAhead(benchmark::State& state, SheetBuilder build) {
    const QList<MapNode> nodes = build(static_cast<int>(state.range(0)));
    NodeSizeMeasurer prepared;
    prepared.measureAhead(nodes, nodes.first().id);
    QHash<QString, PresizedBox> reported;
    reported.reserve(nodes.size());
    for (const MapNode& node : nodes) {
        const bool isRoot = node.id == nodes.first().id;
        reported.insert(node.id, {sizeSignature(node, isRoot, false), prepared.measure(node, isRoot)});
    }
    for (auto _ : state) {
        const auto canvas = std::make_shared<NodeSizeMeasurer>(prepared);
        benchmark::DoNotOptimize(canvas->withInputs({}, reported));
    }
}

// Nodes that carry their laid-out position: every `stride`-th node, or all of them (stride 1, as
// after the first save of a map). Mixed sheets make auto-placed siblings keep clear of the
// positioned branches; in the deep sheet every spine node is stored and every leaf beside it is
// not, so each level's auto leaf has a stored branch as deep as the rest of the spine beside it.
void layOutStoredPositions(benchmark::State& state, SheetBuilder build) {
    const QList<MapNode> nodes = build(static_cast<int>(state.range(0)));
    const int stride = static_cast<int>(state.range(1));
    NodeSizeMeasurer measurer = reportedSizes(nodes);
    QHash<QString, MapNode> placed;
    for (const MapNode& copy : layoutUnpositionedSheetNodes(nodes, nodes.first().id, measurer))
        placed.insert(copy.id, copy);
    QList<MapNode> positioned;
    for (int i = 0; i < nodes.size(); ++i)
        positioned.append(i % stride == 0 ? placed.value(nodes[i].id, nodes[i]) : nodes[i]);
    for (auto _ : state) benchmark::DoNotOptimize(computeSheetLayout(positioned, positioned.first().id, &measurer));
    state.SetComplexityN(state.range(0));
}

// Long enough for several layouts of the largest sheet.
BENCHMARK_CAPTURE(layOutWithReportedSizes, balanced, &balanced)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(layOutWithReportedSizes, deep, &bench::deepSheet)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(layOutWithReportedSizes, wide, &bench::wideSheet)->Arg(5001)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(layOutMeasuringText, balanced, &balanced)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(layOutMeasuredAhead, wide, &bench::wideSheet)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(layOutMeasuredAhead, realistic, &bench::realisticSheet)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(takeReportedSizesAfterMeasuringAhead, wide, &bench::wideSheet)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(layOutStoredPositions, balanced, &balanced)
    ->ArgsProduct({{1000, 10000, 100000}, {1, 2}})
    ->ArgNames({"nodes", "stride"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(layOutStoredPositions, deep, &bench::deepSheet)
    ->ArgsProduct({{1000, 10000, 100000}, {2}})
    ->ArgNames({"nodes", "stride"})
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QGuiApplication>(argc, argv); }
