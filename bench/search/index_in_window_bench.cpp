// Indexing a real map's sheet for semantic search while the window shows its progress: the nodes of
// the largest fixture map, read by the Freeplane import and repeated to 1,460, stored in an
// encrypted file; the search bar (fed as the canvas feeds it), the "Embedding progress" dialog and
// the settings card all shown. The time is from the query to its result, ms_per_node its share.

#include "app/core/clock.h"
#include "app/db/map_database.h"
#include "app/io/freeplane_reader.h"
#include "app/search/embedding_progress_dialog.h"
#include "app/search/node_search_bar_widget.h"
#include "bench/qt_bench_main.h"
#include "search_bench_support.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>

#include <chrono>

namespace tarnwell {
namespace {

constexpr int kNodes = 1460;
const QString kMapId = QStringLiteral("real-map");

// The fixture's first sheet, its nodes copied (ids suffixed, each copy's root under the real root)
// until there are kNodes.
MapDocument realMapOf1460Nodes() {
    QFile file(QStringLiteral(TW_MINDMAP_FIXTURES "/central_idea_palette.mm"));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("bench: fixture");
    SystemClock clock;
    MapDocument read = readFreeplaneMap(file.readAll(), QStringLiteral("central_idea_palette.mm"), clock);
    MapDocument document;
    document.id = kMapId;
    document.title = read.title;
    MapSheet sheet = read.sheets.first();
    sheet.mapId = kMapId;
    document.sheets = {sheet};
    QList<MapNode> original;
    for (const MapNode& node : read.nodes)
        if (node.sheetId == sheet.id) original.append(node);
    for (int copy = 0; document.nodes.size() < kNodes; ++copy) {
        for (MapNode node : original) {
            if (document.nodes.size() >= kNodes) break;
            const auto renamed = [copy](const QString& id) { return copy ? id + u'-' + QString::number(copy) : id; };
            const bool root = node.id == sheet.rootNodeId;
            node.mapId = kMapId;
            node.id = renamed(node.id);
            if (node.parentId) node.parentId = renamed(*node.parentId);
            else if (copy && root) node.parentId = sheet.rootNodeId;
            document.nodes.append(node);
        }
    }
    return document;
}

void BM_IndexARealMapOf1460NodesSeenInTheWindow(benchmark::State& state) {
    BenchFile& file = benchFile();
    const MapDocument document = realMapOf1460Nodes();
    finished(file.database->saveMapDocument(document));
    const QString sheetId = document.sheets.first().id;
    const auto task = std::make_shared<SemanticIndexTaskNotifier>();
    const auto search = bench::sheetSearch(file, kMapId, sheetId, task);

    QWidget window;
    window.resize(1280, 800);
    auto* bar = new NodeSearchBar(new QLineEdit, NodeSearchActions{}, &window);
    const auto show = [&] {
        bar->showState(search->state(), task->state());
        bar->setGeometry(8, 8, NodeSearchBar::kMaxWidth, bar->sizeHint().height());
    };
    QObject::connect(search.get(), &NotifierBase::changed, bar, show);
    QObject::connect(task.get(), &NotifierBase::changed, bar, show);
    auto* card = new EmbeddingTaskCard(task, &window);
    card->setGeometry(8, 200, 480, 120);
    window.show();
    EmbeddingProgressDialog dialog(task, {}, &window);
    dialog.show();

    qint64 nodes = 0;
    double ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        finished(file.database->runStatement(QStringLiteral("UPDATE nodes SET embedding = NULL WHERE map_id = ?"),
                                             SqlArguments{kMapId}));
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        bench::await(search->runSemanticSearch(QStringLiteral("colour of the central idea")));
        ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        nodes += task->state().done;
        if (task->state().done != kNodes) state.SkipWithError("the sheet was not indexed whole");
    }
    state.counters["ms_per_node"] = nodes ? ms / double(nodes) : 0;
}
BENCHMARK(BM_IndexARealMapOf1460NodesSeenInTheWindow)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QApplication>(argc, argv); }
