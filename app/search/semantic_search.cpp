/*
 * Runs a semantic search for one sheet and publishes its progress and result as notifier state. A
 * run picks the model, gets an engine for it, clears vectors of another index, embeds the nodes
 * that lack one, then ranks the stored vectors against the query and puts text matches first. Runs
 * overlap at their suspension points, so each takes a generation number and gives up once that
 * number is no longer current. The embedding progress is shared with other producers, and a run
 * recognises its own task by the start time. The provider at the end wires the notifier to the
 * open database, the settings and the engine factory.
 */
#include "app/search/semantic_search.h"

#include "app/core/async.h"
#include "app/db/database_providers.h"
#include "app/db/node_embeddings.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/search/embedding_engine_factory.h"
#include "app/search/embedding_text.h"
#include "app/search/semantic_index_task.h"
#include "app/search/semantic_ranking.h"
#include "app/search/sheet_vector_cache.h"
#include "app/settings/ai_settings_provider.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tarnwell {

namespace {

// A value of another type counts as absent, so a malformed setting leads to the caller's fallback
// instead of an exception.
std::optional<QString> storedText(const SettingsMap& map, const char* key) {
    const auto found = map.find(key);
    if (found == map.end() || !found->is_string()) return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

// Scores are logged rounded to 3 decimals.
IdLogField scoreField(const QString& key, double value) {
    // 0.61249 becomes 612.49, then 612, and is logged as 0.612.
    return IdLogField(key, QString::number(std::round(value * 1000.0) / 1000.0));
}

// Looked at after a vector joins the group, so a single long embedding call can exceed it.
constexpr std::chrono::milliseconds kCommitInterval{250};

// The total must not be 0; the index returns before this when there are no rows. Rounding is to
// the nearest whole, so 2 of 3 gives 67 and 999 of 1000 already gives 100.
QString percentOf(int done, int total) { return QString::number(std::lround(double(done) / double(total) * 100.0)); }

}  // namespace

// The index is stored unchecked by selectHit and replaceHits, so the range is tested here on
// reading.
std::optional<QString> SemanticSearchState::selectedHit() const {
    if (!selectedIndex || *selectedIndex < 0 || *selectedIndex >= hits.size()) return std::nullopt;
    return hits.at(*selectedIndex);
}

// Vectors without a recorded index count as version 1 of the given model. For the ONNX model,
// whose current version is 2, they are therefore cleared; for another model they are kept and just
// the id is recorded. Clearing comes before recording: if it throws, the old record stays and the
// next search clears again.
QCoro::Task<> ensureEmbeddingIndexMatchesModel(MapDatabase& database, QString modelId, SettingsAccess settings) {
    const SettingsMap map = co_await settings.read();
    const QString current = embeddingIndexId(modelId);
    const std::optional<QString> recorded = storedText(map, kEmbeddingIndexKey);
    if (recorded.value_or(modelId + QStringLiteral(":1")) != current) co_await clearAllNodeEmbeddings(database);
    // An absent record differs from any id, so the first search writes one even when nothing was
    // cleared.
    if (recorded != current) {
        // Named first: a lambda made inside the awaited call is destroyed twice by g++ 12.
        std::function<void(SettingsMap&)> record = [value = current.toStdString()](SettingsMap& stored) {
            stored[kEmbeddingIndexKey] = value;
        };
        co_await settings.update(std::move(record));
    }
}

QCoro::Task<QString> embeddingModelSetting(bool aiSettingsLoaded, QString modelId, SettingsAccess settings) {
    if (aiSettingsLoaded) co_return modelId;
    const SettingsMap map = co_await settings.read();
    co_return storedText(map, ai_keys::kEmbeddingModel).value_or(modelId);
}

SemanticSearchNotifier::SemanticSearchNotifier(QString mapId, QString sheetId, SemanticSearchServices services)
    : mapId_(std::move(mapId)), sheetId_(std::move(sheetId)), services_(std::move(services)) {}

SemanticSearchNotifier::~SemanticSearchNotifier() = default;

// Repeated calls do nothing. A run still in flight sees itself superseded at its next check.
void SemanticSearchNotifier::dispose() {
    if (disposed_) return;
    disposed_ = true;
    ++generation_;
    vectors_.reset();
    if (const std::shared_ptr<EmbeddingEngine> engine = std::exchange(engine_, nullptr)) {
        // This function cannot wait, so the engine's disposal runs detached. The engine is passed
        // as a parameter, not captured: the coroutine frame then owns it until the disposal ends,
        // while a capture would die with the temporary lambda.
        detach([](std::shared_ptr<EmbeddingEngine> owned) -> QCoro::Task<> { co_await owned->dispose(); }(engine));
    }
}

// The first test matters for a run that began no task: without it, two absent start times would
// compare equal and the run would claim a task it never started.
bool SemanticSearchNotifier::ownsIndexTask(const std::optional<std::chrono::system_clock::time_point>& startedAt) const {
    return startedAt && services_.task->state().startedAt == startedAt;
}

// A run that already holds the old cache keeps it alive through its own pointer.
std::shared_ptr<SheetVectorCache> SemanticSearchNotifier::vectorsOf(const std::shared_ptr<MapDatabase>& database) {
    if (!vectors_ || vectors_->database() != database) vectors_ = std::make_shared<SheetVectorCache>(database, sheetId_);
    return vectors_;
}

QCoro::Task<std::shared_ptr<EmbeddingEngine>> SemanticSearchNotifier::engineForModel(QString modelId) {
    // A copy: g++ 12 moves from a member named in co_return.
    if (engine_ && engineModelId_ == modelId) co_return std::shared_ptr<EmbeddingEngine>(engine_);
    // Taken out of the member before the wait, so that code running meanwhile does not pick up an
    // engine that is being disposed.
    if (const std::shared_ptr<EmbeddingEngine> previous = std::exchange(engine_, nullptr)) co_await previous->dispose();
    std::shared_ptr<EmbeddingEngine> engine = services_.createEngine(modelId);
    engine_ = engine;
    engineModelId_ = modelId;
    if (!co_await engine->load()) throw StateError(QStringLiteral("Embedding model failed to load: ") + modelId);
    co_return engine;
}

// False means that no node lacked a vector and no task was begun; true means a task was begun,
// also when the run then stopped. The start time goes out through the reference, not the result,
// so the caller has it even if indexing throws.
QCoro::Task<bool> SemanticSearchNotifier::buildSemanticIndex(quint64 run, std::shared_ptr<EmbeddingEngine> engine,
                                                             QString modelId, std::shared_ptr<MapDatabase> database,
                                                             TaskStart& taskStartedAt) {
    const std::shared_ptr<SheetVectorCache> vectors = vectorsOf(database);
    const QList<NodeEmbeddingRow> rows = co_await vectors->unembeddedNodes();
    if (rows.isEmpty()) co_return false;
    const int n = int(rows.size());
    services_.task->preparing(n);
    // Read before the next suspension, so it is the start time of this run's task and not of one
    // begun later.
    taskStartedAt = services_.task->state().startedAt;
    SemanticSearchState prepared = state();
    prepared.status = QStringLiteral("Indexing nodes 0/") + QString::number(n) + QStringLiteral("...");
    prepared.progress = 0;
    prepared.done = 0;
    prepared.total = n;
    prepared.indexing = true;
    // Vectors are committed in groups, one transaction each: a disk sync per group instead of per
    // node, and a run that stops keeps every group it committed.
    const Clock& clock = database->clock();
    NodeVectorWrites group;
    auto groupStarted = clock.now();
    bool stopped = false;
    // Embedded together, as many as the engine takes; ahead[used] is the vector of rows[next]. A run
    // asks for no more than the group lacks, so it never delays a commit by count.
    std::vector<EmbeddingVector> ahead;
    size_t used = 0;
    int next = 0;
    // The range is clipped to the rows: with 1500 rows, a request for 1024 from row 1024 sends 476
    // texts. The engine may answer with fewer vectors than texts, but the loop needs at least one,
    // as it reads the first right away.
    const auto embedFrom = [&](int first, int count) {
        QStringList texts;
        for (int k = first; k < std::min(n, first + count); ++k)
            texts.append(
                embeddingTextForNode(modelId, rows.at(k).detailHtml, rows.at(k).noteHtml, rows.at(k).nodeText));
        return engine->embedLeading(std::move(texts));
    };
    // The engine embeds what follows a group while the group is stored. Always awaited, also when
    // the run stops or the store fails: the engine resumes this frame.
    std::optional<QCoro::Task<std::vector<EmbeddingVector>>> asked;
    for (int j = 0; j < n; ++j) {
        // Shows the progress of the previous round. No suspension lies between taking the copy and
        // this line, so a selection made meanwhile is not overwritten.
        setState(prepared);
        if (superseded(run) || cancelled_) {
            stopped = true;
            break;
        }
        // The vectors at hand are used up. A request made during the last commit is taken first;
        // otherwise a new one asks for what the group still lacks, so a group of 1000 asks for 24
        // more. A full group was committed below, so that number is at least 1.
        if (used == ahead.size()) {
            std::optional<QCoro::Task<std::vector<EmbeddingVector>>> embedding = std::exchange(asked, std::nullopt);
            if (!embedding) embedding.emplace(embedFrom(j, kVectorsPerCommit - int(group.size())));
            ahead = co_await std::move(*embedding);
            used = 0;
        }
        group.append({rows.at(j).id, encodeEmbedding(ahead[used++])});
        next = j + 1;
        // With an engine that takes 100 ms for each single vector, the third one passes the
        // interval and the group of three is committed.
        if (group.size() >= kVectorsPerCommit || clock.now() - groupStarted >= kCommitInterval) {
            // Asked before the store so that both overlap. This waits until the vectors at hand
            // are used up, since the answer must begin at the row in next; it may ask for a full
            // group because the store empties this one.
            if (used == ahead.size() && next < n) asked.emplace(embedFrom(next, kVectorsPerCommit));
            // The language forbids co_await inside a catch block, so the exception is kept here
            // and the pending request is awaited after the block.
            std::exception_ptr failure;
            try {
                co_await vectors->store(std::exchange(group, {}));
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                if (asked) {
                    // A second failure is dropped: the one from the store is what the caller gets.
                    try {
                        co_await std::move(*asked);
                    } catch (...) {
                    }
                }
                std::rethrow_exception(failure);
            }
            // Restarted after the store, so the time spent on the commit does not count towards
            // the next group.
            groupStarted = clock.now();
        }
        // The run may have been overtaken during the waits above; the task and the state then
        // belong to others and are left alone.
        if (superseded(run)) {
            stopped = true;
            break;
        }
        // The third of 8 nodes reads "Indexing nodes 3/8 (38%)".
        const QString label = QStringLiteral("Indexing nodes ") + QString::number(j + 1) + QLatin1Char('/') +
                              QString::number(n) + QStringLiteral(" (") + percentOf(j + 1, n) + QStringLiteral("%)");
        services_.task->indexing(j + 1, n, label);
        // Copied anew each round, so that a hit selected during the waits is kept.
        prepared = state();
        prepared.progress = double(j + 1) / double(n);
        prepared.done = j + 1;
        prepared.total = n;
        prepared.status = label;
    }
    // What was embedded before a stop is complete, so it is kept too.
    if (asked) {
        ahead = co_await std::move(*asked);
        used = 0;
    }
    // If a timed commit falls after the 300th of 1024 vectors and the run stops there, the other
    // 724 are added here. The row index and the vector index advance together, which keeps each
    // vector with its own node.
    for (; used < ahead.size(); ++used) group.append({rows.at(next++).id, encodeEmbedding(ahead[used])});
    co_await vectors->store(std::move(group));
    if (stopped) co_return true;
    setState(prepared);
    if (!superseded(run)) {
        SemanticSearchState finished = state();
        finished.status = QStringLiteral("Semantic index updated");
        finished.progress = 1.0;
        finished.indexing = false;
        setState(std::move(finished));
    }
    co_return true;
}

QCoro::Task<> SemanticSearchNotifier::runSemanticSearch(QString query, bool keepSelection) {
    // Keeps the notifier alive while the run is suspended. It must be owned by a shared pointer,
    // otherwise this throws.
    const std::shared_ptr<SemanticSearchNotifier> self = shared_from_this();
    const QString trimmed = query.trimmed();
    // Taken before the check for a blank query, so clearing the search field also ends a run in
    // flight.
    const quint64 run = ++generation_;
    cancelled_ = false;
    if (trimmed.isEmpty()) {
        setState(SemanticSearchState{});
        co_return;
    }
    // Remembered by id, not by position, because the new hits may come in another order.
    const std::optional<QString> previousHit = state().selectedHit();
    bool indexed = false;
    TaskStart taskStartedAt;
    std::exception_ptr failure;
    try {
        const AiSettings ai = services_.aiSettings();
        const QString model = co_await embeddingModelSetting(ai.loaded, ai.embeddingModel, services_.settings);
        if (superseded(run)) co_return;
        // A copy of the current state, so the earlier hits stay visible until the new ones are
        // ready.
        SemanticSearchState starting = state();
        starting.query = query;
        starting.searching = true;
        starting.status = QStringLiteral("Preparing semantic index (") + model + QStringLiteral(")...");
        starting.error.reset();
        setState(std::move(starting));

        const std::shared_ptr<EmbeddingEngine> engine = co_await engineForModel(model);
        if (superseded(run)) co_return;
        // Held for the whole run, so indexing and ranking use the same database even if another is
        // opened meanwhile.
        const std::shared_ptr<MapDatabase> database = services_.database();
        // Must precede indexing: the nodes whose vectors are cleared here are the ones the index
        // then embeds again. Otherwise the query could be scored against vectors of another model.
        co_await ensureEmbeddingIndexMatchesModel(*database, model, services_.settings);
        indexed = co_await buildSemanticIndex(run, engine, model, database, taskStartedAt);
        if (superseded(run) || cancelled_) {
            // A run that was overtaken leaves the state to the one that overtook it; only the index
            // task it started and nobody took over is closed.
            if (indexed && ownsIndexTask(taskStartedAt) && isRunningPhase(services_.task->state().phase))
                services_.task->markCanceled();
            co_return;
        }
        SemanticSearchState ranking = state();
        ranking.status = QStringLiteral("Ranking results...");
        setState(std::move(ranking));
        if (indexed) services_.task->ranking();

        const EmbeddingVector queryVector = co_await engine->embed(embeddingPlainText(trimmed));
        const std::shared_ptr<SheetVectorCache> vectors = vectorsOf(database);
        // A steady clock, so a change of the system time cannot distort the duration. The
        // embedding of the query is not part of it.
        const auto started = std::chrono::steady_clock::now();
        std::vector<ScoredNode> scored = co_await vectors->score(queryVector);
        // Counted now, since the list is moved into the selection below.
        const qsizetype scoredCount = qsizetype(scored.size());
        const SemanticThresholds thresholds = semanticThresholds(model);
        // With the ONNX thresholds 0.21 and 0.6, a best score of 0.5 puts the cutoff at 0.3; a
        // best of 0.3 would give 0.18, so the floor of 0.21 holds; a best of 0.2 yields no hits.
        const SemanticSelection selection = selectSemanticMatches(std::move(scored), thresholds.floor, thresholds.ratio);
        LogFields fields{IdLogField(QStringLiteral("model"), model), IntLogField(QStringLiteral("scored"), scoredCount),
                         IntLogField(QStringLiteral("kept"), selection.hits.size()),
                         scoreField(QStringLiteral("best"), selection.best)};
        if (selection.last) fields.push_back(scoreField(QStringLiteral("last"), *selection.last));
        fields.push_back(scoreField(QStringLiteral("cutoff"), selection.cutoff));
        fields.push_back(scoreField(QStringLiteral("floor"), thresholds.floor));
        fields.push_back(scoreField(QStringLiteral("cut"), thresholds.ratio));
        fields.push_back(DurationLogField(QStringLiteral("took"), std::chrono::steady_clock::now() - started));
        logDebug(QStringLiteral("[search] semantic ranking"), fields);
        if (superseded(run)) co_return;
        // A node holding the query in its text is a hit as in any find, before those found by meaning.
        QStringList hits = co_await vectors->nodesContaining(trimmed);
        if (superseded(run)) co_return;
        // Text hits C, A and ranked hits A, B become C, A, B.
        for (const QString& id : selection.hits)
            if (!hits.contains(id)) hits.append(id);

        if (indexed) services_.task->done();
        else services_.task->reset();
        // Built from defaults, which also clears the running flags, the progress and an earlier
        // error.
        SemanticSearchState result;
        result.query = query;
        result.hits = std::move(hits);
        if (keepSelection) {
            // When the former hit is no longer found, nothing is selected; the selection does not
            // jump to the first hit.
            const qsizetype at = previousHit ? result.hits.indexOf(*previousHit) : -1;
            if (at >= 0) result.selectedIndex = int(at);
        } else if (!result.hits.isEmpty()) {
            result.selectedIndex = 0;
        }
        if (result.hits.isEmpty()) result.status = QStringLiteral("No semantic matches");
        setState(std::move(result));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // The state now belongs to a newer run or was settled by a cancel, so the failure is just
    // logged and not shown.
    if (superseded(run)) {
        logWarn(QStringLiteral("[search] an abandoned semantic search stopped"), {TypeLogField(QStringLiteral("err"), failure)});
        co_return;
    }
    logError(QStringLiteral("[search] semantic search failed"), failure);
    // A task this run started must not stay in a running phase, also when indexing itself failed.
    if (ownsIndexTask(taskStartedAt) && (indexed || isRunningPhase(services_.task->state().phase))) services_.task->fail(errorText(failure));
    // The hits from before the run stay in place beside the error.
    SemanticSearchState failed = state();
    failed.searching = false;
    failed.indexing = false;
    failed.status.reset();
    failed.error = QStringLiteral("Semantic search failed: ") + errorText(failure);
    setState(std::move(failed));
}

// The flag is cleared by the next run, but the raised generation is not undone, so the cancelled
// run still stops if a new one starts before its next check. With nothing running, the state is
// left unchanged.
void SemanticSearchNotifier::cancel() {
    cancelled_ = true;
    ++generation_;
    const SemanticSearchState& current = state();
    if (!current.searching && !current.indexing) return;
    if (current.indexing) services_.task->markCanceled();
    SemanticSearchState canceled = current;
    canceled.searching = false;
    canceled.indexing = false;
    canceled.status = QStringLiteral("Operation canceled");
    setState(std::move(canceled));
}

// The order matters: cancel reads the indexing flag to close the shared task, and a state reset
// beforehand would hide that flag from it.
void SemanticSearchNotifier::cancelAndReset() {
    cancel();
    setState(SemanticSearchState{});
}

void SemanticSearchNotifier::selectHit(std::optional<int> index) {
    SemanticSearchState next = state();
    next.selectedIndex = index;
    setState(std::move(next));
}

// Hits and index change in one step, so no listener sees the new list with the old position.
void SemanticSearchNotifier::replaceHits(QStringList hits, std::optional<int> selectedIndex) {
    SemanticSearchState next = state();
    next.hits = std::move(hits);
    next.selectedIndex = selectedIndex;
    setState(std::move(next));
}

// The line break keeps the parts apart: maps "a" and "ab" with sheets "bc" and "c" would otherwise
// both give "abc".
QString keyText(const SheetKey& key) { return key.mapId + QLatin1Char('\n') + key.sheetId; }

const ProviderFamily<SemanticSearchNotifier, SheetKey> semanticSearchFor(
    QStringLiteral("semanticSearchFor"), [](ProviderRef& ref, const SheetKey& key) {
        // The functions below read through the scope on each call, so a search gets the database
        // and settings current at that moment. The scope must therefore outlive the notifier's use
        // of them.
        ProviderScope* scope = &ref.scope();
        SemanticSearchServices services;
        services.database = [scope] { return scope->read(mapDatabaseProvider); };
        services.aiSettings = [scope] { return scope->read(aiSettingsProvider)->state(); };
        services.createEngine = [](const QString& modelId) {
            return createEmbeddingEngine(modelId, programEmbeddingEngineServices());
        };
        services.task = ref.read(semanticIndexTaskProvider);
        auto notifier = std::make_shared<SemanticSearchNotifier>(key.mapId, key.sheetId, std::move(services));
        // The callback shares ownership, so the notifier still exists when its disposal is due.
        ref.onDispose([notifier] { notifier->dispose(); });
        return notifier;
    });

}  // namespace tarnwell
