// A 500-edit model reply applied to a stored 10,000-node map: reading the reply (parse), compiling
// it into commands with the batch's layout plan (compile), running the one undo entry with its
// writes and contribution rows (apply), and the editor's layout of the changed sheet after reloading
// it (layout). Each step's mean is a counter (parse_ms, compile_ms, apply_ms, layout_ms); the
// benchmark's own time is their sum. Arg 0 uses a map without stored positions, arg 1 one stored
// with the positions the layout gave it.
// Then the undo and redo of an applied 325-edit reply's entry (undo_ms, redo_ms; time is their sum).

#include "app/editor/layout_engine.h"
#include "app/edits/edit_batch.h"
#include "app/edits/map_edit_reading.h"
#include "bench/db/bench_db_support.h"
#include "bench/editor/sheet_builders.h"
#include "bench/qt_bench_main.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <chrono>

namespace tarnwell {
namespace {

const QString kMapId = QStringLiteral("bench-map");
const QString kSheetId = QStringLiteral("sheet");

MapDocument storedMap(bool positioned) {
    MapDocument document;
    document.id = kMapId;
    document.title = QStringLiteral("Bench");
    document.sheets = {MapSheet{kSheetId, kMapId, QStringLiteral("Bench"), QStringLiteral("n0"), 0}};
    document.nodes = bench::balancedSheet(kRows);
    for (MapNode& node : document.nodes) node.mapId = kMapId;
    if (!positioned) return document;
    NodeSizeMeasurer measurer;
    return autoPositionMapDocument(document, measurer);
}

// `added` new nodes with a detail each, then `changed` renames, tag lists and deletes of leaves each,
// in a fenced block with prose around it, as models write it.
QString modelReply(int added, int changed) {
    OrderedJson edits = OrderedJson::array();
    for (int i = 0; i < added; ++i) {
        const std::string temp = "t" + std::to_string(i);
        edits.push_back({{"action", "addChild"}, {"parentId", "n" + std::to_string(i * 37 % 2000)},
                         {"text", "New idea " + std::to_string(i)}, {"tempId", temp}});
        edits.push_back({{"action", "appendDetail"}, {"nodeId", temp}, {"text", "Why it matters, part " + std::to_string(i)}});
    }
    for (int i = 0; i < changed; ++i) {
        edits.push_back({{"action", "renameNode"}, {"nodeId", "[n" + std::to_string(10 + i * 41) + "]"},
                         {"text", "Renamed topic " + std::to_string(i)}});
        edits.push_back({{"action", "setTags"}, {"nodeId", "n" + std::to_string(20 + i * 43)}, {"tags", "ai, review"}});
        edits.push_back({{"action", "deleteNode"}, {"nodeId", "n" + std::to_string(9000 + i * 19)}});
    }
    const OrderedJson reply{{"mapEdits", edits}};
    return QStringLiteral("Here are the changes:\n```json\n") + fromUtf8(indentedJson(reply)) +
           QStringLiteral("\n```\nTell me if you want more.");
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_ApplyModelReply(benchmark::State& bench) {
    const std::shared_ptr<MapDatabase> database = benchFile().database;
    const MapDocument stored = storedMap(bench.range(0) != 0);
    const QString reply = modelReply(175, 50);
    double parseMs = 0;
    double compileMs = 0;
    double applyMs = 0;
    double layoutMs = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        finished(database->deleteMapAndRows(kMapId));
        finished(database->saveMapDocument(stored));
        const MapDocument document = finished(database->loadMapDocument(kMapId));
        auto history = std::make_shared<UndoHistory>(UndoHistory::Callback(), database);
        bench.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        const auto edits = parseMapEdits(MapEditReading::standard, reply);
        const double parse = msSince(start);
        if (!edits || edits->size() != 500) {
            bench.SkipWithError("the reply did not read");
            break;
        }

        start = std::chrono::steady_clock::now();
        CompiledEditBatch batch = compileMapEdits(database, *history, *edits, std::nullopt, document, nullptr,
                                                  QStringLiteral("bench"), kSheetId, {.layoutScope = AiReflow::sheet});
        const double compile = msSince(start);
        if (batch.appliedCount != 500) {
            bench.SkipWithError("edits were skipped");
            break;
        }

        start = std::chrono::steady_clock::now();
        const EditBatchResult result = finished(applyCompiledBatch(
            database, history, std::move(batch), [](int) { return QStringLiteral("AI changes"); }, true));
        const double apply = msSince(start);
        if (result.contributionRowIds.size() != 350) {
            bench.SkipWithError("rows missing");
            break;
        }

        start = std::chrono::steady_clock::now();
        const MapDocument changed = finished(database->loadMapDocument(kMapId));
        NodeSizeMeasurer measurer(QSet<QString>(result.contentNodeIds.cbegin(), result.contentNodeIds.cend()));
        const LayoutResult layout = computeSheetLayout(nodesOfSheet(changed, kSheetId), QStringLiteral("n0"), &measurer);
        const double relayout = msSince(start);
        benchmark::DoNotOptimize(layout.positions.size());

        parseMs += parse;
        compileMs += compile;
        applyMs += apply;
        layoutMs += relayout;
        bench.SetIterationTime((parse + compile + apply + relayout) / 1000);
    }
    const double iterations = static_cast<double>(bench.iterations());
    bench.counters["parse_ms"] = parseMs / iterations;
    bench.counters["compile_ms"] = compileMs / iterations;
    bench.counters["apply_ms"] = applyMs / iterations;
    bench.counters["layout_ms"] = layoutMs / iterations;
}

BENCHMARK(BM_ApplyModelReply)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UndoRedoModelReply(benchmark::State& bench) {
    const std::shared_ptr<MapDatabase> database = benchFile().database;
    const MapDocument stored = storedMap(true);
    const std::optional<QList<MapEdit>> edits = parseMapEdits(MapEditReading::standard, modelReply(125, 25));
    if (!edits || edits->size() != 325) {
        bench.SkipWithError("the reply did not read");
        return;
    }
    double undoMs = 0;
    double redoMs = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        finished(database->deleteMapAndRows(kMapId));
        finished(database->saveMapDocument(stored));
        const MapDocument document = finished(database->loadMapDocument(kMapId));
        auto history = std::make_shared<UndoHistory>(UndoHistory::Callback(), database);
        CompiledEditBatch batch = compileMapEdits(database, *history, *edits, std::nullopt, document, nullptr,
                                                  QStringLiteral("bench"), kSheetId, {.layoutScope = AiReflow::sheet});
        if (batch.appliedCount != 325) {
            bench.SkipWithError("edits were skipped");
            break;
        }
        finished(applyCompiledBatch(database, history, std::move(batch), [](int) { return QStringLiteral("AI"); }, true));
        bench.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        history->undo();
        const double undo = msSince(start);
        if (!history->canRedo() || !history->dbWorkQueue()->isIdle()) {
            bench.SkipWithError("the undo did not run through");
            break;
        }

        start = std::chrono::steady_clock::now();
        history->redo();
        const double redo = msSince(start);
        if (!history->canUndo() || !history->dbWorkQueue()->isIdle()) {
            bench.SkipWithError("the redo did not run through");
            break;
        }

        undoMs += undo;
        redoMs += redo;
        bench.SetIterationTime((undo + redo) / 1000);
    }
    const double iterations = static_cast<double>(bench.iterations());
    bench.counters["undo_ms"] = undoMs / iterations;
    bench.counters["redo_ms"] = redoMs / iterations;
}

BENCHMARK(BM_UndoRedoModelReply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QGuiApplication>(argc, argv); }
