#pragma once
// What the search benchmarks share: running a task to its end and a sheet's search over a bench file.

#include "app/search/embedding_engine_factory.h"
#include "app/search/semantic_index_task.h"
#include "app/search/semantic_search.h"
#include "bench_db_support.h"

#include <QEventLoop>

namespace tarnwell::bench {

// Runs the task to its end, serving the event loop while the hashed engine works on its thread.
inline void await(QCoro::Task<> task) {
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

// The hashed engine's search of one sheet, with settings held in memory.
inline std::shared_ptr<SemanticSearchNotifier> sheetSearch(
    BenchFile& file, const QString& mapId, const QString& sheetId,
    std::shared_ptr<SemanticIndexTaskNotifier> task = std::make_shared<SemanticIndexTaskNotifier>()) {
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
    return std::make_shared<SemanticSearchNotifier>(mapId, sheetId, std::move(services));
}

}  // namespace tarnwell::bench
