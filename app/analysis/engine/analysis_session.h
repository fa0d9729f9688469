#pragma once
// One attempt to run a code analysis from its start to its end: it owns the run engine, the run
// recorder, the writes of expansions, the throttled map refresh, the progress the panel watches and
// the model claim, runs the stale pass after the engine and starts the index pass once it has
// closed. Every end step (stop, map gone, close, dispose) does its work once, whoever calls it.

#include "app/analysis/engine/analysis_progress.h"
#include "app/analysis/engine/code_agent_session.h"
#include "app/analysis/engine/expansion_writer.h"
#include "app/analysis/engine/run_engine.h"
#include "app/analysis/engine/run_journal.h"
#include "app/analysis/engine/search_index_pass.h"
#include "app/analysis/engine/throttled_runner.h"
#include "app/core/shared_task.h"
#include "app/core/time_limit.h"
#include "app/core/timestamp.h"
#include "app/llm/model_activity.h"
#include "app/settings/ai_settings.h"

#include <QHash>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class CodebaseAnalysisConfig;
class EvidenceStamper;
class MapDatabase;
class NodeSizeMeasurer;
class ProviderScope;

// What a stored run and its map say before the run is carried on.
struct ResumeBasis {
    AnalysisRun run;
    // In stored order.
    QList<AnalysisRunNode> nodes;
    // Where each run node is on the map now.
    QHash<QString, QString> nodeOfKey;
    QSet<QString> sheetNodeIds;
    bool mapExists = false;
    bool sheetExists = false;
    std::optional<QString> sheetRootId;
    // twl.analysisRunAt of the sheet's root node.
    std::optional<QString> rootRunTime;
    // Nodes the run wrote to the sheet but never recorded, untouched since.
    QSet<QString> unrecorded;
    // The run's reanalysis entry, when it analysed the sheet again.
    std::optional<ReanalysisBasis> reanalysis;

    // The first run node without a parent key.
    const AnalysisRunNode* rootNode() const;
    RunLimits storedLimits() const;
    // A run stopped at its read limit gets twice the larger of its budget and what it had read.
    RunLimits resumeLimits() const;

    // Pending or failed nodes above the deepest level whose map node is gone from the sheet.
    QSet<QString> goneKeys() const;
    // Pending or failed nodes above the deepest level that are still on the sheet.
    int pendingCount() const;
};

// What the operation that begins a run fixes for its session.
struct AnalysisSessionSetup {
    std::shared_ptr<CodebaseAnalysisConfig> config;
    std::shared_ptr<MapDatabase> database;
    // Held until the session closes.
    ModelClaim claim{std::weak_ptr<ModelActivityRegistry>(), 0};
    RunLimits limits;
    QString modelLabel;
    QString rootNodeId;
    AiSettings settings;
    AnalysisRunDigest digest;
    std::shared_ptr<const EvidenceStamper> stamper;
    Timestamp startTime;
    bool reanalysis = false;
    bool everything = false;
    // Earlier runs of the sheet with their nodes, newest first.
    QList<StoredRun> earlierRuns;
    std::optional<ResumeBasis> resume;
};

// What the session reaches outside itself; `createSession` fills it from the application's scope.
struct AnalysisSessionHooks {
    OpenedCodeAgentSession agent;
    // The nodes the latest write changed.
    std::function<void(const QSet<QString>&)> highlight;
    std::function<void(const QSet<QString>&)> staleMarks;
    std::function<std::optional<QString>(const RunOutcome&)> failureText;
    std::function<std::shared_ptr<NodeSizeMeasurer>()> nodeMeasurer;
    // Reloads the editor's document of the map.
    std::function<void()> refreshMap;
    std::function<QCoro::Task<AnalysisIndexResult>(QString mapId, IndexStopTest stop, IndexProgress progress)>
        indexPass;
    Timer timer = realTimer;
    std::shared_ptr<const Clock> clock;
};

