// Forty searches over a generated set of 1,000,000 papers, each on a freshly opened data set as the
// Find papers panel opens one: the longest the event loop waited during a search, and the resident
// memory after the forty. The bare work beside it: reading and decoding the files one search reads.

#include "bench/papers/generated_paper_set.h"
#include "bench/papers/resident_memory.h"
#include "bench/share/event_loop_stall.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <vector>

namespace tarnwell {
namespace {

constexpr int kMillionPapers = 1'000'000;
constexpr int kSearches = 40;

// Two buckets per category and segment, so each posting file holds about 100,000 postings, gzip-
// compressed as the download host serves the large ones.
const bench::GeneratedSet& millionPapers() {
    static const std::unique_ptr<bench::GeneratedSet> set = bench::generateSet(kMillionPapers, 2, true);
    return *set;
}

// Common and rare terms mixed, a different query each time.
QString queryNumber(int i) {
    return bench::termName(i % 7) + u' ' + bench::termName(40 + 13 * i) + u' ' + bench::termName(600 + 71 * i);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_FortySearchesOverAMillionPapers(benchmark::State& state) {
    const bench::GeneratedSet& set = millionPapers();
    // The bare work: one search's files read and decoded, on this thread.
    double bareSeconds = 0;
    {
        const auto data = bench::openGenerated(set);
        bench::await(searchPapers(data, queryNumber(0), 10));
        const auto start = std::chrono::steady_clock::now();
        for (const QString& path : data->cachedPaths()) {
            QFile file(set.folder() + u'/' + path);
            if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("bench: read");
            benchmark::DoNotOptimize(decodeDataFile(path, file.readAll(), true));
        }
        bareSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const long long before = bench::residentKiB();
    long long afterTen = 0;
    std::vector<double> stalls;
    std::vector<double> took;
    for (auto _ : state) {
        for (int i = 0; i < kSearches; ++i) {
            const auto start = std::chrono::steady_clock::now();
            EventLoopStall stall;
            {
                // Let go at the end, as the panel lets go of its data set: that is part of the search.
                const auto data = bench::openGenerated(set);
                benchmark::DoNotOptimize(bench::await(searchPapers(data, queryNumber(i), 10)));
            }
            QCoreApplication::processEvents();
            stalls.push_back(stall.longestSeconds());
            took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (i == 9) afterTen = bench::residentKiB();
        }
    }
    state.counters["stall_ms_median"] = median(stalls) * 1000;
    state.counters["stall_ms_max"] = *std::max_element(stalls.begin(), stalls.end()) * 1000;
    state.counters["search_ms_median"] = median(took) * 1000;
    state.counters["ratio_to_read_and_decode"] = median(took) / bareSeconds;
    state.counters["rss_MB_after_40"] = double(bench::residentKiB()) * 1024 / 1e6;
    state.counters["rss_growth_MB"] = double(bench::residentKiB() - before) * 1024 / 1e6;
    // Flat memory: the last thirty searches add nothing to what the first ten took.
    state.counters["rss_growth_MB_after_10"] = double(bench::residentKiB() - afterTen) * 1024 / 1e6;
}
BENCHMARK(BM_FortySearchesOverAMillionPapers)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tarnwell
