/*
 * Turns nodes without a stored vector into embeddings, one pass per map at a time, and shares a
 * pass among callers who ask meanwhile. ensureIndexed registers the pass and detaches it; indexMap
 * repeats sweeps while joiners ask for more; indexBatch does one sweep, and its progress goes
 * through reportProgress to the shared task status and the callers. The Pass object carries the
 * callers and the claim on that status, while inFlight_ and again_ tell later calls what is
 * running. Stops and failures inside a sweep come back as an end value, not as an exception.
 */
#include "app/analysis/engine/search_index_pass.h"

#include "app/core/async.h"
#include "app/core/errors.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/db/node_embeddings.h"
#include "app/llm/model_activity.h"
#include "app/logging/logger.h"
#include "app/search/embedding_engine_factory.h"
#include "app/search/embedding_text.h"
#include "app/search/semantic_index_task.h"
#include "app/search/semantic_ranking.h"
#include "app/search/semantic_search.h"
#include "app/settings/ai_settings_provider.h"

#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <algorithm>

namespace tarnwell {

namespace {

// Swallows what dispose throws, so that a failed cleanup cannot replace the result of a sweep. The
// engine comes by value, which keeps it alive across the await.
QCoro::Task<> disposeQuietly(std::shared_ptr<EmbeddingEngine> engine) {
    try {
        co_await engine->dispose();
    } catch (...) {
    }
}

}  // namespace

// No co_await stands between the lookup in inFlight_ and the insert, so two calls on one thread
// cannot both start a pass for the same map.
QCoro::Task<AnalysisIndexResult> SearchIndexer::ensureIndexed(QString mapId, IndexStopTest stop,
                                                              IndexProgress progress) {
    // shouldStop calls every stop test unchecked, and calling an empty std::function throws.
    // Progress may stay empty, as it is tested before its call.
    if (!stop) stop = [] { return false; };
    if (const auto running = inFlight_.constFind(mapId); running != inFlight_.constEnd()) {
        // The running sweep may have read its rows already and would miss nodes added since; the
        // mark makes indexMap sweep again.
        again_.insert(mapId);
        running->pass->callers.append({std::move(stop), std::move(progress)});
        // Copied before the await, because the iterator points into inFlight_, which changes while
        // this call is suspended.
        QFuture<AnalysisIndexResult> joined = running->result;
        co_return co_await joined;
    }
    auto promise = std::make_shared<QPromise<AnalysisIndexResult>>();
    promise->start();
    const QFuture<AnalysisIndexResult> future = promise->future();
    auto shared = std::make_shared<Pass>();
    shared->callers.append({std::move(stop), std::move(progress)});
    // Registered before the pass is detached: a QCoro task starts running at once, and a pass that
    // ended without suspending would otherwise remove nothing and leave a finished entry behind.
    inFlight_.insert(mapId, Running{future, shared});
    // Everything comes in as a parameter, since parameters are copied into the coroutine frame
    // while captures would stay in the lambda object. The self pointer keeps the indexer alive
    // until the pass ends.
    auto pass = [](std::shared_ptr<SearchIndexer> self, QString mapId, std::shared_ptr<Pass> shared,
                   std::shared_ptr<QPromise<AnalysisIndexResult>> promise) -> QCoro::Task<> {
        std::optional<AnalysisIndexResult> result;
        std::exception_ptr error;
        try {
            result = co_await self->indexMap(mapId, std::move(shared));
        } catch (...) {
            error = std::current_exception();
        }
        // Removed before the promise finishes, so a caller that wakes and asks again starts a new
        // pass instead of joining one that is over.
        self->inFlight_.remove(mapId);
        if (error)
            promise->setException(error);
        else
            promise->addResult(*result);
        promise->finish();
    };
    detach(pass(shared_from_this(), mapId, std::move(shared), promise));
    QFuture<AnalysisIndexResult> awaited = future;
    co_return co_await awaited;
}

// The model id is read once, so all sweeps of a pass use the same model. The indexed count adds up
// over the sweeps but the total is the last sweep's: 5 of 5 and then 2 of 2 gives indexed 7, total
// 2.
QCoro::Task<AnalysisIndexResult> SearchIndexer::indexMap(QString mapId, std::shared_ptr<Pass> shared) {
    const std::shared_ptr<MapDatabase> database = services_.database();
    const QString modelId = co_await services_.embeddingModel();
    Pass& pass = *shared;
    AnalysisIndexResult sweep;
    int indexed = 0;
    do {
        // Cleared before the sweep, not after it, or a request that arrives during the sweep would
        // be lost.
        again_.remove(mapId);
        sweep = co_await indexBatch(database, mapId, modelId, pass);
        indexed += sweep.indexed;
    } while (sweep.end == AnalysisIndexEnd::done && again_.contains(mapId));
    again_.remove(mapId);
    if (!disposed_ && ownsTask(pass)) {
        switch (sweep.end) {
            case AnalysisIndexEnd::failed:
                services_.task->fail(QStringLiteral("Indexing for search failed"));
                break;
            case AnalysisIndexEnd::skipped:
                // A cancel by the user has already set this phase; the other reasons to skip have
                // not.
                if (services_.task->state().phase != EmbeddingTaskPhase::canceled) services_.task->markCanceled();
                break;
            case AnalysisIndexEnd::done:
                services_.task->done();
                break;
        }
    }
    co_return AnalysisIndexResult{sweep.end, indexed, sweep.total};
}

// The token is the start time read right after this pass called preparing. When the task shows
// another start time, the pass no longer owns the status and must not write it.
bool SearchIndexer::ownsTask(const Pass& pass) const {
    return pass.token && services_.task->state().startedAt == pass.token;
}

bool SearchIndexer::shouldStop(const Pass& pass) const {
    const bool callerStops =
        std::any_of(pass.callers.cbegin(), pass.callers.cend(), [](const Caller& caller) { return caller.stop(); });
    // After disposal the test ends at the first operand, so the services behind the later ones are
    // not asked. A canceled task counts only if this pass owns it.
    return disposed_ || callerStops || (services_.analysisClaimsModel && services_.analysisClaimsModel()) ||
           (ownsTask(pass) && services_.task->state().phase == EmbeddingTaskPhase::canceled);
}

void SearchIndexer::reportProgress(Pass& pass, int done, int total) {
    if (disposed_) return;
    // The status is claimed at the start of a sweep and only if no other task is running.
    // Otherwise the pass works on without showing there, and its callers still hear the progress.
    if (done == 0 && !pass.token && !isRunningPhase(services_.task->state().phase)) {
        services_.task->preparing(total);
        pass.token = services_.task->state().startedAt;
    } else if (ownsTask(pass) && !shouldStop(pass)) {
        services_.task->indexing(done, total);
    }
    // A copy: a caller told of progress may join the pass right then.
    const QList<Caller> callers = pass.callers;
    for (const Caller& caller : callers)
        if (caller.progress) caller.progress(done, total);
}

QCoro::Task<AnalysisIndexResult> SearchIndexer::indexBatch(std::shared_ptr<MapDatabase> database, QString mapId,
                                                           QString modelId, Pass& pass) {
    if (shouldStop(pass)) co_return AnalysisIndexResult{AnalysisIndexEnd::skipped, 0, 0};
    std::shared_ptr<EmbeddingEngine> engine;
    int count = 0;
    int total = 0;
    AnalysisIndexResult result;
    try {
        // Must come before the search for unembedded nodes: vectors of another model would make
        // their nodes look done.
        co_await services_.matchIndexToModel(*database, modelId);
        QList<NodeEmbeddingRow> rows;
        const QList<DbSheet> sheets = co_await database->sheetsOfMap(mapId);
        for (const DbSheet& sheet : sheets) rows += co_await unembeddedNodesOfSheet(*database, sheet.id);
        total = int(rows.size());
        // Returns before the status is claimed or an engine is created, so a map with nothing to
        // embed loads no model.
        if (rows.isEmpty()) co_return AnalysisIndexResult{AnalysisIndexEnd::done, 0, 0};
        reportProgress(pass, 0, total);
        engine = services_.createEngine(modelId);
        if (!co_await engine->load()) throw StateError(QStringLiteral("the embedding model did not load"));
        bool stopped = false;
        for (const NodeEmbeddingRow& row : rows) {
            // Tested before a node, not after the last one: with 3 rows, a stop during the second
            // embedding gives skipped with 2 of 3, a stop during the third still gives done.
            if (shouldStop(pass)) {
                stopped = true;
                break;
            }
            const EmbeddingVector vector =
                co_await engine->embed(embeddingTextForNode(modelId, row.detailHtml, row.noteHtml, row.nodeText));
            // Written right after its embedding, so a stop or failure keeps the finished nodes and
            // a later sweep takes up the rest.
            co_await writeNodeEmbedding(*database, row.id, encodeEmbedding(vector));
            ++count;
            reportProgress(pass, count, total);
        }
        if (stopped) {
            logDebug(QStringLiteral("[analysis] search indexing skipped"),
                     {IntLogField(QStringLiteral("indexed"), count), IntLogField(QStringLiteral("total"), total)});
            result = {AnalysisIndexEnd::skipped, count, total};
        } else {
            logDebug(QStringLiteral("[analysis] map indexed for search"),
                     {IdLogField(QStringLiteral("model"), modelId), IntLogField(QStringLiteral("indexed"), count)});
            result = {AnalysisIndexEnd::done, count, total};
        }
    } catch (...) {
        // An error that arrives once a stop is due counts as skipped, without a warning.
        if (shouldStop(pass)) {
            result = {AnalysisIndexEnd::skipped, count, total};
        } else {
            logWarn(QStringLiteral("[analysis] search indexing failed"),
                    {TypeLogField(QStringLiteral("err"), std::current_exception()),
                     IntLogField(QStringLiteral("indexed"), count), IntLogField(QStringLiteral("total"), total)});
            result = {AnalysisIndexEnd::failed, count, total};
        }
    }
    // Stands after the try block because co_await is not allowed in a catch handler; both the
    // normal and the failing path come through here.
    if (engine) co_await disposeQuietly(engine);
    co_return result;
}

const Provider<SearchIndexer> searchIndexerProvider(QStringLiteral("searchIndexerProvider"), [](ProviderRef& ref) {
    ProviderScope* scope = &ref.scope();
    SearchIndexerServices services;
    // Read through the scope at each call, so a pass gets the database and settings current when
    // it starts.
    services.database = [scope] { return scope->read(mapDatabaseProvider); };
    services.embeddingModel = [scope]() -> QCoro::Task<QString> {
        const AiSettings settings = scope->read(aiSettingsProvider)->state();
        SettingsAccess access;
        co_return co_await embeddingModelSetting(settings.loaded, settings.embeddingModel, std::move(access));
    };
    services.matchIndexToModel = [](MapDatabase& database, QString modelId) {
        return ensureEmbeddingIndexMatchesModel(database, std::move(modelId), SettingsAccess{});
    };
    services.createEngine = [](const QString& modelId) {
        return createEmbeddingEngine(modelId, programEmbeddingEngineServices());
    };
    services.task = ref.read(semanticIndexTaskProvider);
    services.analysisClaimsModel = [scope] {
        return scope->read(modelActivityRegistryProvider)->current().kind == AiActivityKind::analysis;
    };
    auto indexer = std::make_shared<SearchIndexer>(std::move(services));
    // Ending the provider makes running passes stop at their next node.
    ref.onDispose([indexer] { indexer->dispose(); });
    return indexer;
});

}  // namespace tarnwell