class AnalysisSession : public std::enable_shared_from_this<AnalysisSession> {
public:
    static std::shared_ptr<AnalysisSession> create(AnalysisSessionSetup setup, AnalysisSessionHooks hooks);
    ~AnalysisSession();

    // Runs the session the first time; every later call waits on the same run. StateError once the
    // session closed without having started.
    QCoro::Task<RunOutcome> start();
    // Asks the running engine to stop.
    void stop();
    // Ends the session for good and waits for its run and index pass; a second call does nothing.
    QCoro::Task<> dispose();
    QCoro::Task<> close();
    void markMapGone();
    // The map's document when the map and the session's sheet are there; else none, and with
    // `markGone` the map counts as gone.
    QCoro::Task<std::optional<MapDocument>> loadMapIfPresent(bool markGone = true);
    QCoro::Task<> flushJournal();
    // What the code agent is told an earlier analysis placed around the node.
    ExpansionScope earlierChildren(const NodeSpec& target) const;
    std::optional<QString> failureText(const RunOutcome& outcome) const;
    void setHighlight(const QSet<QString>& nodeIds);
    void showStaleMarks(const QSet<QString>& nodeIds);

    const AnalysisRunDigest& digest() const { return setup_.digest; }
    const QString& mapId() const { return setup_.digest.mapId; }
    const QString& runTime() const { return writer_->setup().runTime; }
    const std::shared_ptr<AnalysisProgressNotifier>& progress() const { return progress_; }
    const std::optional<RunOutcome>& outcome() const { return outcome_; }
    // The request stats of every result written, in order: the pace samples.
    const QList<RequestStats>& requestStats() const { return requestStats_; }
    const ExpansionWriter& writer() const { return *writer_; }
    bool hasStarted() const { return run_.valid(); }
    bool hasEnded() const { return ended_; }
    bool isRunning() const { return hasStarted() && !ended_; }
    bool isMapGone() const { return mapGone_; }
    // Waits for the index pass started after the run; none when it did not run or failed.
    QCoro::Task<std::optional<AnalysisIndexResult>> indexPassEnded() const;

private:
    AnalysisSession(AnalysisSessionSetup setup, AnalysisSessionHooks hooks);
    void installHooks();

    static QCoro::Task<RunOutcome> runOnce(std::shared_ptr<AnalysisSession> self);
    static QCoro::Task<std::optional<AnalysisIndexResult>> indexAfterRun(std::shared_ptr<AnalysisSession> self);
    QCoro::Task<std::optional<StalePassResult>> stalePass(const RunOutcome& outcome);
    QCoro::Task<> writeResult(NodeEvent event, RecordStep record);
    FolderSourceCounts folderSourceCounts() const;

    AnalysisSessionSetup setup_;
    AnalysisSessionHooks hooks_;
    QString projectName_;
    CancelToken cancel_;
    std::unique_ptr<ExpansionWriter> writer_;
    std::unique_ptr<ThrottledRunner> refresh_;
    std::shared_ptr<RunRecorder> recorder_;
    std::unique_ptr<RunEngine> engine_;
    std::shared_ptr<AnalysisProgressNotifier> progress_;

    std::optional<SheetAnalysisIndex> sheetIndexAtStart_;
    QList<AnalysisRunEvent> pendingJournal_;
    QList<RequestStats> requestStats_;
    bool mapGone_ = false;
    bool ended_ = false;
    bool disposed_ = false;
    bool indexStopped_ = false;
    SharedTask<RunOutcome> run_;
    std::optional<RunOutcome> outcome_;
    SharedTask<std::optional<AnalysisIndexResult>> index_;
};

// Builds a session over the scope's services: the code agent, the search indexer, the editor's
// per-sheet highlight and stale marks, its measured sizes and its document of the map. Nothing runs
// yet. Hooks that show things do nothing once the scope is gone or `alive` (the run controller's
// flag) turned false.
std::shared_ptr<AnalysisSession> createSession(ProviderScope& scope, AnalysisSessionSetup setup,
                                               std::shared_ptr<const bool> alive);

}  // namespace tarnwell
