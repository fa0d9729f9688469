// Indexing a real map's sheet for semantic search while the window shows its progress: the nodes of
// the largest fixture map, read by the Freeplane import and repeated to 1,460, stored in an
// encrypted file; the search bar (fed as the canvas feeds it), the "Embedding progress" dialog and
// the settings card all shown. The time is from the query to its result, ms_per_node its share.

#include "app/core/clock.h"
#include "app/db/map_database.h"
#include "app/io/freeplane_reader.h"
#include "app/search/embedding_engine_factory.h"
#include "app/search/embedding_progress_dialog.h"
#include "app/search/node_search_bar_widget.h"
#include "app/search/semantic_index_task.h"
#include "app/search/semantic_search.h"
#include "bench/qt_bench_main.h"
#include "bench_db_support.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>

#include <chrono>

namespace tarnwell {
namespace {

constexpr int kNodes = 1460;
const QString kMapId = QStringLiteral("real-map");

void await(QCoro::Task<> task) {
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    auto driver = [&]() -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    }();
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
}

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

std::shared_ptr<SemanticSearchNotifier> sheetSearch(BenchFile& file, const QString& sheetId,
                                                    std::shared_ptr<SemanticIndexTaskNotifier> task) {
    auto settings = std::make_shared<SettingsMap>(SettingsMap::object());
    SemanticSearchServices services;
    services.database = [database = file.database] { return database; };
    services.settings.read = [settings]() -> QCoro::Task<SettingsMap> { co_return *settings; };
    services.settings.update = [settings](std::function<void(SettingsMap&)> change) -> QCoro::Task<SettingsMap> {
        change(*settings);
        co_return *settings;
    };
    services.aiSettings = [] {
        AiSettings ai;
        ai.loaded = true;
        return ai;
    };
    services.createEngine = [](const QString& modelId) {
        return createEmbeddingEngine(modelId, EmbeddingEngineServices{});
    };
    services.task = std::move(task);
    return std::make_shared<SemanticSearchNotifier>(kMapId, sheetId, std::move(services));
}

void BM_IndexARealMapOf1460NodesSeenInTheWindow(benchmark::State& state) {
    BenchFile& file = benchFile();
    const MapDocument document = realMapOf1460Nodes();
    finished(file.database->saveMapDocument(document));
    const QString sheetId = document.sheets.first().id;
    const auto task = std::make_shared<SemanticIndexTaskNotifier>();
    const auto search = sheetSearch(file, sheetId, task);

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
        await(search->runSemanticSearch(QStringLiteral("colour of the central idea")));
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
