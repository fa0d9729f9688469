// Forty Find papers searches over a generated set of 1,000,000 papers, down the whole path the panel
// runs: the data set opened afresh with its descriptor from the host, the search, the records and
// topics of its hits. Fresh: the files come from a download host on 127.0.0.1 into an empty cache;
// warm: every file is cached. For each, the longest the event loop waited during a search and the
// resident memory after the forty. The bare work beside it: reading and decoding the files one
// search reads.

#include "app/papers/find_papers.h"
#include "bench/median.h"
#include "bench/papers/generated_paper_set.h"
#include "bench/papers/resident_memory.h"
#include "bench/share/event_loop_stall.h"
#include "tests/support/local_http_server.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <vector>

namespace tarnwell {
namespace {

constexpr int kMillionPapers = 1'000'000;
constexpr int kSearches = 40;

// Common and rare terms mixed, a different query each time.
QString queryNumber(int i) {
    return bench::termName(i % 7) + u' ' + bench::termName(40 + 13 * i) + u' ' + bench::termName(600 + 71 * i);
}

// Two buckets per category and segment, so each posting file holds about 100,000 postings, gzip-
// compressed as the download host serves the large ones; records for the shards the forty queries hit.
const bench::GeneratedSet& millionPapers() {
    static const std::unique_ptr<bench::GeneratedSet> set = [] {
        auto made = bench::generateSet(kMillionPapers, 2, true);
        QStringList ids;
        {
            const auto data = bench::openGenerated(*made);
            for (int i = 0; i < kSearches; ++i)
                for (const PaperSearchHit& hit : bench::await(searchPapers(data, queryNumber(i), kFindPapersLimit)))
                    ids << hit.id;
        }
        bench::addPaperRecords(*made, ids);
        return made;
    }();
    return *set;
}

// The set's folder served as a download host serves it, the descriptor beside it.
class GeneratedHost {
public:
    explicit GeneratedHost(const bench::GeneratedSet& set) {
        server_.server().Get(R"(/topic-map/(.*))", [&set](const httplib::Request& request, httplib::Response& response) {
            const std::string path = request.matches[1];
            if (path == "dataset.json") return response.set_content(set.descriptor, "application/json");
            QFile file(set.folder() + u'/' + QString::fromStdString(path));
            if (path.find("..") != std::string::npos || !file.open(QIODevice::ReadOnly)) {
                response.status = 404;
                return;
            }
            response.set_content(file.readAll().toStdString(), "application/octet-stream");
        });
        server_.start();
    }
    QString baseUrl() const { return server_.baseUrl(); }

private:
    test::LocalHttpServer server_;
};

QCoro::Task<std::shared_ptr<CorpusStore>> storeOf(std::shared_ptr<CorpusStore> store) { co_return store; }

QCoro::Task<bool> indexWritten(std::shared_ptr<CorpusStore> store) {
    co_await store->indexWritten();
    co_return true;
}

// The bare work: one search's files read and decoded, on this thread.
double readAndDecodeSeconds(const bench::GeneratedSet& set) {
    const auto data = bench::openGenerated(set);
    bench::await(searchPapers(data, queryNumber(0), kFindPapersLimit));
    const auto start = std::chrono::steady_clock::now();
    for (const QString& path : data->cachedPaths()) {
        QFile file(set.folder() + u'/' + path);
        if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("bench: read");
        benchmark::DoNotOptimize(decodeDataFile(path, file.readAll(), true));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// state.range(0): 0 fresh, 1 warm.
void BM_FortyFindPapersSearchesOverAMillionPapers(benchmark::State& state) {
    const bool warm = state.range(0) == 1;
    const bench::GeneratedSet& set = millionPapers();
    const double bareSeconds = readAndDecodeSeconds(set);
    const GeneratedHost host(set);
    std::vector<double> stalls;
    std::vector<double> took;
    long long before = 0;
    for (auto _ : state) {
        QTemporaryDir cache;
        CorpusStoreOptions options;
        options.folder = cache.path() + QStringLiteral("/corpus");
        HttpClientOptions http;
        http.connectTimeout = std::chrono::seconds(8);
        http.receiveTimeout = std::chrono::seconds(20);
        options.http = std::make_shared<HttpClient>(http);
        options.downloadBase = articleDataDownloadBase(host.baseUrl());
        options.capBytes = qint64(1) << 40;
        const std::shared_ptr<CorpusStore> store = CorpusStore::open(options);
        FindPapersContext context;
        context.store = [store] { return storeOf(store); };
        const auto search = [&](int i) { return bench::await(findPapers(context, queryNumber(i), std::nullopt)); };
        if (warm)
            for (int i = 0; i < kSearches; ++i) benchmark::DoNotOptimize(search(i));
        bench::await(indexWritten(store));
        before = bench::residentKiB();
        for (int i = 0; i < kSearches; ++i) {
            const auto start = std::chrono::steady_clock::now();
            EventLoopStall stall;
            const QList<PaperHit> hits = search(i);
            if (hits.isEmpty()) state.SkipWithError("a search found nothing");
            QCoreApplication::processEvents();
            stalls.push_back(stall.longestSeconds());
            took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        bench::await(indexWritten(store));
    }
    state.counters["stall_ms_median"] = bench::median(stalls) * 1000;
    state.counters["stall_ms_max"] = *std::max_element(stalls.begin(), stalls.end()) * 1000;
    state.counters["search_ms_median"] = bench::median(took) * 1000;
    state.counters["ratio_to_read_and_decode"] = bench::median(took) / bareSeconds;
    state.counters["rss_MB_after_40"] = double(bench::residentKiB()) * 1024 / 1e6;
    state.counters["rss_growth_MB_in_40"] = double(bench::residentKiB() - before) * 1024 / 1e6;
}
BENCHMARK(BM_FortyFindPapersSearchesOverAMillionPapers)
    ->ArgName("warm")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace tarnwell
