// Edit commands on a 10,000-node map in an encrypted database: push, undo and redo of 1,000 field
// edits, and of 100 deletes of 100-node branches, each step through the map's work queue.

#include "app/editor/commands/delete_node_command.h"
#include "app/editor/commands/rename_node_command.h"
#include "app/editor/undo_history.h"
#include "bench/bench_ids.h"
#include "bench/db/bench_db_support.h"
#include "bench/qt_bench_main.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace tarnwell {
namespace {

// Both benchmarks run commands through an UndoHistory against one map, which savedBenchMap stores
// on first use and keeps in memory as the source of the nodes to edit. Each iteration starts a new
// history, pushes its commands, undoes them all, redoes them all and then lets settle drain the
// work queue, so queued database work counts in the time. The sizes here also fix the node ids and
// the positions in the document's node list.
constexpr int kBranches = 100;
constexpr int kBranchNodes = 100;
constexpr int kFieldEdits = 1000;

// Index 0 is the map's root, so branch 2, index 5 is node 1 + 200 + 5 = 206, which is also its
// position in document.nodes.
QString branchNodeId(int branch, int index) { return bench::benchNodeId(1 + branch * kBranchNodes + index); }
const QString kRootId = bench::benchNodeId(0);

// A root with 100 branches of 100 nodes each (four children per node within a branch).
MapDocument benchMap() {
    MapDocument document;
    document.id = QStringLiteral("bench-map");
    document.title = QStringLiteral("Bench");
    document.createdAt = Timestamp::fromSecondsSinceEpoch(1'700'000'000);
    document.modifiedAt = document.createdAt;
    document.sheets = {{QStringLiteral("sheet"), document.id, QStringLiteral("Sheet"), kRootId, 0}};
    const auto node = [&](QString id, std::optional<QString> parent) {
        MapNode made;
        made.id = std::move(id);
        made.mapId = document.id;
        made.sheetId = QStringLiteral("sheet");
        made.parentId = std::move(parent);
        // Built from made.id because id has already been moved from.
        made.text = QStringLiteral("Topic ") + made.id;
        made.createdAt = document.createdAt;
        made.modifiedAt = document.createdAt;
        return made;
    };
    document.nodes << node(kRootId, std::nullopt);
    // Within a branch, nodes 1 to 4 hang under node 0 and nodes 5 to 8 under node 1, so a parent
    // always comes before its children.
    for (int branch = 0; branch < kBranches; ++branch)
        for (int i = 0; i < kBranchNodes; ++i)
            document.nodes << node(branchNodeId(branch, i),
                                   i == 0 ? kRootId : branchNodeId(branch, (i - 1) / 4));
    return document;
}

const MapDocument& savedBenchMap() {
    static const MapDocument document = [] {
        MapDocument made = benchMap();
        MapDatabase& database = *benchFile().database;
        // Clears whatever is stored under this id before the save.
        test::runTask(database.deleteMapAndRows(made.id));
        finished(database.saveMapDocument(made));
        return made;
    }();
    return document;
}

void settle(const UndoHistory& history) {
    while (!history.dbWorkQueue()->isIdle()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

void BM_FieldEditsPushUndoRedo(benchmark::State& state) {
    const MapDocument& document = savedBenchMap();
    const auto database = benchFile().database;
    for (auto _ : state) {
        UndoHistory history({});
        for (int i = 0; i < kFieldEdits; ++i) {
            // Spreads the edits evenly and skips the root: with 10,001 nodes the step is 10,
            // giving positions 1, 11 and so on up to 9991, none twice.
            const MapNode& node = document.nodes[1 + i * (document.nodes.size() - 1) / kFieldEdits];
            history.push(
                std::make_shared<RenameNodeCommand>(database, history, node, node.text + QStringLiteral(" (edited)")));
        }
        while (history.canUndo()) history.undo();
        while (history.canRedo()) history.redo();
        settle(history);
    }
    // Each edit counts three times: pushed, undone and redone.
    state.SetItemsProcessed(state.iterations() * kFieldEdits * 3);
}

// The iteration's last redo deleted the branches again; they are put back outside the timing.
void BM_SubtreeDeletesPushUndoRedo(benchmark::State& state) {
    const MapDocument& document = savedBenchMap();
    const auto database = benchFile().database;
    for (auto _ : state) {
        UndoHistory history({});
        for (int branch = 0; branch < kBranches; ++branch) {
            const MapNode& branchRoot = document.nodes[1 + branch * kBranchNodes];
            history.push(std::make_shared<DeleteNodeCommand>(database, history, branchRoot, kRootId));
        }
        while (history.canUndo()) history.undo();
        while (history.canRedo()) history.redo();
        settle(history);

        state.PauseTiming();
        while (history.canUndo()) history.undo();
        settle(history);
        // Counts the rows in the database rather than trusting the history, and stops here because
        // another iteration would delete from an incomplete map.
        if (finished(database->nodesOfMap(document.id)).size() != document.nodes.size()) {
            state.SkipWithError("the branches did not come back");
            return;
        }
        state.ResumeTiming();
    }
    // Items are nodes, not commands: 100 branches of 100 nodes, three times over, make 30,000 an
    // iteration.
    state.SetItemsProcessed(state.iterations() * kBranches * kBranchNodes * 3);
}

BENCHMARK(BM_FieldEditsPushUndoRedo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubtreeDeletesPushUndoRedo)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QCoreApplication>(argc, argv); }
