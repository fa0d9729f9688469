// Planning and applying a received 50,000-node map against saving the same map with
// saveMapDocument in the same iteration ("x_save": how many saves the merge costs). Every save
// stamps the rows under a new random participant, whose order against the sender's would decide by
// chance how many rows the merge overwrites, so both copies' participants are named:
// - a tenth changed: this copy holds the map as the sender had it before editing every tenth node,
//   so only those rows come in;
// - every row concurrent: the copies stem from different participants, so every row is concurrent
//   and the received side wins each one.
// Also the pages each wrote to the file and read from it, every one encrypted or decrypted and
// checked, which is most of the cost of both.

#include "bench/db/bench_db_support.h"

#include "app/share/merge_apply.h"
#include "app/share/merge_plan.h"
#include "app/share/share_snapshot.h"
#include "tests/support/run_task.h"

#include <chrono>

namespace tarnwell {
namespace {

constexpr int kNodes = 50000;
const QString kMapId = QStringLiteral("merge-bench-map");

MapDocument benchDocument() { return benchTreeMap(kMapId, kNodes); }

// Renames the participant that stamped the saved map's rows.
void nameParticipant(MapDatabase& database, const QString& participant) {
    finished(database.runStatement(QStringLiteral("UPDATE maps SET participant_id = ?, rev_author = ? WHERE id = ?"),
                                   {participant, participant, kMapId}));
    for (const char* table : {"sheets", "nodes", "edges"})
        finished(database.runStatement(
            QStringLiteral("UPDATE %1 SET rev_author = ? WHERE map_id = ?").arg(QLatin1String(table)),
            {participant, kMapId}));
    finished(database.runStatement(QStringLiteral("UPDATE map_version_vectors SET participant_id = ? WHERE map_id = ?"),
                                   {participant, kMapId}));
}

// The map as another copy sends it after editing every tenth node.
TransferPayload changedPayload(MapDatabase& database) {
    TransferPayload payload = test::runTask(buildShareSnapshot(database.shared_from_this(), {}, kMapId));
    const QString peer = QStringLiteral("bench-peer");
    qint64 counter = 0;
    for (TransferTable& table : payload.tables) {
        if (table.name != QLatin1String("nodes")) continue;
        for (qsizetype i = 0; i < table.rows.size(); i += 10) {
            CompactRow& row = table.rows[i];
            row.insert(QStringLiteral("node_text"), QStringLiteral("Edited elsewhere %1").arg(i));
            row.insert(QStringLiteral("rev_author"), peer);
            row.insert(QStringLiteral("rev_counter"), ++counter);
        }
    }
    payload.context = payload.context.merge(VersionVector({{peer, counter}}));
    payload.senderParticipantId = peer;
    return payload;
}

// `localParticipant` names the receiving copy's participant after each save.
void planAndApply(benchmark::State& state, const QString& localParticipant) {
    BenchFile& file = benchFile();
    MapDatabase& database = *file.database;
    const MapDocument document = benchDocument();
    finished(database.saveMapDocument(document));
    nameParticipant(database, QStringLiteral("bench-origin"));
    const TransferPayload payload = changedPayload(database);
    double mergeSeconds = 0;
    double saveSeconds = 0;
    PageTraffic savePages;
    PageTraffic mergePages;
    qsizetype updates = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test::runTask(database.deleteMapAndRows(kMapId));
        takePageTraffic(database);
        const auto saveStart = std::chrono::steady_clock::now();
        finished(database.saveMapDocument(document));
        saveSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - saveStart).count();
        savePages += takePageTraffic(database);
        nameParticipant(database, localParticipant);
        takePageTraffic(database);
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        const MergePlan plan = test::runTask(planMergeFromDatabase(file.database, payload));
        const AppliedTransfer applied = test::runTask(applyMergePlan(file.database, plan));
        mergeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        mergePages += takePageTraffic(database);
        state.ResumeTiming();
        updates = applied.plan.updates.size();
    }
    const auto perIteration = [&state](qint64 pages) { return double(pages) / double(state.iterations()); };
    state.counters["updates"] = double(updates);
    state.counters["x_save"] = saveSeconds > 0 ? mergeSeconds / saveSeconds : 0;
    state.counters["merge_pages_written"] = perIteration(mergePages.written);
    state.counters["merge_pages_read"] = perIteration(mergePages.read);
    state.counters["save_pages_written"] = perIteration(savePages.written);
    state.counters["save_pages_read"] = perIteration(savePages.read);
    test::runTask(database.deleteMapAndRows(kMapId));
}

void BM_PlanAndApplyTenPercentChanged(benchmark::State& state) { planAndApply(state, QStringLiteral("bench-origin")); }
void BM_PlanAndApplyEveryRowConcurrent(benchmark::State& state) { planAndApply(state, QStringLiteral("bench-copy")); }

BENCHMARK(BM_PlanAndApplyTenPercentChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlanAndApplyEveryRowConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tarnwell
