// Opening a received share file of a 50,000-node map this copy does not hold yet, end to end:
// header, key derivation, decryption, reading, validation, planning and applying, with its undo
// entry. Reports the time beside saving the same map with saveMapDocument ("x_save"), how long
// the event loop went without a turn meanwhile ("stall_ms"), and the pages each wrote and read.

#include "bench/db/bench_db_support.h"
#include "bench/share/event_loop_stall.h"

#include "app/share/share_container.h"
#include "app/share/share_import_flow.h"
#include "app/share/share_snapshot.h"
#include "tests/support/run_task.h"

#include <chrono>

namespace tarnwell {
namespace {

constexpr int kNodes = 50000;
const QString kMapId = QStringLiteral("open-bench-map");
// Both seals the file and answers the import's prompt, so the two uses must stay the same.
const QString kPassword = QStringLiteral("open-bench-password");

// Answers the import's questions at once, so the measured time holds no waiting for a user.
ShareImportContext importContext(std::shared_ptr<MapDatabase> database) {
    ShareImportContext context;
    context.database = std::move(database);
    context.isShown = [] { return true; };
    context.askSecret = [](ShareHeader, QString) -> QCoro::Task<std::optional<ShareSecret>> {
        co_return ShareSecret{kPassword, std::nullopt};
    };
    context.showMergeReview = [](QStringList, MergePlan, QString) -> QCoro::Task<MergeReviewChoice> {
        co_return MergeReviewChoice::apply;
    };
    // Each call hands out a new, empty history, so undo entries do not pile up in one across
    // iterations.
    context.undoHistoryOf = [](QString) { return std::make_shared<UndoHistory>([] {}); };
    return context;
}

void BM_OpenFiftyThousandNodeShareFile(benchmark::State& state) {
    BenchFile& file = benchFile();
    MapDatabase& database = *file.database;
    const MapDocument document = benchTreeMap(kMapId, kNodes);
    finished(database.saveMapDocument(document));
    // Sealed once, before the loop, so neither the snapshot nor the sealing is timed and each
    // iteration opens the same bytes.
    const QByteArray shareFile = test::runTask(
        sealShareFile(test::runTask(buildShareSnapshot(file.database, {}, kMapId)), std::nullopt, kPassword));
    test::runTask(database.deleteMapAndRows(kMapId));

    double openSeconds = 0;
    double saveSeconds = 0;
    double longestStall = 0;
    PageTraffic savePages;
    PageTraffic openPages;
    for (auto _ : state) {
        state.PauseTiming();
        takePageTraffic(database);
        const auto saveStart = std::chrono::steady_clock::now();
        finished(database.saveMapDocument(document));
        saveSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - saveStart).count();
        savePages += takePageTraffic(database);
        // The map must be gone again before the import, or the file would meet a copy already held
        // instead of a new map.
        test::runTask(database.deleteMapAndRows(kMapId));
        // Drops the deletion's pages, which belong to neither the save nor the opening.
        takePageTraffic(database);
        state.ResumeTiming();

        EventLoopStall stall;
        const auto start = std::chrono::steady_clock::now();
        const std::optional<ShareImportOutcome> outcome =
            test::runTask(applyShareFile(importContext(file.database), shareFile));
        openSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Read before the cleanup below: the timer lives to the end of the iteration, and the
        // deletion's stall is not the import's.
        longestStall = std::max(longestStall, stall.longestSeconds());

        state.PauseTiming();
        openPages += takePageTraffic(database);
        // An empty outcome is tested first, since applied can only be read from one that exists.
        if (!outcome || !outcome->applied) {
            state.SkipWithError("the import did not apply");
            break;
        }
        // Deletes by the id the import reports, which need not be kMapId, so the next iteration
        // starts without the map.
        test::runTask(database.deleteMapAndRows(outcome->applied->localMapId));
        state.ResumeTiming();
    }
    // Totals over the same iterations: 6 s of opening against 2 s of saving gives 3.
    state.counters["x_save"] = saveSeconds > 0 ? openSeconds / saveSeconds : 0;
    state.counters["stall_ms"] = longestStall * 1e3;
    const auto perIteration = [&state](qint64 pages) { return double(pages) / double(state.iterations()); };
    state.counters["open_pages_written"] = perIteration(openPages.written);
    state.counters["open_pages_read"] = perIteration(openPages.read);
    state.counters["save_pages_written"] = perIteration(savePages.written);
    state.counters["save_pages_read"] = perIteration(savePages.read);
}

// Wall time is used because the CPU time of the benchmark's own thread would leave out waiting and
// work on other threads.
BENCHMARK(BM_OpenFiftyThousandNodeShareFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tarnwell
