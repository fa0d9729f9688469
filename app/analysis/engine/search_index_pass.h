#pragma once
// After a run, every node of the map without a stored embedding is embedded with the configured
// embedding model, so semantic search finds the new nodes at once. One pass runs per map; a request
// for a map whose pass runs joins it and makes it sweep once more. A pass stops at its next node
// when any of its callers says so, the indexer is disposed, an analysis claims the model, or the
// user cancels the embedding task that the pass owns.

#include "app/core/providers.h"
#include "app/search/embedding_engine.h"

#include <qcoro/qcorotask.h>

#include <QFuture>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class MapDatabase;
class SemanticIndexTaskNotifier;

enum class AnalysisIndexEnd { done, skipped, failed };

struct AnalysisIndexResult {
    AnalysisIndexEnd end = AnalysisIndexEnd::done;
    int indexed = 0;
    int total = 0;
    bool operator==(const AnalysisIndexResult&) const = default;
};

using IndexStopTest = std::function<bool()>;
using IndexProgress = std::function<void(int done, int total)>;

struct SearchIndexerServices {
    std::function<std::shared_ptr<MapDatabase>()> database;
    // The embedding model id to use now.
    std::function<QCoro::Task<QString>()> embeddingModel;
    // Clears the stored vectors when they belong to another model.
    std::function<QCoro::Task<>(MapDatabase&, QString modelId)> matchIndexToModel;
    std::function<std::shared_ptr<EmbeddingEngine>(const QString& modelId)> createEngine;
    // The embedding task status shared with semantic search.
    std::shared_ptr<SemanticIndexTaskNotifier> task;
    // Whether an analysis holds the model now.
    std::function<bool()> analysisClaimsModel;
};

// Held by shared_ptr: a pass keeps its indexer while it runs.
class SearchIndexer : public std::enable_shared_from_this<SearchIndexer> {
public:
    explicit SearchIndexer(SearchIndexerServices services) : services_(std::move(services)) {}

    // Joins the pass in flight for the map, else starts one. A joining caller's stop test stops the
    // shared pass as the first caller's does, and its progress hears the pass from then on.
    QCoro::Task<AnalysisIndexResult> ensureIndexed(QString mapId, IndexStopTest stop = {}, IndexProgress progress = {});
    // Passes stop at their next node and leave the shared status alone.
    void dispose() { disposed_ = true; }
    bool disposed() const { return disposed_; }

private:
    using TaskToken = std::optional<std::chrono::system_clock::time_point>;
    struct Caller {
        IndexStopTest stop;
        IndexProgress progress;
    };
    struct Pass {
        QList<Caller> callers;
        TaskToken token;
    };
    struct Running {
        QFuture<AnalysisIndexResult> result;
        std::shared_ptr<Pass> pass;
    };

    QCoro::Task<AnalysisIndexResult> indexMap(QString mapId, std::shared_ptr<Pass> pass);
    QCoro::Task<AnalysisIndexResult> indexBatch(std::shared_ptr<MapDatabase> database, QString mapId, QString modelId,
                                                Pass& pass);
    void reportProgress(Pass& pass, int done, int total);
    bool shouldStop(const Pass& pass) const;
    bool ownsTask(const Pass& pass) const;

    SearchIndexerServices services_;
    bool disposed_ = false;
    QHash<QString, Running> inFlight_;
    QSet<QString> again_;
};

// One indexer for the scope, over its database, settings and the program's embedding engines.
extern const Provider<SearchIndexer> searchIndexerProvider;

}  // namespace tarnwell
