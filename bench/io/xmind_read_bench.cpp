// Reading a generated 100,000-topic XMind file (content.json) against nlohmann's bare parse of
// the same content bytes in the same run. Counters: parse_ms (the bare parse), read_ms (the whole
// read: archive, UTF-8 check, parse, topics, sides, placeholder check) and their ratio.

#include "app/io/xmind_reader.h"
#include "bench/qt_bench_main.h"
#include "tests/io/test_zip.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>

#include <malloc.h>
#include <chrono>

namespace tarnwell {
namespace {

constexpr int kTopics = 100'000;
constexpr int kFanOut = 10;

// Topics numbered breadth first, topic i the parent of i*10+1 to i*10+10.
nlohmann::json topic(int index) {
    nlohmann::json t{{"id", "topic-" + std::to_string(index)},
                     {"title", "Topic number " + std::to_string(index)},
                     {"timestamp", 1'700'000'000'000 + index}};
    if (index % 7 == 0) t["markers"] = {{{"markerId", "priority-2"}}, {{"markerId", "flag-red"}}};
    if (index % 11 == 0) t["notes"] = {{"plain", {{"content", "A note\nover two lines"}}}};
    if (index % 13 == 0) t["labels"] = {"alpha", "beta"};
    nlohmann::json attached = nlohmann::json::array();
    for (int child = index * kFanOut + 1; child <= index * kFanOut + kFanOut && child < kTopics; ++child)
        attached.push_back(topic(child));
    if (!attached.empty()) t["children"] = {{"attached", std::move(attached)}};
    return t;
}

QByteArray contentJson() {
    const nlohmann::json sheets = nlohmann::json::array({{{"id", "sheet-1"}, {"title", "Bench"}, {"rootTopic", topic(0)}}});
    return QByteArray::fromStdString(sheets.dump());
}

void XmindJsonRead(benchmark::State& state) {
    const QByteArray content = contentJson();
    const QByteArray file = test::buildZip({test::TestZipEntry{"content.json", content}});
    const XmindImporter importer;
    double parseMs = 0;
    double readMs = 0;
    for (auto _ : state) {
        // Both sides start without freed memory kept back from the kernel: the read's node list is
        // a fresh mapping every time whatever the C library keeps, so the parse may not run in
        // memory warmed by the last one.
        malloc_trim(0);
        const auto start = std::chrono::steady_clock::now();
        nlohmann::json parsed = nlohmann::json::parse(content.constBegin(), content.constEnd());
        benchmark::DoNotOptimize(parsed);
        const auto parsedAt = std::chrono::steady_clock::now();
        malloc_trim(0);
        const auto readStart = std::chrono::steady_clock::now();
        const MapDocument document = importer.read(file, QStringLiteral("bench.xmind"));
        benchmark::DoNotOptimize(document.nodes.size());
        const auto readAt = std::chrono::steady_clock::now();
        parseMs += std::chrono::duration<double, std::milli>(parsedAt - start).count();
        readMs += std::chrono::duration<double, std::milli>(readAt - readStart).count();
        if (document.nodes.size() != kTopics) state.SkipWithError("wrong node count");
    }
    const double runs = double(state.iterations());
    state.counters["parse_ms"] = parseMs / runs;
    state.counters["read_ms"] = readMs / runs;
    state.counters["read_to_parse"] = readMs / parseMs;
}
BENCHMARK(XmindJsonRead)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QCoreApplication>(argc, argv); }
