#pragma once
// The one road by which a run engine stores its run. Writes go through a guard: once the run's
// map is gone every later write is skipped, and the session is told so it stops the run.

#include "app/analysis/engine/run_store.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tarnwell {

struct RunRecorderHooks {
    // Whether the session's map row is missing.
    std::function<QCoro::Task<bool>()> mapAbsent;
    std::function<void()> mapGone;
    std::function<std::optional<EvidenceStamps>(const QString& key)> stampsOf;
    // What the session writes once its run row exists.
    std::function<QCoro::Task<>()> onRecorded;
    std::function<std::optional<QString>(const QString& key)> nodeIdOf;
};

class RunRecorder {
public:
    RunRecorder(AnalysisRunStore store, RunRecorderHooks hooks);

    bool isMapGone() const { return mapGone_; }

    QCoro::Task<std::optional<StoredRun>> loadRun(QString runId);
    QCoro::Task<> resumeRun(QString runId, int maxLevel);
    QCoro::Task<> deleteRun(QString runId);
    // Stores the new run with its root, then runs the session's on-record step unless the map is
    // known to be gone; an error of that step is logged and goes no further.
    QCoro::Task<> onRecord(AnalysisRun run, AnalysisRunNode root);
    QCoro::Task<> recordDigest(QString runId, QString digest, qint64 bytesRead);
    // Fills stamps and map node ids the session knows before the result is stored.
    QCoro::Task<> recordResult(QString runId, RunResultRecord result);
    QCoro::Task<> recordStopReason(QString runId, AnalysisStopReason reason);
    QCoro::Task<> recordEnd(QString runId, AnalysisRunState state, bool complete,
                            std::optional<ExpansionFailure> failure);
    QCoro::Task<> appendEvents(QString runId, QList<AnalysisRunEvent> events);

    // Skipped once the map is gone; a write refused because the map went marks it gone instead of
    // failing. Any other error passes on.
    QCoro::Task<> guarded(std::function<QCoro::Task<>()> write);

    void fillStamps(AnalysisRunNode& node) const;
    void fillMapNodeId(AnalysisRunNode& node) const;

private:
    AnalysisRunStore store_;
    RunRecorderHooks hooks_;
    bool mapGone_ = false;
};

}  // namespace tarnwell
