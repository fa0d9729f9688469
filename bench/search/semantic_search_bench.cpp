/*
 * Times building a stored sheet's semantic index from nothing and answering one query once its
 * vectors exist, each beside a bare floor for the same work: raw sqlite3 updates for the index,
 * plain dot products for the query. The sheet is filled once per process and shared, so stored
 * vectors carry over between benchmarks. The index benchmark therefore clears them before each
 * measurement, while the query benchmark runs one untimed search first. Searches are driven
 * through bench::await, which turns the event loop until they end.
 */
#include "app/search/hashed_embedding.h"
#include "app/search/semantic_ranking.h"
#include "bench/qt_bench_main.h"
#include "bench/share/event_loop_stall.h"
#include "search_bench_support.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <vector>

namespace tarnwell {
namespace {

// The ids must match the rows sheetOfTenThousand inserts. With no task passed, the default
// argument gives each search a progress notifier of its own.
std::shared_ptr<SemanticSearchNotifier> sheetSearch(BenchFile& file) {
    return bench::sheetSearch(file, QStringLiteral("m1"), QStringLiteral("s1"));
}

BenchFile& sheetOfTenThousand() {
    BenchFile& file = benchFile();
    // A static initializer runs once, so a second benchmark gets the filled sheet instead of
    // inserting the same ids again.
    static const bool filled = [&] {
        finished(file.database->runStatement(QStringLiteral(
            "INSERT INTO maps (id, title, source_format, created_at, modified_at) VALUES ('m1', 'Map', 'native', 0, 0)")));
        finished(file.database->runStatement(
            QStringLiteral("INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('s1', 'm1', 'Sheet', 'n0')")));
        // The recursion stops at the bound kRows - 1, so 10,000 rows get the ids n0 to n9999, and
        // n0 is the root the sheet names. Node 100 reads "Topic 3 of branch 1" (100 % 97 and 100 /
        // 97); branch 40 is nodes 3880 to 3976.
        finished(file.database->runStatement(QStringLiteral(
            "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < ?) "
            "INSERT INTO nodes (id, map_id, sheet_id, node_text, note_html, created_at, modified_at) "
            "SELECT 'n' || i, 'm1', 's1', 'Topic ' || (i % 97) || ' of branch ' || (i / 97), "
            "'<p>Notes about item ' || i || ' and its neighbours</p>', 0, 0 FROM c"),
            SqlArguments{qint64(kRows - 1)}));
        return true;
    }();
    (void)filled;
    return file;
}

// Seconds for the bare writes of an index: a vector of the engine's size stored into each node
// with sqlite3_* calls on a second connection, set up as the program's, `perTransaction` to a
// transaction: 64 as the program once stored them, or as many as it stores in one group now.
double bareIndexWritesSeconds(const BenchFile& file, int perTransaction) {
    const std::unique_ptr<SqliteConnection> bare = openBareConnection(file);
    sqlite3* db = bare->handle();
    // Four bytes for each dimension, the size of a float vector. Only the size matters, as the
    // caller clears these vectors before the real index is built.
    const QByteArray blob(HashedTextVectorizer::kDimension * 4, '\x3f');
    sqlite3_stmt* update = nullptr;
    // Prepared once, before the clock starts, and reused for each row, so parsing the SQL is no
    // part of the floor.
    check(sqlite3_prepare_v2(db, "UPDATE nodes SET embedding = ?, modified_at = ? WHERE id = ?", -1, &update, nullptr),
          SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    for (int first = 0; first < kRows; first += perTransaction) {
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        // The minimum cuts the last group short: at 64 to a transaction, 10,000 rows make 156 full
        // groups and one of 16.
        for (int row = first; row < std::min(kRows, first + perTransaction); ++row) {
            const QByteArray id = "n" + QByteArray::number(row);
            // SQLITE_STATIC makes SQLite keep the pointer without a copy, so the blob and the id
            // must outlive the step. The id dies at the end of each pass, and the next pass binds
            // a new one before stepping again.
            sqlite3_bind_blob(update, 1, blob.constData(), int(blob.size()), SQLITE_STATIC);
            sqlite3_bind_int64(update, 2, 1);
            sqlite3_bind_text(update, 3, id.constData(), int(id.size()), SQLITE_STATIC);
            check(sqlite3_step(update), SQLITE_DONE);
            // A statement that has been stepped must be reset before it takes new bindings.
            check(sqlite3_reset(update), SQLITE_OK);
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // Read after the last COMMIT, so the cost of every commit is included.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sqlite3_finalize(update);
    return seconds;
}

void BM_IndexTenThousandNodesWithTheHashedEngine(benchmark::State& state) {
    BenchFile& file = sheetOfTenThousand();
    double indexSeconds = 0;
    double bareSeconds = 0;
    double bareInGroupsSeconds = 0;
    double longestStall = 0;
    PageTraffic pages;
    for (auto _ : state) {
        state.PauseTiming();
        // Cleared before each of the three writers, so both floors and the real index start from
        // nodes without vectors.
        finished(file.database->runStatement(QStringLiteral("UPDATE nodes SET embedding = NULL")));
        bareSeconds += bareIndexWritesSeconds(file, 64);
        finished(file.database->runStatement(QStringLiteral("UPDATE nodes SET embedding = NULL")));
        bareInGroupsSeconds += bareIndexWritesSeconds(file, kVectorsPerCommit);
        finished(file.database->runStatement(QStringLiteral("UPDATE nodes SET embedding = NULL")));
        const auto search = sheetSearch(file);
        // The result is dropped to keep the pages of the clearing and the bare writes out of the
        // count taken after the run.
        takePageTraffic(*file.database);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        EventLoopStall stall;
        bench::await(search->runSemanticSearch(QStringLiteral("neighbours of topic 12")));
        indexSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        longestStall = std::max(longestStall, stall.longestSeconds());
        pages += takePageTraffic(*file.database);
        if (search->state().done != 0 || search->state().hits.isEmpty()) state.SkipWithError("the index was not built");
    }
    state.counters["bare_writes_ms"] = bareSeconds / double(state.iterations()) * 1e3;
    // Both sums cover the same iterations, so the count cancels out: 3 s of indexing against 1.5 s
    // of bare writes gives 2.
    state.counters["ratio_to_bare_writes"] = indexSeconds / bareSeconds;
    state.counters["bare_group_writes_ms"] = bareInGroupsSeconds / double(state.iterations()) * 1e3;
    state.counters["ratio_to_bare_group_writes"] = indexSeconds / bareInGroupsSeconds;
    // The longest time the event loop went without a turn during the run.
    state.counters["stall_ms"] = longestStall * 1e3;
    // Pages the run read (each decrypted) and wrote (each encrypted); the bare writes read each
    // page of the sheet once.
    state.counters["pages_read"] = double(pages.read) / double(state.iterations());
    state.counters["pages_written"] = double(pages.written) / double(state.iterations());
}
// A fixed count keeps the library from choosing one by the timed part alone, which would also
// repeat the untimed clearing and bare writes.
BENCHMARK(BM_IndexTenThousandNodesWithTheHashedEngine)->Unit(benchmark::kMillisecond)->Iterations(2);

// Seconds for the bare arithmetic of one query: a 384-value dot product with each of 10,000
// vectors held in one contiguous array (the median of a few runs).
double bareDotProductsSeconds() {
    // Measured on the first call and kept, so both benchmarks that use it share one reference.
    static const double seconds = [] {
        constexpr size_t kDimension = 384;
        std::vector<float> vectors(size_t(kRows) * kDimension);
        // Values run from -0.5 to just under 0.5 and repeat every 113 entries. As 384 is no
        // multiple of 113, neighbouring rows differ: row 1 starts at 384 % 113 = 45, about -0.10.
        for (size_t i = 0; i < vectors.size(); ++i) vectors[i] = float(i % 113) / 113.0f - 0.5f;
        const std::vector<float> query(vectors.begin(), vectors.begin() + kDimension);
        std::vector<double> runs;
        for (int run = 0; run < 11; ++run) {
            const auto start = std::chrono::steady_clock::now();
            for (size_t row = 0; row < size_t(kRows); ++row)
                benchmark::DoNotOptimize(dotProduct(query.data(), vectors.data() + row * kDimension, kDimension));
            runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        // Puts the sixth smallest of the 11 runs at index 5, so one slow run does not shift the
        // result.
        std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
        return runs[runs.size() / 2];
    }();
    return seconds;
}

void BM_BareDotProductsOfOneQuery(benchmark::State& state) {
    // Reports the kept median as the iteration's time; more iterations would only repeat the same
    // number.
    for (auto _ : state) state.SetIterationTime(bareDotProductsSeconds());
}
BENCHMARK(BM_BareDotProductsOfOneQuery)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OneQueryOverTenThousandStoredVectors(benchmark::State& state) {
    const double reference = bareDotProductsSeconds();
    BenchFile& file = sheetOfTenThousand();
    const auto search = sheetSearch(file);
    bench::await(search->runSemanticSearch(QStringLiteral("warm up")));  // indexes whatever lacks a vector
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bench::await(search->runSemanticSearch(QStringLiteral("notes about branch 40")));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(search->state().hits);
    }
    // Mean time of a query over the floor: 20 queries in 0.1 s are 5 ms each, which against a
    // floor of 1 ms gives 5.
    state.counters["ratio_to_bare_dot_products"] = total / double(state.iterations()) / reference;
}
BENCHMARK(BM_OneQueryOverTenThousandStoredVectors)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

// No widgets are shown here, so a QCoreApplication is enough to run the event loop.
int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QCoreApplication>(argc, argv); }
