// Reverting an analysis run of 5,000 nodes on a map of 10,000 (the other 5,000 the user's own):
// planning and carrying out the revert, reported as a ratio to loading that map in the same run,
// with the pages the revert wrote to the file and read from it.

#include "app/analysis/engine/analysis_attributes.h"
#include "app/analysis/engine/revert_command.h"
#include "app/analysis/engine/revert_plan.h"
#include "app/analysis/engine/run_journal.h"
#include "app/analysis/engine/run_store.h"
#include "app/db/map_rows.h"
#include "bench/bench_ids.h"
#include "bench/db/bench_db_support.h"
#include "bench/qt_bench_main.h"
#include "tests/support/run_task.h"

#include <QGuiApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

namespace tarnwell {
namespace {

const QString kMapId = QStringLiteral("bench-revert");
const QString kSheetId = QStringLiteral("sheet");
const QString kRunId = QStringLiteral("bench-run");
constexpr int kLayers = 50;
// Each layer counts itself and its units: 50 * (1 + 99) = 5,000. The size checks in the benchmark
// use the same formula, so these constants can be changed without touching them.
constexpr int kUnitsPerLayer = 99;  // 50 layers and their units: 5,000 analysed nodes
constexpr int kUserNodes = 5000;

MapNode node(const QString& id, std::optional<QString> parent, const QString& text) {
    MapNode made;
    made.id = id;
    made.mapId = kMapId;
    made.sheetId = kSheetId;
    made.parentId = std::move(parent);
    made.text = text;
    // One second after the run's startedAt in prepareMap, and equal to modifiedAt, so the nodes
    // look created during the run and not edited since.
    made.createdAt = Timestamp::fromMillisecondsSinceEpoch(1'700'000'001'000);
    made.modifiedAt = made.createdAt;
    return made;
}

// Makes a node as the run would have left it, marked with its key, its run and a hash of its
// content.
MapNode analysed(const QString& id, const QString& parent, const QString& key) {
    MapNode made = node(id, parent, QStringLiteral("Part ") + id);
    // The list is built before it is assigned, so the hash is taken while the node still has no
    // attributes. The order matters too: addedRecord reads the key at index 0 and the hash at
    // index 2.
    made.attributes = {{QStringLiteral("twl.analysisKey"), key},
                       {QStringLiteral("twl.analysisRunId"), kRunId},
                       {QStringLiteral("twl.analysisHash"), nodeContentHash(made).format()}};
    return made;
}

// Gives the run's own record of a node. For layers and units the title repeats the text that
// analysed gives the map node, so the record and the map agree.
AnalysisRunNode recorded(const QString& key, const std::optional<QString>& parentKey, int level, const QString& mapNodeId) {
    AnalysisRunNode made;
    made.key = key;
    made.parentKey = parentKey;
    made.kind = level == 1 ? QStringLiteral("layer") : QStringLiteral("unit");
    made.title = QStringLiteral("Part ") + mapNodeId;
    made.level = level;
    made.status = AnalysisNodeStatus::expanded;
    made.mapNodeId = mapNodeId;
    return made;
}

AddedNodeRecord addedRecord(const MapNode& added) {
    // Reads attributes by position, so it accepts only nodes made by analysed. The root carries
    // just two attributes and must not be passed here.
    return AddedNodeRecord{added.attributes[2].value, added.id, added.attributes[0].value};
}

// The map, its finished run with every node recorded, and the run's journal of what it added.
void prepareMap() {
    const std::shared_ptr<MapDatabase> database = benchFile().database;
    test::runTask(database->deleteMapAndRows(kMapId));
    // The run id is fixed, so the rows of the previous iteration's run are removed from all three
    // tables before the same run is inserted again.
    test::runTask(database->runStatement(QStringLiteral("DELETE FROM analysis_runs WHERE id = ?"), {kRunId}));
    test::runTask(database->runStatement(QStringLiteral("DELETE FROM analysis_run_nodes WHERE run_id = ?"), {kRunId}));
    test::runTask(database->runStatement(QStringLiteral("DELETE FROM analysis_run_events WHERE run_id = ?"), {kRunId}));

    MapDocument document;
    document.id = kMapId;
    document.title = QStringLiteral("Shop");
    const QString rootId = bench::benchNodeId(0);
    // Index 0 belongs to the root. The layers, units and notes share this one counter, so no two
    // nodes get the same id.
    qint64 nextId = 1;
    document.sheets = {MapSheet{kSheetId, kMapId, QStringLiteral("Architecture"), rootId}};
    MapNode root = node(rootId, std::nullopt, QStringLiteral("shop"));
    root.attributes = {{QStringLiteral("twl.analysisKey"), QStringLiteral("root")},
                       {QStringLiteral("twl.analysisRunId"), kRunId}};
    document.nodes << root;

    QList<RunResultRecord> results;
    QList<AnalysisRunEvent> journal;
    RunResultRecord rootResult{recorded(QStringLiteral("root"), std::nullopt, 0, rootId), {}, 0, false};
    QList<AddedNodeRecord> layersAdded;
    // Each layer is entered in four places that must agree: the map document, the journal list of
    // added nodes, the children of the root's result, and a result of its own that lists its
    // units. Units get no result of their own.
    for (int layer = 0; layer < kLayers; ++layer) {
        const QString layerKey = QStringLiteral("layer.%1").arg(layer);
        const MapNode layerNode = analysed(bench::benchNodeId(nextId++), rootId, layerKey);
        document.nodes << layerNode;
        layersAdded << addedRecord(layerNode);
        rootResult.children << recorded(layerKey, QStringLiteral("root"), 1, layerNode.id);
        RunResultRecord layerResult{recorded(layerKey, QStringLiteral("root"), 1, layerNode.id), {}, 0, false};
        QList<AddedNodeRecord> unitsAdded;
        for (int unit = 0; unit < kUnitsPerLayer; ++unit) {
            const QString unitKey = QStringLiteral("unit.%1.%2").arg(layer).arg(unit);
            const MapNode unitNode = analysed(bench::benchNodeId(nextId++), layerNode.id, unitKey);
            document.nodes << unitNode;
            unitsAdded << addedRecord(unitNode);
            layerResult.children << recorded(unitKey, layerKey, 2, unitNode.id);
        }
        results << layerResult;
        journal << nodesAddedEntry({}, {}, unitsAdded, layerNode.id, layerKey);
    }
    // The root's result and journal entry are complete only after the loop has gathered all
    // layers, yet they must come first, so that a parent is recorded before its children. This
    // gives 51 results and 51 journal entries: one for the root and one for each layer.
    results.prepend(rootResult);
    journal.prepend(nodesAddedEntry({}, {}, layersAdded, rootId, QStringLiteral("root")));
    // The user's own branch: a chain of notes under one heading, left alone by the revert.
    QString parent = rootId;
    // Every tenth note hangs from the root and the next nine each hang from the one before: note 0
    // is under the root, note 1 under note 0, note 10 under the root again. That makes 500 chains
    // of ten. The notes carry no analysis attributes, which sets them apart from the run's nodes.
    for (int i = 0; i < kUserNodes; ++i) {
        const QString id = bench::benchNodeId(nextId++);
        document.nodes << node(id, i % 10 == 0 ? rootId : parent, QStringLiteral("Note %1").arg(i));
        parent = id;
    }
    test::runTask(database->saveMapDocument(std::move(document)));

    const AnalysisRunStore store(database);
    AnalysisRun run;
    run.id = kRunId;
    run.mapId = kMapId;
    run.sheetId = kSheetId;
    run.rootPath = QStringLiteral("/home/me/projects/shop/");
    run.lens = QStringLiteral("architecture");
    run.modelId = QStringLiteral("model");
    run.maxLevel = 3;
    // The run is inserted as running and set to finished by endRun at the end, after its results
    // and events are stored, in the order a real run would go through.
    run.state = AnalysisRunState::running;
    run.startedAt = Timestamp::fromMillisecondsSinceEpoch(1'700'000'000'000);
    test::runTask(store.insertRun(run, rootResult.node));
    for (const RunResultRecord& result : results) test::runTask(store.recordResult(kRunId, result));
    test::runTask(store.appendEvents(kRunId, journal));
    test::runTask(store.endRun(kRunId, AnalysisRunState::finished, true, std::nullopt));
}

void BM_RevertAgainstLoad(benchmark::State& state) {
    const std::shared_ptr<MapDatabase> database = benchFile().database;
    // Reports that no session is live, so both the planning and the revert work from what the
    // database holds.
    const LiveSessionReader noLiveSession = [] { return std::optional<LiveSessionState>(); };
    double revertSeconds = 0;
    double loadSeconds = 0;
    PageTraffic revertPages;
    for (auto _ : state) {
        state.PauseTiming();
        prepareMap();
        // Made anew after the map is rebuilt, so no undo steps from an earlier iteration refer to
        // nodes that were replaced.
        const std::shared_ptr<UndoHistory> history = makeMapUndoHistory(database, kMapId);
        // The load has its own clock because the benchmark's timing is paused here; it is the
        // yardstick for the ratio and not part of the reported time.
        QElapsedTimer load;
        load.start();
        const MapDocument loaded = test::runTask(database->loadMapDocument(kMapId));
        loadSeconds += double(load.nsecsElapsed()) / 1e9;
        // Expects 1 + 50 * 100 + 5,000 = 10,001 nodes: the root, the analysed nodes and the notes.
        if (loaded.nodes.size() != 1 + kLayers * (1 + kUnitsPerLayer) + kUserNodes) {
            state.SkipWithError("map not built");
            return;
        }
        state.ResumeTiming();

        // Drops the traffic of building and loading the map, so that the later call counts only
        // the revert.
        takePageTraffic(*database);
        QElapsedTimer revert;
        revert.start();
        const std::optional<RevertPlan> plan = test::runTask(planRevert(database, noLiveSession, kMapId, kSheetId));
        if (!plan) {
            state.SkipWithError("nothing to revert");
            break;
        }
        const RevertOutcome outcome = test::runTask(revertAnalysis(
            RevertServices{database, history, noLiveSession, [](const QString&) {}, [] {}}, *plan, {}));
        // Waits until the work queued on the history's database queue is done. Otherwise writes
        // still pending would escape both the clock and the page count.
        test::runTask(history->dbWorkQueue()->settled());
        revertSeconds += double(revert.nsecsElapsed()) / 1e9;

        state.PauseTiming();
        // Has to come before the check below, which loads the whole map again and would add its
        // own page reads.
        revertPages += takePageTraffic(*database);
        const MapDocument after = test::runTask(database->loadMapDocument(kMapId));
        // A revert that removes too little or too much must not yield a figure: exactly the root
        // and the 5,000 notes may remain.
        if (!std::holds_alternative<RevertDone>(outcome) || after.nodes.size() != 1 + kUserNodes) {
            state.SkipWithError("the revert did not take the run's nodes");
            return;
        }
        state.ResumeTiming();
    }
    // Guards the ratio against division by zero when no load was timed.
    if (loadSeconds <= 0) return;
    state.counters["revert_ms"] = revertSeconds * 1000 / double(state.iterations());
    state.counters["load_ms"] = loadSeconds * 1000 / double(state.iterations());
    // A ratio of sums, not a mean of ratios: reverts of 180 ms in total against loads of 120 ms
    // give 1.5. It allows comparison between machines of different speed.
    state.counters["revert_to_load"] = revertSeconds / loadSeconds;
    state.counters["revert_pages_written"] = double(revertPages.written) / double(state.iterations());
    state.counters["revert_pages_read"] = double(revertPages.read) / double(state.iterations());
}
// The count is fixed at three because each iteration rebuilds the whole map and its run outside
// the measured time.
BENCHMARK(BM_RevertAgainstLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QGuiApplication>(argc, argv); }
