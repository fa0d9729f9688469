/*
 * Times one fixed query over 200,000 generated papers, on a data set opened afresh for each
 * iteration and on one that has already answered it. Both results are also given as a ratio to a
 * baseline, a plain loop that reads and decodes the same files. The set and the baseline are made
 * once, on first use, so whichever benchmark runs first pays for them outside its reported time.
 */
#include "bench/papers/generated_paper_set.h"
#include "bench/qt_bench_main.h"

#include <QCoreApplication>
#include <QFile>

#include <chrono>

namespace tarnwell {
namespace {

using bench::await;

constexpr int kPapers = 200'000;
const QString kQuery = QStringLiteral("term17 term242 term1999");

bench::GeneratedSet& generatedSet() {
    static const std::unique_ptr<bench::GeneratedSet> set = bench::generateSet(kPapers);
    return *set;
}

std::shared_ptr<PaperData> openGenerated() { return bench::openGenerated(generatedSet()); }

// Seconds to read and decode, on this thread, the files one cold search reads.
double readAndDecodeSeconds() {
    static const double seconds = [] {
        const auto data = openGenerated();
        // Must precede cachedPaths(): the files timed below are those the data set holds after
        // this search.
        await(searchPapers(data, kQuery, 20));
        const QStringList paths = data->cachedPaths();
        const auto start = std::chrono::steady_clock::now();
        for (const QString& path : paths) {
            QFile file(generatedSet().folder() + u'/' + path);
            if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("bench: read");
            benchmark::DoNotOptimize(decodeDataFile(path, file.readAll(), true));
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }();
    return seconds;
}

void BM_ReadAndDecodeTheSearchedFiles(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(readAndDecodeSeconds());
}
// Manual time keeps the set's generation out of the result; further iterations would only repeat
// the stored number.
BENCHMARK(BM_ReadAndDecodeTheSearchedFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SearchColdFromTheCacheFolder(benchmark::State& state) {
    const double reference = readAndDecodeSeconds();
    double total = 0;
    for (auto _ : state) {
        // Opening is left out of both clocks, the library's and the one behind total.
        state.PauseTiming();
        const auto data = openGenerated();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(await(searchPapers(data, kQuery, 20)));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Mean seconds per search over the baseline: 1.5 s in 5 iterations against 0.1 s gives 3.
    state.counters["ratio_to_read_and_decode"] = total / double(state.iterations()) / reference;
}
BENCHMARK(BM_SearchColdFromTheCacheFolder)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SearchWarm(benchmark::State& state) {
    const double reference = readAndDecodeSeconds();
    const auto data = openGenerated();
    // Untimed, so that the first measured iteration is already warm.
    await(searchPapers(data, kQuery, 20));
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(await(searchPapers(data, kQuery, 20)));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ratio_to_read_and_decode"] = total / double(state.iterations()) / reference;
}
BENCHMARK(BM_SearchWarm)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QCoreApplication>(argc, argv); }
