/*
 * Sets the Freeplane reader and writer against pugixml's bare parse and save of the same generated
 * map, so that the ratio counters show the cost of the map work over plain XML. The input is built
 * before each timed loop. Within an iteration the two sides run one after the other and add their
 * seconds to separate totals, from which the counters are worked out after the loop.
 */
#include "app/core/clock.h"
#include "app/io/freeplane_reader.h"
#include "app/io/freeplane_writer.h"
#include "bench/bench_ids.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <malloc.h>
#include <chrono>
#include <sstream>

namespace tarnwell {
namespace {

// A map of `count` nodes, ten children per node, each with a few styled attributes.
MapDocument generatedMap(int count) {
    MapDocument document;
    document.id = QStringLiteral("bench-map");
    document.title = QStringLiteral("Bench");
    // The root is node 0 of the loop below, and the sheet ID must stay the one given to every node
    // and passed to writeFreeplaneSheet.
    document.sheets = {MapSheet{QStringLiteral("s"), document.id, QStringLiteral("Sheet"), bench::benchNodeId(0), 0}};
    for (int i = 0; i < count; ++i) {
        MapNode node;
        node.id = bench::benchNodeId(i);
        node.mapId = document.id;
        node.sheetId = QStringLiteral("s");
        // Integer division gives nodes 1 to 10 the parent 0 and nodes 11 to 20 the parent 1; node
        // 25 hangs under (25 - 1) / 10 = 2. A parent thus comes before its children in the list.
        if (i > 0) node.parentId = bench::benchNodeId((i - 1) / 10);
        node.text = QStringLiteral("Node number %1 with some words").arg(i);
        node.style.color = QStringLiteral("#336699");
        node.style.bold = i % 3 == 0;
        if (i % 50 == 0) node.noteHtml = QStringLiteral("<p>A note with <b>bold</b> text</p>");
        document.nodes.append(node);
    }
    return document;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ReadFreeplane100k(benchmark::State& state) {
    const QByteArray bytes = writeFreeplaneSheet(generatedMap(100000), QStringLiteral("s"));
    const SystemClock clock;
    double ours = 0;
    double bare = 0;
    for (auto _ : state) {
        // Both sides alike: each result goes after its clock stops, and each starts without freed
        // memory kept from the kernel. The reader's node list is a fresh mapping on every read
        // whatever the C library keeps, so the parse may not run in memory warmed by the last one.
        malloc_trim(0);
        auto start = std::chrono::steady_clock::now();
        {
            const MapDocument read = readFreeplaneMap(bytes, QStringLiteral("bench.mm"), clock);
            benchmark::DoNotOptimize(read.nodes.size());
            // Read inside the block, while the document still lives, so that freeing its nodes is
            // not timed.
            ours += seconds(std::chrono::steady_clock::now() - start);
        }
        malloc_trim(0);
        start = std::chrono::steady_clock::now();
        {
            pugi::xml_document document;
            benchmark::DoNotOptimize(document.load_buffer(bytes.constData(), bytes.size()));
            bare += seconds(std::chrono::steady_clock::now() - start);
        }
    }
    const double runs = double(state.iterations());
    state.counters["read_ms"] = 1000 * ours / runs;
    state.counters["parse_ms"] = 1000 * bare / runs;
    // A ratio of totals: the number of runs cancels out.
    state.counters["ratio_to_pugixml_parse"] = ours / bare;
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_ReadFreeplane100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WriteFreeplane10k(benchmark::State& state) {
    const MapDocument document = generatedMap(10000);
    const QByteArray written = writeFreeplaneSheet(document, QStringLiteral("s"));
    // The tree comes from the writer's own output, so both sides put out the same map; parsing it
    // is not timed.
    pugi::xml_document parsed;
    parsed.load_buffer(written.constData(), written.size());
    double ours = 0;
    double bare = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // The returned bytes are a temporary that dies at the end of this statement, so freeing
        // them counts in the writer's time.
        benchmark::DoNotOptimize(writeFreeplaneSheet(document, QStringLiteral("s")));
        ours += seconds(std::chrono::steady_clock::now() - start);
        start = std::chrono::steady_clock::now();
        std::ostringstream out;
        parsed.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
        // str() copies the stream's text, and that copy counts in pugixml's time.
        benchmark::DoNotOptimize(out.str());
        bare += seconds(std::chrono::steady_clock::now() - start);
    }
    state.counters["ratio_to_pugixml_save"] = ours / bare;
}
BENCHMARK(BM_WriteFreeplane10k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tarnwell

BENCHMARK_MAIN();
