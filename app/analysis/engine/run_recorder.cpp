/*
 * Passes a run's writes to the store through guarded, which shares one flag among them: once the
 * map is found gone, the flag stays set and later guarded writes return without reaching the
 * store. Loading and deleting a run bypass the guard. Results are completed from the session's
 * hooks before they are written, and the session's own first step follows the insert of the run.
 */
#include "app/analysis/engine/run_recorder.h"

#include "app/logging/logger.h"

namespace tarnwell {

RunRecorder::RunRecorder(AnalysisRunStore store, RunRecorderHooks hooks)
    : store_(std::move(store)), hooks_(std::move(hooks)) {}

QCoro::Task<> RunRecorder::guarded(std::function<QCoro::Task<>()> write) {
    if (mapGone_) co_return;
    // The error is kept and dealt with after the handlers, because co_await is not allowed inside
    // a catch block and the mapAbsent question has to be awaited.
    std::exception_ptr refused;
    bool mapGoneError = false;
    try {
        auto writing = write();
        co_await std::move(writing);
    } catch (const RunMapGone&) {
        refused = std::current_exception();
        mapGoneError = true;
    } catch (const StateError&) {
        refused = std::current_exception();
    }
    if (!refused) co_return;
    if (!mapGoneError) {
        // A StateError alone does not prove that the map is gone, so the session is asked; without
        // that hook the answer stays no and the error is thrown again.
        bool absent = false;
        if (hooks_.mapAbsent) {
            auto asking = hooks_.mapAbsent();
            absent = co_await std::move(asking);
        }
        if (!absent) std::rethrow_exception(refused);
    }
    // Tested again because another guarded write may have set the flag while this one was
    // suspended; the session is thus told once.
    if (!mapGone_) {
        mapGone_ = true;
        if (hooks_.mapGone) hooks_.mapGone();
    }
}

QCoro::Task<std::optional<StoredRun>> RunRecorder::loadRun(QString runId) { return store_.loadRun(std::move(runId)); }

QCoro::Task<> RunRecorder::resumeRun(QString runId, int maxLevel) {
    // Captured by value, since this function returns the task and its parameters end before a
    // suspended write does; the recorder itself must outlive the task.
    return guarded([this, runId, maxLevel] { return store_.resumeRun(runId, maxLevel); });
}

QCoro::Task<> RunRecorder::deleteRun(QString runId) { return store_.deleteRun(std::move(runId)); }

QCoro::Task<> RunRecorder::onRecord(AnalysisRun run, AnalysisRunNode root) {
    auto recording = guarded([this, run, root] { return store_.insertRun(run, root); });
    co_await std::move(recording);
    // The guard returns normally for a skipped write too, so the flag tells whether the run row
    // can be there.
    if (mapGone_ || !hooks_.onRecorded) co_return;
    try {
        auto step = hooks_.onRecorded();
        co_await std::move(step);
    } catch (...) {
        logError(QStringLiteral("[analysis] what a run writes once it is on record failed"), std::current_exception());
    }
}

QCoro::Task<> RunRecorder::recordDigest(QString runId, QString digest, qint64 bytesRead) {
    return guarded([this, runId, digest, bytesRead] { return store_.recordDigest(runId, digest, bytesRead); });
}

void RunRecorder::fillStamps(AnalysisRunNode& node) const {
    // Stamps the engine already supplied win over the session's.
    if (!node.evidenceStamps.isEmpty() || !hooks_.stampsOf) return;
    if (std::optional<EvidenceStamps> stamps = hooks_.stampsOf(node.key)) node.evidenceStamps = std::move(*stamps);
}

void RunRecorder::fillMapNodeId(AnalysisRunNode& node) const {
    if (node.mapNodeId || !hooks_.nodeIdOf) return;
    node.mapNodeId = hooks_.nodeIdOf(node.key);
}

// The fills must come before the lambda copies the result, or the store would receive the unfilled
// nodes. Children get map node ids only, while the expanded node gets stamps as well.
QCoro::Task<> RunRecorder::recordResult(QString runId, RunResultRecord result) {
    fillStamps(result.node);
    fillMapNodeId(result.node);
    for (AnalysisRunNode& child : result.children) fillMapNodeId(child);
    return guarded([this, runId, result] { return store_.recordResult(runId, result); });
}

QCoro::Task<> RunRecorder::recordStopReason(QString runId, AnalysisStopReason reason) {
    return guarded([this, runId, reason] { return store_.setStopReason(runId, reason); });
}

QCoro::Task<> RunRecorder::recordEnd(QString runId, AnalysisRunState state, bool complete,
                                     std::optional<ExpansionFailure> failure) {
    return guarded([this, runId, state, complete, failure] { return store_.endRun(runId, state, complete, failure); });
}

QCoro::Task<> RunRecorder::appendEvents(QString runId, QList<AnalysisRunEvent> events) {
    return guarded([this, runId, events] { return store_.appendEvents(runId, events); });
}

}  // namespace tarnwell
