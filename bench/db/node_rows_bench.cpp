// Inserting and reading back 10,000 node rows in one transaction on an encrypted file: through
// the typed layer, and through a bare sqlite3_* loop with the same columns. Prints the ratio.

#include "bench/bench_ids.h"
#include "bench/db/bench_db_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <stdexcept>

namespace tarnwell {
namespace {

// Two benchmarks time the same round trip on the shared file from benchFile(): a transaction of
// inserts, then a read of the whole table. Each pass empties the table and builds its input with
// the timer paused, so just the database work is measured. RatioReporter picks up both times as
// the results are printed and divides them once the runs are over. The values set here and those
// bound in BM_BareSqlite are written out separately, so a change to one needs the same change in
// the other, or the ratio compares different work.
NodesCompanion nodeRow(int i) {
    NodesCompanion node;
    node.id = bench::benchNodeId(i);
    node.mapId = QStringLiteral("map");
    node.sheetId = QStringLiteral("sheet");
    // Rows form a tree with four children a node: rows 4 to 7 name row 1. Row 0 names itself, and
    // a later row's parent is always inserted before it.
    node.parentId = bench::benchNodeId(i / 4);
    node.nodeText = QStringLiteral("Node number %1").arg(i);
    node.positionX = i * 1.5;
    node.positionY = i * -0.5;
    node.collapsed = i % 7 == 0;
    node.createdAt = Timestamp::fromSecondsSinceEpoch(1700000000 + i);
    node.modifiedAt = Timestamp::fromSecondsSinceEpoch(1700000000 + i);
    node.styleJson = QStringLiteral("{\"shape\":\"fork\"}");
    return node;
}

void BM_TypedLayer(benchmark::State& state) {
    BenchFile& file = benchFile();
    MapDatabase& database = *file.database;
    for (auto _ : state) {
        state.PauseTiming();
        file.clearNodes();
        QList<NodesCompanion> rows;
        for (int i = 0; i < kRows; ++i) rows.append(nodeRow(i));
        state.ResumeTiming();

        // The coroutine captures by reference, so rows and database have to outlive it; rows lives
        // until the end of the iteration.
        finished(database.inTransaction([&]() -> QCoro::Task<> {
            for (const auto& row : rows) {
                auto insert = database.nodes().insert(row);
                co_await insert;
            }
        }));
        // Read after the transaction callback but inside the timing, as the bare loop steps its
        // select after COMMIT.
        const QList<DbNode> read = finished(database.nodes().select());
        if (read.size() != kRows) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(read);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_BareSqlite(benchmark::State& state) {
    BenchFile& file = benchFile();
    // Declared before the statements are prepared and destroyed after they are finalized, since
    // SQLite cannot fully close a connection that still has open statements.
    const std::unique_ptr<SqliteConnection> connection = openBareConnection(file);
    sqlite3* db = connection->handle();
    sqlite3_stmt* insert = nullptr;
    // Prepared once, outside the loop, so compiling the SQL is not timed. The column order here
    // fixes the parameter numbers 1 to 11 in the binds below.
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, position_x, position_y, "
                             "collapsed, created_at, modified_at, style_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             -1, &insert, nullptr),
          SQLITE_OK);
    sqlite3_stmt* select = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT * FROM nodes", -1, &select, nullptr), SQLITE_OK);
    for (auto _ : state) {
        state.PauseTiming();
        file.clearNodes();
        std::vector<std::string> ids, parents, texts;
        for (int i = 0; i < kRows; ++i) {
            ids.push_back(bench::benchNodeIdUtf8(i));
            parents.push_back(bench::benchNodeIdUtf8(i / 4));
            texts.push_back("Node number " + std::to_string(i));
        }
        state.ResumeTiming();

        // Without an explicit transaction each insert would commit on its own, and the commits
        // would swamp the cost of the rows.
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        for (int i = 0; i < kRows; ++i) {
            // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so the
            // vectors are filled before the first bind and left alone until the inserts are done.
            sqlite3_bind_text(insert, 1, ids[i].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, "map", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, "sheet", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 4, parents[i].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 5, texts[i].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_double(insert, 6, i * 1.5);
            sqlite3_bind_double(insert, 7, i * -0.5);
            sqlite3_bind_int(insert, 8, i % 7 == 0);
            sqlite3_bind_int64(insert, 9, 1700000000 + i);
            sqlite3_bind_int64(insert, 10, 1700000000 + i);
            sqlite3_bind_text(insert, 11, "{\"shape\":\"fork\"}", -1, SQLITE_STATIC);
            check(sqlite3_step(insert), SQLITE_DONE);
            // A stepped statement refuses new binds until it is reset.
            sqlite3_reset(insert);
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

        qint64 rows = 0, bytes = 0;
        // An error ends this loop just as the last row does; the row count below tells a short
        // read from a full one.
        while (sqlite3_step(select) == SQLITE_ROW) {
            ++rows;
            for (int column = 0; column < sqlite3_column_count(select); ++column) {
                // Every column is fetched so that the read costs something comparable to building
                // typed rows. The sum itself means nothing: a position of 4.5 adds 4, a text its
                // length in bytes.
                if (sqlite3_column_type(select, column) == SQLITE_TEXT) bytes += sqlite3_column_bytes(select, column);
                else bytes += sqlite3_column_int64(select, column);
            }
        }
        sqlite3_reset(select);
        if (rows != kRows) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
}

// Long enough that the first, colder pass over the file does not dominate.
BENCHMARK(BM_TypedLayer)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_BareSqlite)->Unit(benchmark::kMillisecond)->MinTime(3);

// Prints the typed layer's time as a multiple of the bare loop's after the table (the whole-map
// benchmarks report their own ratios as counters).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Entries are overwritten as reports arrive, so the last matching run stays. The key is the
    // bare function name, without the minimum-time suffix that the table shows.
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median, which is reported after the single runs, wins.
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
                realTimes_[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto bare = realTimes_.find("BM_BareSqlite");
        const auto typed = realTimes_.find("BM_TypedLayer");
        // Either benchmark may be missing, for instance when a filter left it out, and then no
        // ratio is printed. Otherwise 90 ms against 60 ms prints 1.50; the units cancel because
        // both are registered in milliseconds.
        if (bare == realTimes_.end() || typed == realTimes_.end() || bare->second <= 0) return;
        std::printf("%s / bare sqlite3 loop: %.2f\n", typed->first.c_str(), typed->second / bare->second);
    }

private:
    std::map<std::string, double> realTimes_;
};

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    tarnwell::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
