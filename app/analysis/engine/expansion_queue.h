#pragma once
// The nodes of one run while the engine works on them: level by level, in tree order, first tries
// before retries; each result folded back with the per-node cap. It never touches the database or
// the map: the engine stores what it decided.

#include "app/analysis/engine/run_limits.h"
#include "app/analysis/engine/run_records.h"
#include "app/analysis/project/analysis_lens.h"
#include "app/analysis/project/map_tools.h"

#include <QHash>
#include <QMap>
#include <QSet>

#include <functional>
#include <optional>

namespace tarnwell {

// A result carried over from an earlier analysis without a request.
struct UnchangedNode {
    EvidenceStamps evidenceStamps;
    QList<NodeProposal> children;
    std::optional<QString> leafReason;
};

// Hard failures count towards the run's failure streak.
bool isHardFailure(ExpansionFailure failure);

using StopCheck = std::function<std::optional<AnalysisStopReason>()>;

class ExpansionQueue {
public:
    explicit ExpansionQueue(RunLimits limits);
    // Rebuilt from a run's rows in position order; ArgumentError when a parent comes late or
    // there are two roots.
    static ExpansionQueue fromStoredNodes(const QList<AnalysisRunNode>& nodes, RunLimits limits);

    void addRoot(const QString& key, const QString& kind, const QString& title);

    // None when nothing is left, or (with stopReason set) when the stop check stopped the run;
    // the force flag skips the check.
    std::optional<NodeSpec> next(const StopCheck& stopCheck, bool force = false);
    // The new child nodes.
    QList<AnalysisRunNode> recordExpanded(const QString& key, const QList<NodeProposal>& proposals);
    QList<AnalysisRunNode> recordCarriedOver(const QString& key, const UnchangedNode& result);
    void recordLeaf(const QString& key, const QString& reason, bool countsAsAttempt);
    // Whether the node will be tried again.
    bool recordFailure(const QString& key, ExpansionFailure failure);
    // Clears the node handed out without recording anything.
    void release();

    const RunLimits& limits() const { return limits_; }
    int currentLevel() const { return currentLevel_; }
    const std::optional<QString>& inProgress() const { return inProgress_; }
    const std::optional<AnalysisStopReason>& stopReason() const { return stopReason_; }

    QSet<QString> keys() const;
    // In the order the nodes were added.
    QList<AnalysisRunNode> nodeList() const;
    QMap<AnalysisNodeStatus, QStringList> keysWithStatus() const;
    QStringList truncatedKeys() const;
    QStringList carriedOverKeys() const { return carriedOver_; }
    const AnalysisRunNode* node(const QString& key) const;

private:
    // Whether a level with work was taken up.
    bool takeUpNextLevel();
    NodeSpec specOf(const AnalysisRunNode& node) const;
    AnalysisRunNode takeInProgress(const QString& key);
    void put(const AnalysisRunNode& node);
    // Adds the proposal as a child of the node, when its key is new.
    AnalysisRunNode childOf(const AnalysisRunNode& parent, const NodeProposal& proposal) const;

    RunLimits limits_;
    QStringList order_;
    QHash<QString, AnalysisRunNode> nodes_;
    QHash<QString, QStringList> children_;
    std::optional<QString> rootKey_;
    int currentLevel_ = -1;
    QStringList pendingKeys_;
    QStringList retryKeys_;
    std::optional<QString> inProgress_;
    std::optional<AnalysisStopReason> stopReason_;
    QStringList carriedOver_;
};

struct RunCounters {
    int level = 0;
    int doneAtLevel = 0;
    int atLevel = 0;
    int nodes = 0;
    int expanded = 0;
    int incomplete = 0;
    int pending = 0;
    int requests = 0;
    int truncated = 0;
    int skipped = 0;

    static RunCounters of(const ExpansionQueue& queue);
    bool operator==(const RunCounters&) const = default;
};

}  // namespace tarnwell
