// Planning and applying a received 50,000-node map in which a tenth of the nodes changed, against
// saving the same map with saveMapDocument in the same iteration ("x_save": how many saves the
// merge costs).

#include "bench/db/bench_db_support.h"

#include "app/share/merge_apply.h"
#include "app/share/merge_plan.h"
#include "app/share/share_snapshot.h"

#include <chrono>

namespace tarnwell {
namespace {

constexpr int kNodes = 50000;
const QString kMapId = QStringLiteral("merge-bench-map");

MapDocument benchDocument() { return benchTreeMap(kMapId, kNodes); }

// The map as another copy sends it after editing every tenth node.
TransferPayload changedPayload(MapDatabase& database) {
    TransferPayload payload = finished(buildShareSnapshot(database.shared_from_this(), {}, kMapId));
    const QString peer = QStringLiteral("bench-peer");
    qint64 counter = 0;
    for (TransferTable& table : payload.tables) {
        if (table.name != QLatin1String("nodes")) continue;
        for (qsizetype i = 0; i < table.rows.size(); i += 10) {
            SqlRow& row = table.rows[i];
            row.insert(QStringLiteral("node_text"), QStringLiteral("Edited elsewhere %1").arg(i));
            row.insert(QStringLiteral("rev_author"), peer);
            row.insert(QStringLiteral("rev_counter"), ++counter);
        }
    }
    payload.context = payload.context.merge(VersionVector({{peer, counter}}));
    payload.senderParticipantId = peer;
    return payload;
}

void BM_PlanAndApplyTenPercentChanged(benchmark::State& state) {
    BenchFile& file = benchFile();
    MapDatabase& database = *file.database;
    const MapDocument document = benchDocument();
    finished(database.saveMapDocument(document));
    const TransferPayload payload = changedPayload(database);
    double mergeSeconds = 0;
    double saveSeconds = 0;
    qsizetype updates = 0;
    for (auto _ : state) {
        state.PauseTiming();
        finished(database.deleteMapAndRows(kMapId));
        const auto saveStart = std::chrono::steady_clock::now();
        finished(database.saveMapDocument(document));
        saveSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - saveStart).count();
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        const MergePlan plan = finished(planMergeFromDatabase(file.database, payload));
        const AppliedTransfer applied = finished(applyMergePlan(file.database, plan));
        mergeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        updates = applied.plan.updates.size();
    }
    state.counters["updates"] = double(updates);
    state.counters["x_save"] = saveSeconds > 0 ? mergeSeconds / saveSeconds : 0;
    finished(database.deleteMapAndRows(kMapId));
}

BENCHMARK(BM_PlanAndApplyTenPercentChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tarnwell
