#pragma once
// One analysis run from start to end: the stored run created or resumed, the project digest, then
// one node at a time from the queue through a model request, the session's map write and the run
// store, each step announced on the event stream; budgets are looked at only between nodes.

#include "app/analysis/engine/code_agent_session.h"
#include "app/analysis/engine/event_stream.h"
#include "app/analysis/engine/expansion_queue.h"
#include "app/analysis/engine/expansion_request.h"
#include "app/analysis/engine/run_recorder.h"
#include "app/analysis/engine/stale_pass.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tarnwell {

// The identity and start values of a run.
struct AnalysisRunDigest {
    QString runId;
    QString rootPath;
    QString mapId;
    QString sheetId;
    std::optional<QString> language;
    QString lens;
    QString model;
    QString rootKey;
    QString rootKind;
    QString rootTitle;
};

struct RunOutcome {
    AnalysisRunState state = AnalysisRunState::failed;
    bool complete = false;
    int level = 0;
    QStringList expandedKeys;
    QStringList incompleteKeys;
    qint64 bytesRead = 0;
    QString digest;
    std::optional<ExpansionFailure> failure;
    std::exception_ptr error;
    std::optional<AnalysisStopReason> stopReason;
    QStringList truncatedKeys;
    // Only for a finished run.
    QList<UnexploredFolder> unexplored;
    QStringList carriedOverKeys;
    QSet<QString> nodeKeys;
    // Set by the session after the run; none when the pass did not run.
    std::optional<StalePassResult> stalePass;
};

// Every event carries the queue's counters taken right after the step it reports.
struct RunStartedEvent {
    RunCounters counters;
    bool resumed = false;
};
struct DigestStartedEvent {
    RunCounters counters;
};
struct DigestDoneEvent {
    RunCounters counters;
};
struct ExpansionStartedEvent {
    RunCounters counters;
    NodeSpec target;
    int attempt = 1;
};
// The node's record after the queue's update.
struct NodeResultEvent {
    RunCounters counters;
    NodeSpec target;
    AnalysisRunNode node;
    RequestStats stats;
};
struct NodeExpandedEvent : NodeResultEvent {
    QList<AnalysisRunNode> children;
    int cut = 0;
};
struct NodeCarriedOverEvent : NodeResultEvent {};
struct NodeLeafEvent : NodeResultEvent {};
struct NodeFailedEvent : NodeResultEvent {
    ExpansionFailure failure = ExpansionFailure::error;
    bool willRetry = false;
    std::exception_ptr error;
};
struct RunEndedEvent {
    RunCounters counters;
    RunOutcome outcome;
};

using NodeEvent = std::variant<NodeExpandedEvent, NodeCarriedOverEvent, NodeLeafEvent, NodeFailedEvent>;
using EngineEvent = std::variant<RunStartedEvent, DigestStartedEvent, DigestDoneEvent, ExpansionStartedEvent,
                                 NodeExpandedEvent, NodeCarriedOverEvent, NodeLeafEvent, NodeFailedEvent,
                                 RunEndedEvent>;

// Folder path ("" for the top) to the source files directly in it.
using FolderSourceCounts = QList<std::pair<QString, qint64>>;

// What the session lends the engine.
struct RunEngineHooks {
    // Writes a node result to the map and runs `record` in the same transaction, so that a result is
    // on the map and in the run store or in neither. A writer that leaves `record` unrun leaves the
    // record to the engine, after the write.
    std::function<QCoro::Task<>(NodeEvent event, RecordStep record)> writeResult;
    // None to ask the model; unset when earlier results are not to be reused.
    std::function<QCoro::Task<std::optional<UnchangedNode>>(NodeSpec target)> unchangedChildren;
    std::function<QCoro::Task<bool>(NodeSpec target)> nodeStillOnMap;
    std::function<FolderSourceCounts()> folderSourceCounts;
};

// The model requests a run makes; tests put scripted ones in their place.
struct RunRequests {
    std::function<QCoro::Task<ExpansionResult>(std::shared_ptr<CodeAgentSession> agent, NodeSpec node,
                                               CancelToken cancel, QString digest, QStringList takenKeys)>
        expansion = requestExpansion;
    std::function<QCoro::Task<DigestResult>(std::shared_ptr<CodeAgentSession> agent, NodeSpec root,
                                            CancelToken cancel)>
        digest = requestDigest;
};

// The highest folders with at least 5 source files in their subtree that no evidence path enters,
// largest first, then by path.
QList<UnexploredFolder> unexploredFolders(const FolderSourceCounts& counts, const QStringList& evidencePaths);

class RunEngine {
public:
    RunEngine(std::shared_ptr<CodeAgentSession> agent, std::shared_ptr<RunRecorder> recorder, RunLimits limits,
              RunEngineHooks hooks, std::shared_ptr<const Clock> clock = nullptr);

    // StateError "An analysis run is already in progress." while a run goes.
    QCoro::Task<RunOutcome> run(AnalysisRunDigest digest, CancelToken cancel);
    bool isRunning() const { return running_; }
    EventStream<EngineEvent>& events() { return events_; }

    // None on any error of the reuse test.
    QCoro::Task<std::optional<UnchangedNode>> unchangedChildrenGuarded(NodeSpec target) const;
    // True on any error of the on-map check.
    QCoro::Task<bool> nodeStillOnMapGuarded(NodeSpec target) const;

    RunRequests requests;

private:
    friend class EngineRun;

    std::shared_ptr<CodeAgentSession> agent_;
    std::shared_ptr<RunRecorder> recorder_;
    RunLimits limits_;
    RunEngineHooks hooks_;
    std::shared_ptr<const Clock> clock_;
    EventStream<EngineEvent> events_;
    bool running_ = false;
};

}  // namespace tarnwell
