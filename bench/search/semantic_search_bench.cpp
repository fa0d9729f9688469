#include "app/search/embedding_engine_factory.h"
#include "app/search/semantic_index_task.h"
#include "app/search/semantic_search.h"
#include "bench/qt_bench_main.h"
#include "bench_db_support.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace tarnwell {
namespace {

// Runs the task to its end, serving the event loop while the hashed engine works on its thread.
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

std::shared_ptr<SemanticSearchNotifier> sheetSearch(BenchFile& file) {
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
    services.createEngine = [](const QString& modelId) { return createEmbeddingEngine(modelId, EmbeddingEngineServices{}); };
    services.task = std::make_shared<SemanticIndexTaskNotifier>();
    return std::make_shared<SemanticSearchNotifier>(QStringLiteral("m1"), QStringLiteral("s1"), std::move(services));
}

BenchFile& sheetOfTenThousand() {
    BenchFile& file = benchFile();
    static const bool filled = [&] {
        finished(file.database->runStatement(QStringLiteral(
            "INSERT INTO maps (id, title, source_format, created_at, modified_at) VALUES ('m1', 'Map', 'native', 0, 0)")));
        finished(file.database->runStatement(
            QStringLiteral("INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('s1', 'm1', 'Sheet', 'n0')")));
        finished(file.database->runStatement(QStringLiteral(
            "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < ?) "
            "INSERT INTO nodes (id, map_id, sheet_id, node_text, note_html, created_at, modified_at) "
            "SELECT 'n' || i, 'm1', 's1', 'Topic ' || (i % 97) || ' of branch ' || (i / 97), "
            "'<p>Notes about item ' || i || ' and its neighbours</p>', 0, 0 FROM c"),
            SqlArguments{qint64(kRows - 1)}));
        return true;
    }();
    (void)filled;
    return file;
}

void BM_IndexTenThousandNodesWithTheHashedEngine(benchmark::State& state) {
    BenchFile& file = sheetOfTenThousand();
    for (auto _ : state) {
        state.PauseTiming();
        finished(file.database->runStatement(QStringLiteral("UPDATE nodes SET embedding = NULL")));
        const auto search = sheetSearch(file);
        state.ResumeTiming();
        await(search->runSemanticSearch(QStringLiteral("neighbours of topic 12")));
        if (search->state().done != 0 || search->state().hits.isEmpty()) state.SkipWithError("the index was not built");
    }
}
BENCHMARK(BM_IndexTenThousandNodesWithTheHashedEngine)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_OneQueryOverTenThousandStoredVectors(benchmark::State& state) {
    BenchFile& file = sheetOfTenThousand();
    const auto search = sheetSearch(file);
    await(search->runSemanticSearch(QStringLiteral("warm up")));  // indexes whatever lacks a vector
    for (auto _ : state) {
        await(search->runSemanticSearch(QStringLiteral("notes about branch 40")));
        benchmark::DoNotOptimize(search->state().hits);
    }
}
BENCHMARK(BM_OneQueryOverTenThousandStoredVectors)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QCoreApplication>(argc, argv); }
