// Whole-map save and load of a 10,000-node map, and the delete and restore of a 2,000-node
// subtree, on the same encrypted file as the raw insert baseline.

#include "bench/db/bench_db_support.h"

namespace tarnwell {
namespace {

constexpr int kSubtreeNodes = 2000;

// One sheet, a tree of kRows nodes with four children each, some relations and boundaries.
MapDocument benchDocument() {
    MapDocument document;
    document.id = QStringLiteral("bench-map");
    document.title = QStringLiteral("Bench");
    document.createdAt = Timestamp::fromSecondsSinceEpoch(1'700'000'000);
    document.modifiedAt = document.createdAt;
    document.sheets = {{QStringLiteral("sheet"), document.id, QStringLiteral("Sheet"), QStringLiteral("n0"), 0}};
    for (int i = 0; i < kRows; ++i) {
        MapNode node;
        node.id = QStringLiteral("n%1").arg(i);
        node.mapId = document.id;
        node.sheetId = QStringLiteral("sheet");
        if (i > 0) node.parentId = QStringLiteral("n%1").arg((i - 1) / 4);
        node.text = QStringLiteral("Node number %1").arg(i);
        node.positionX = i * 1.5;
        node.positionY = i * -0.5;
        node.tags = {QStringLiteral("tag")};
        node.createdAt = document.createdAt;
        node.modifiedAt = document.createdAt;
        document.nodes << node;
    }
    for (int i = 0; i < kRows / 10; ++i)
        document.edges << MapEdge{QStringLiteral("e%1").arg(i), document.id, QStringLiteral("sheet"),
                                  QStringLiteral("n%1").arg(i), QStringLiteral("n%1").arg(kRows - 1 - i), {}, {}};
    for (int i = 0; i < 50; ++i)
        document.boundaries << MapBoundary{QStringLiteral("b%1").arg(i), document.id, QStringLiteral("sheet"),
                                           {QStringLiteral("n%1").arg(i * 7), QStringLiteral("n%1").arg(i * 7 + 1)},
                                           {}, {}};
    return document;
}

void resetMap(MapDatabase& database) { finished(database.deleteMapAndRows(QStringLiteral("bench-map"))); }

void BM_SaveMapDocument(benchmark::State& state) {
    MapDatabase& database = *benchFile().database;
    const MapDocument document = benchDocument();
    for (auto _ : state) {
        state.PauseTiming();
        resetMap(database);
        state.ResumeTiming();
        finished(database.saveMapDocument(document));
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_LoadMapDocument(benchmark::State& state) {
    MapDatabase& database = *benchFile().database;
    resetMap(database);
    finished(database.saveMapDocument(benchDocument()));
    for (auto _ : state) {
        const MapDocument loaded = finished(database.loadMapDocument(QStringLiteral("bench-map")));
        if (loaded.nodes.size() != kRows) state.SkipWithError("nodes missing");
        benchmark::DoNotOptimize(loaded);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// n1 and nodes n2 .. n2000 below it (four children each) form the subtree; the rest hang on n0.
void BM_DeleteAndRestoreSubtree(benchmark::State& state) {
    MapDatabase& database = *benchFile().database;
    resetMap(database);
    MapDocument document = benchDocument();
    for (int i = 1; i < document.nodes.size(); ++i)
        document.nodes[i].parentId = QStringLiteral("n%1").arg(i == 1 || i > kSubtreeNodes ? 0 : (i - 2) / 4 + 1);
    finished(database.saveMapDocument(document));
    for (auto _ : state) {
        const DeletedSubtreeSnapshot snapshot =
            finished(database.deleteSubtree(QStringLiteral("n1"), /*withDescendants=*/true));
        if (snapshot.nodes.size() != kSubtreeNodes) state.SkipWithError("wrong subtree size");
        finished(database.restoreDeletedSubtree(snapshot));
    }
    state.SetItemsProcessed(state.iterations() * kSubtreeNodes);
}

BENCHMARK(BM_SaveMapDocument)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_LoadMapDocument)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_DeleteAndRestoreSubtree)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace tarnwell
