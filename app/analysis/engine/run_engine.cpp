/*
 * Works through a tree of analysis nodes one at a time, asking an agent to expand each and storing
 * every answer before it announces it. A run goes through drive, go, start and loop, and all
 * regular exits meet in end, which builds the outcome, stores it and sends the last event. The
 * queue decides which node comes next, and the budgets are checked through a callback that it
 * gets. A run stored under the same id is taken up again when its root, lens and model match.
 * Otherwise it is deleted and started afresh.
 */
#include "app/analysis/engine/run_engine.h"

#include "app/core/errors.h"
#include "app/logging/logger.h"

#include <QMap>
#include <QRegularExpression>

#include <algorithm>

namespace tarnwell {

namespace {

// Compared with a folder's total including its subfolders, so a total of 5 is reported and 4 is
// not.
constexpr qint64 kUnexploredMinimum = 5;
// Stored as the leaf reason of a node that was gone from the map before its request.
const QString kDeletedOnMap = QStringLiteral("deleted on the map");

// None for a path that climbs out with "..".
std::optional<QStringList> folderSegments(const QString& path) {
    // Both slash kinds separate, and empty or "." segments are dropped, so "./src\\core//" gives
    // src, core. A leading slash is lost the same way, and an empty path gives an empty list, not
    // none.
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    QStringList segments;
    for (const QString& segment : path.split(separators)) {
        if (segment.isEmpty() || segment == QLatin1String(".")) continue;
        if (segment == QLatin1String("..")) return std::nullopt;
        segments << segment;
    }
    return segments;
}

// Every ancestor path, shortest first, ending with the path itself: src, core, io gives "src",
// "src/core", "src/core/io".
QStringList prefixesOf(const QStringList& segments) {
    QStringList prefixes;
    QString prefix;
    for (const QString& segment : segments) {
        prefix = prefix.isEmpty() ? segment : prefix + u'/' + segment;
        prefixes << prefix;
    }
    return prefixes;
}

// How a run ends, as handed to end(). The three helpers below keep the fields consistent: a
// failure and its error come only with the failed state, a stop reason only with the stopped
// state.
struct Ending {
    AnalysisRunState state = AnalysisRunState::failed;
    std::optional<ExpansionFailure> failure;
    std::exception_ptr error;
    std::optional<AnalysisStopReason> stopReason;
};

Ending endedAs(AnalysisRunState state) { return {state, std::nullopt, nullptr, std::nullopt}; }
Ending failedWith(ExpansionFailure failure, std::exception_ptr error) {
    return {AnalysisRunState::failed, failure, std::move(error), std::nullopt};
}
Ending stoppedBy(AnalysisStopReason reason) { return {AnalysisRunState::stopped, std::nullopt, nullptr, reason}; }

}  // namespace

// Example: counts src/a 6, src/a/x 5 and src/b 2, with evidence src/b/main.cpp. The totals are src
// 13, src/a 11, src/a/x 5, src/b 2. Reached are src, src/b and the file path. Only src/a is
// returned, with 11: src/a/x lies under a folder already unreached, and src/b was reached.
QList<UnexploredFolder> unexploredFolders(const FolderSourceCounts& counts, const QStringList& evidencePaths) {
    QMap<QString, qint64> totals;
    for (const auto& [folder, count] : counts) {
        if (count < 1) continue;
        const std::optional<QStringList> segments = folderSegments(folder);
        if (!segments) continue;
        // The count goes to the folder and all its ancestors, so a parent whose files are spread
        // over small subfolders can still pass the minimum.
        for (const QString& prefix : prefixesOf(*segments)) totals[prefix] += count;
    }
    // Evidence paths are cut up like the folders, so one cited file marks each folder above it as
    // reached. The file path itself lands in the set too.
    QSet<QString> reached;
    for (const QString& path : evidencePaths)
        if (const std::optional<QStringList> segments = folderSegments(path))
            for (const QString& prefix : prefixesOf(*segments)) reached.insert(prefix);

    QList<UnexploredFolder> unexplored;
    for (auto it = totals.cbegin(); it != totals.cend(); ++it) {
        const QString& path = it.key();
        if (it.value() < kUnexploredMinimum || reached.contains(path)) continue;
        const qsizetype slash = path.lastIndexOf(u'/');
        // Only the topmost unreached folder is listed. Its total is at least that of any folder
        // inside it, so skipping the inner one never hides a branch that passes the minimum. A
        // path without a slash has no parent to test.
        if (slash >= 0 && !reached.contains(path.left(slash))) continue;
        unexplored << UnexploredFolder{path, it.value()};
    }
    // Largest folders first, with equal counts ordered by path, so the result is the same for the
    // same input.
    std::stable_sort(unexplored.begin(), unexplored.end(), [](const UnexploredFolder& a, const UnexploredFolder& b) {
        return a.sourceFiles != b.sourceFiles ? a.sourceFiles > b.sourceFiles : a.path < b.path;
    });
    return unexplored;
}

// The state of one call of RunEngine::run.
class EngineRun {
public:
    // Keeps a reference to the engine, which must outlive this object. RunEngine::run holds the
    // object as a local until drive() is done.
    EngineRun(RunEngine& engine, AnalysisRunDigest digest, CancelToken cancel)
        : engine_(engine), digest_(std::move(digest)), cancel_(std::move(cancel)), queue_(engine.limits_) {}

    QCoro::Task<RunOutcome> drive();

private:
    QCoro::Task<RunOutcome> go();
    QCoro::Task<> start();
    // Set when the digest step ended the run.
    QCoro::Task<std::optional<RunOutcome>> digestStep();
    QCoro::Task<RunOutcome> loop();
    QCoro::Task<RunOutcome> end(Ending ending);
    QCoro::Task<> writeAndRecord(NodeEvent event, RunResultRecord record);

    std::optional<AnalysisStopReason> stopCheck() const;
    // The keys handed to an expansion request as already in use elsewhere in the tree.
    QStringList takenKeys(const QString& key) const;
    RunCounters counters() const { return RunCounters::of(queue_); }
    template <class Event>
    void send(Event event) {
        // Counters are taken from the queue at the moment of sending, so the queue has to be
        // updated before this is called.
        event.counters = counters();
        engine_.events_.send(EngineEvent(std::move(event)));
    }
    // With the unchangedChildren hook set, the run behaves differently in three ways: the digest
    // waits until a node really needs a request, each node is first checked for results that carry
    // over, and a reached budget still lets such nodes through.
    bool reuses() const { return bool(engine_.hooks_.unchangedChildren); }
    RunRecorder& recorder() { return *engine_.recorder_; }
    const RunLimits& limits() const { return engine_.limits_; }
    NodeSpec rootSpec() const;

    RunEngine& engine_;
    AnalysisRunDigest digest_;
    CancelToken cancel_;
    ExpansionQueue queue_;
    // Empty means there is no digest yet, which is what digestStep() tests.
    QString digestText_;
    // Counted against the read budget. A resumed run goes on from the stored figure.
    qint64 bytesRead_ = 0;
    // Set once the run is stored or reopened. Until then end() writes nothing to the recorder.
    bool onRecord_ = false;
    // Set just before the end event goes out, so that drive() can tell an error in the run from
    // one raised while announcing its end.
    bool ended_ = false;
    std::chrono::system_clock::time_point startedAt_;
    // Hard failures since the last request that was answered or failed in another way.
    int hardFailures_ = 0;
};

// Turns an exception from any step into a failed outcome. It is kept in a variable and handled
// after the catch block, because co_await is not allowed inside a handler.
QCoro::Task<RunOutcome> EngineRun::drive() {
    std::exception_ptr error;
    std::optional<RunOutcome> outcome;
    try {
        auto going = go();
        outcome = co_await std::move(going);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // An error after the end was announced cannot end the run a second time.
        if (ended_) std::rethrow_exception(error);
        logError(QStringLiteral("[analysis] the run could not go on"), error);
        auto ending = end(failedWith(ExpansionFailure::error, error));
        outcome = co_await std::move(ending);
    }
    co_return std::move(*outcome);
}

QCoro::Task<RunOutcome> EngineRun::go() {
    auto starting = start();
    co_await std::move(starting);
    // Checked only after start(), so a run cancelled right away is already on record and its
    // cancelled state can be stored.
    if (cancel_.isCanceled()) co_return co_await end(endedAs(AnalysisRunState::cancelled));
    if (!reuses()) {
        auto digesting = digestStep();
        if (std::optional<RunOutcome> ended = co_await std::move(digesting)) co_return std::move(*ended);
    }
    co_return co_await loop();
}

QCoro::Task<> EngineRun::start() {
    // Taken afresh on a resume as well, so the time budget covers this call alone, while the read
    // budget covers the run across its resumptions.
    startedAt_ = engine_.clock_->now();
    auto loading = recorder().loadRun(digest_.runId);
    std::optional<StoredRun> stored = co_await std::move(loading);
    // Results made for another folder, lens or model must not be mixed with new ones, so a
    // difference in any of the three discards the stored run.
    const bool matches = stored && stored->run.rootPath == digest_.rootPath && stored->run.lens == digest_.lens &&
                         stored->run.modelId == digest_.model;
    if (matches) {
        auto reopening = recorder().resumeRun(digest_.runId, limits().maxLevel);
        co_await std::move(reopening);
        // Loaded a second time because the queue must be built from the nodes as they stand after
        // the reopening, not from the copy read before it.
        auto reloading = recorder().loadRun(digest_.runId);
        stored = co_await std::move(reloading);
        if (!stored) throw StateError(QStringLiteral("The analysis run could not be loaded again after it was reopened."));
        queue_ = ExpansionQueue::fromStoredNodes(stored->runNodes, limits());
        digestText_ = stored->run.digest;
        bytesRead_ = stored->run.bytesRead;
    } else {
        // The old run goes first, since the new one is recorded under the same id.
        if (stored) {
            auto deleting = recorder().deleteRun(digest_.runId);
            co_await std::move(deleting);
        }
        // The root has to be in the queue before onRecord(), which is given the root's node from
        // there.
        queue_.addRoot(digest_.rootKey, digest_.rootKind, digest_.rootTitle);
        AnalysisRun run;
        run.id = digest_.runId;
        run.mapId = digest_.mapId;
        run.sheetId = digest_.sheetId;
        run.rootPath = digest_.rootPath;
        run.lens = digest_.lens;
        run.modelId = digest_.model;
        run.language = digest_.language;
        run.maxLevel = limits().maxLevel;
        run.state = AnalysisRunState::running;
        run.startedAt = Timestamp::fromTimePoint(startedAt_, true);
        auto recording = recorder().onRecord(run, *queue_.node(digest_.rootKey));
        co_await std::move(recording);
    }
    onRecord_ = true;

    LogFields fields{BoolLogField(QStringLiteral("resumed"), matches),
                     IntLogField(QStringLiteral("maxLevel"), limits().maxLevel)};
    if (limits().readBudgetBytes) fields.push_back(IntLogField(QStringLiteral("maxBytes"), *limits().readBudgetBytes));
    if (limits().runBudget) fields.push_back(DurationLogField(QStringLiteral("maxTime"), *limits().runBudget));
    fields.push_back(IntLogField(QStringLiteral("nodes"), queue_.keys().size()));
    logDebug(QStringLiteral("[analysis] run started"), fields);
    send(RunStartedEvent{{}, matches});
}

NodeSpec EngineRun::rootSpec() const {
    NodeSpec root;
    root.key = digest_.rootKey;
    root.kind = digest_.rootKind;
    root.title = digest_.rootTitle;
    return root;
}

// Does nothing once there is a digest text, so the loop can call it before each request and a
// resumed run does not pay for it again. A returned outcome means that end() has already run and
// the caller must only pass it on.
QCoro::Task<std::optional<RunOutcome>> EngineRun::digestStep() {
    if (!digestText_.isEmpty()) co_return std::nullopt;
    send(DigestStartedEvent{});
    auto requesting = engine_.requests.digest(engine_.agent_, rootSpec(), cancel_);
    const DigestResult result = co_await std::move(requesting);
    const RequestStats& stats = statsOf(result);
    bytesRead_ += stats.bytes;
    // When the digest was put off, the loop has already taken a node from the queue. It is given
    // back before the run ends, as no request was made for it. Without carry-over no node is taken
    // at this point.
    if (!std::holds_alternative<DigestObtained>(result) && queue_.inProgress()) queue_.release();
    if (std::holds_alternative<DigestCancelled>(result))
        co_return co_await end(endedAs(AnalysisRunState::cancelled));
    if (const auto* failed = std::get_if<DigestFailed>(&result))
        co_return co_await end(failedWith(failed->failure, failed->error));
    digestText_ = std::get<DigestObtained>(result).text;
    // Stored before the done event and before any expansion uses it, so a later resume finds the
    // text.
    auto recording = recorder().recordDigest(digest_.runId, digestText_, stats.bytes);
    co_await std::move(recording);
    send(DigestDoneEvent{});
    co_return std::nullopt;
}

// Asked between nodes, never during a request, so a run can overshoot: with a budget of 1000 bytes
// and 999 read, one more request still starts. When both budgets are reached, the read limit is
// the reason given.
std::optional<AnalysisStopReason> EngineRun::stopCheck() const {
    if (limits().readBudgetBytes && bytesRead_ >= *limits().readBudgetBytes) return AnalysisStopReason::readLimit;
    if (limits().runBudget && engine_.clock_->now() - startedAt_ >= *limits().runBudget)
        return AnalysisStopReason::timeLimit;
    return std::nullopt;
}

QStringList EngineRun::takenKeys(const QString& key) const {
    QStringList keys;
    // The node's own children are left out, so children it already has are not reported to the
    // request as taken. The node itself and the root are included.
    for (const AnalysisRunNode& node : queue_.nodeList())
        if (node.parentKey != key) keys << node.key;
    return keys;
}

QCoro::Task<RunOutcome> EngineRun::loop() {
    const StopCheck check = [this] { return stopCheck(); };
    while (true) {
        if (cancel_.isCanceled()) co_return co_await end(endedAs(AnalysisRunState::cancelled));
        // None has two meanings, told apart by stopReason(): without a reason no node is left and
        // the run is finished, with one a budget held the next node back.
        std::optional<NodeSpec> target = queue_.next(check);
        std::optional<AnalysisStopReason> budgetReached;
        if (!target) {
            if (!queue_.stopReason()) co_return co_await end(endedAs(AnalysisRunState::finished));
            if (!reuses()) co_return co_await end(stoppedBy(*queue_.stopReason()));
            // Results that carry over cost no request, so they are still filled in.
            budgetReached = queue_.stopReason();
            // Asks once more past the budget. The node obtained may only be carried over. If it
            // turns out to need a request, it is released below and the run stops with the reason
            // saved here.
            target = queue_.next(check, true);
            if (!target) co_return co_await end(stoppedBy(*budgetReached));
        }
        const QString key = target->key;

        if (reuses()) {
            auto asking = engine_.unchangedChildrenGuarded(*target);
            const std::optional<UnchangedNode> unchanged = co_await std::move(asking);
            if (unchanged) {
                const QList<AnalysisRunNode> children = queue_.recordCarriedOver(key, *unchanged);
                NodeCarriedOverEvent event;
                event.counters = counters();
                event.target = *target;
                event.node = *queue_.node(key);
                // No request was made, hence zero bytes and false, unlike the record of an
                // answered request further down. The event goes out only after the result is
                // written.
                auto writing = writeAndRecord(event, RunResultRecord{event.node, children, 0, false});
                co_await std::move(writing);
                send(std::move(event));
                // Skips the failure count at the end of the loop, so a carried-over node neither
                // adds to a row of hard failures nor breaks it.
                continue;
            }
            if (budgetReached) {
                queue_.release();
                co_return co_await end(stoppedBy(*budgetReached));
            }
        }

        // Checked right before the request, since the map can change while earlier nodes are being
        // worked on.
        auto checking = engine_.nodeStillOnMapGuarded(*target);
        if (!co_await std::move(checking)) {
            queue_.recordLeaf(key, kDeletedOnMap, false);
            // Goes straight to the recorder and past the writeResult hook, because the node is no
            // longer on the map to be written to. No event is sent either.
            auto recording = recorder().recordResult(digest_.runId, RunResultRecord{*queue_.node(key), {}, 0, false});
            co_await std::move(recording);
            logDebug(QStringLiteral("[analysis] a node left the map before its request; its branch is dropped"),
                     {IntLogField(QStringLiteral("level"), target->level)});
            continue;
        }

        // The first node that needs a request triggers the digest here. A run in which everything
        // carries over ends without one.
        if (reuses()) {
            auto digesting = digestStep();
            if (std::optional<RunOutcome> ended = co_await std::move(digesting)) co_return std::move(*ended);
        }

        // The attempt under way is not yet counted by the queue, so 0 recorded attempts are
        // announced as attempt 1.
        send(ExpansionStartedEvent{{}, *target, queue_.node(key)->attempts + 1});
        // Only a starting value: either the answer or the handler below replaces it. An exception
        // from the request becomes a failure of this one node, which may be retried, and does not
        // end the run by itself.
        ExpansionResult result = ExpansionCancelled{};
        try {
            auto requesting =
                engine_.requests.expansion(engine_.agent_, *target, cancel_, digestText_, takenKeys(key));
            result = co_await std::move(requesting);
        } catch (...) {
            result = ExpansionFailed{ExpansionFailure::error, std::current_exception(), {}};
        }
        const RequestStats stats = statsOf(result);
        // Added before the result is looked at, so cancelled and failed requests count towards the
        // read budget too.
        bytesRead_ += stats.bytes;

        if (std::holds_alternative<ExpansionCancelled>(result)) {
            // Gives the node back without a result, so it is not recorded as a leaf or a failure.
            queue_.release();
            co_return co_await end(endedAs(AnalysisRunState::cancelled));
        }
        QList<AnalysisRunNode> children;
        NodeEvent event;
        std::optional<ExpansionFailed> failed;
        if (const auto* expanded = std::get_if<ExpansionExpanded>(&result)) {
            children = queue_.recordExpanded(key, expanded->proposals);
            NodeExpandedEvent done;
            done.children = children;
            // Readable only now: the queue settles how many proposals were dropped while recording
            // the expansion.
            done.cut = queue_.node(key)->droppedChildren;
            event = std::move(done);
        } else if (const auto* leaf = std::get_if<ExpansionLeaf>(&result)) {
            queue_.recordLeaf(key, leaf->reason, true);
            event = NodeLeafEvent{};
        } else {
            failed = std::get<ExpansionFailed>(result);
            NodeFailedEvent refused;
            refused.failure = failed->failure;
            // The queue decides whether the node gets another attempt, and the event passes that
            // decision on.
            refused.willRetry = queue_.recordFailure(key, failed->failure);
            refused.error = failed->error;
            event = std::move(refused);
        }
        // The shared part is filled in after the queue has recorded the result, so the node and
        // counters in the event show the new state.
        std::visit(
            [&](NodeResultEvent& base) {
                base.counters = counters();
                base.target = *target;
                base.node = *queue_.node(key);
                base.stats = stats;
            },
            event);

        auto writing = writeAndRecord(event, RunResultRecord{*queue_.node(key), children, stats.bytes, true});
        co_await std::move(writing);
        // Sent only once the result is stored, so listeners do not hear of one that could be lost.
        // The counters were set above, so the event goes to the sender directly.
        std::visit([this](auto& nodeEvent) { engine_.events_.send(EngineEvent(nodeEvent)); }, event);

        // Any other result, a soft failure included, resets the row. With a limit of 3, hard,
        // hard, leaf, hard leaves the count at 1, while three hard ones in a row end the run with
        // the last failure.
        if (failed && isHardFailure(failed->failure)) {
            if (++hardFailures_ >= limits().maxHardFailuresInARow)
                co_return co_await end(failedWith(failed->failure, failed->error));
        } else {
            hardFailures_ = 0;
        }
    }
}

// Writes one result through the hook and makes sure it is also recorded. The hook receives a step
// that does the recording, so it can run it as part of its own write. If it returns without having
// called the step, the recording is done here.
QCoro::Task<> EngineRun::writeAndRecord(NodeEvent event, RunResultRecord record) {
    // Shared between this coroutine and the step. It is set before the recording starts, so a step
    // that was called is not repeated here, even when it failed and the hook kept the error to
    // itself.
    auto recorded = std::make_shared<bool>(false);
    RecordStep step = [this, runId = digest_.runId, record, recorded] {
        *recorded = true;
        return recorder().recordResult(runId, record);
    };
    auto writing = engine_.hooks_.writeResult(std::move(event), std::move(step));
    co_await std::move(writing);
    if (!*recorded) {
        auto recording = recorder().recordResult(digest_.runId, std::move(record));
        co_await std::move(recording);
    }
}

// Builds the outcome from the queue as it stands, stores it, logs it and announces it. Errors
// while storing are logged and do not change the outcome. Callers release a node they hold before
// they come here.
QCoro::Task<RunOutcome> EngineRun::end(Ending ending) {
    const QStringList truncated = queue_.truncatedKeys();
    QList<UnexploredFolder> unexplored;
    // Only a finished run has been everywhere it meant to go. After a stop, a cancel or a failure,
    // unreached folders would merely reflect the early end.
    if (ending.state == AnalysisRunState::finished) {
        try {
            QStringList evidence;
            for (const AnalysisRunNode& node : queue_.nodeList()) evidence << node.evidence;
            const auto& counts = engine_.hooks_.folderSourceCounts;
            // Without the hook there are no counts, and the list stays empty.
            unexplored = unexploredFolders(counts ? counts() : FolderSourceCounts{}, evidence);
        } catch (...) {
            logWarn(QStringLiteral("[analysis] the folders the map did not reach could not be worked out"),
                    {TypeLogField(QStringLiteral("err"), std::current_exception())});
            unexplored.clear();
        }
    }
    const QMap<AnalysisNodeStatus, QStringList> byStatus = queue_.keysWithStatus();
    RunOutcome outcome;
    outcome.state = ending.state;
    // A negative level from the queue is reported as 0.
    outcome.level = std::max(queue_.currentLevel(), 0);
    outcome.expandedKeys = byStatus.value(AnalysisNodeStatus::expanded);
    outcome.incompleteKeys = byStatus.value(AnalysisNodeStatus::incomplete);
    // Finished alone is not enough: one incomplete node or one truncated list of children makes
    // the result partial.
    outcome.complete = ending.state == AnalysisRunState::finished && outcome.incompleteKeys.isEmpty() &&
                       truncated.isEmpty();
    outcome.bytesRead = bytesRead_;
    outcome.digest = digestText_;
    outcome.failure = ending.failure;
    outcome.error = ending.error;
    outcome.stopReason = ending.stopReason;
    outcome.truncatedKeys = truncated;
    outcome.unexplored = unexplored;
    outcome.carriedOverKeys = queue_.carriedOverKeys();
    outcome.nodeKeys = queue_.keys();

    if (onRecord_) {
        std::exception_ptr problem;
        // Stored before the end and guarded on its own, so that failing to store the reason does
        // not keep the final state from being stored.
        if (ending.stopReason) {
            try {
                auto storing = recorder().recordStopReason(digest_.runId, *ending.stopReason);
                co_await std::move(storing);
            } catch (...) {
                problem = std::current_exception();
            }
            if (problem) logError(QStringLiteral("[analysis] why the run stopped was not stored"), problem);
        }
        // Cleared so that an error from storing the reason is not logged a second time as one from
        // storing the end.
        problem = nullptr;
        try {
            auto storing = recorder().recordEnd(digest_.runId, ending.state, outcome.complete, ending.failure);
            co_await std::move(storing);
        } catch (...) {
            problem = std::current_exception();
        }
        if (problem) logError(QStringLiteral("[analysis] the end of the run was not stored"), problem);
    }

    const RunCounters count = counters();
    LogFields fields{EnumLogField(QStringLiteral("state"), ending.state),
                     BoolLogField(QStringLiteral("complete"), outcome.complete)};
    if (ending.failure) fields.push_back(EnumLogField(QStringLiteral("failure"), *ending.failure));
    if (ending.stopReason) fields.push_back(EnumLogField(QStringLiteral("stoppedBy"), *ending.stopReason));
    fields.push_back(IntLogField(QStringLiteral("truncated"), count.truncated));
    fields.push_back(IntLogField(QStringLiteral("skipped"), count.skipped));
    fields.push_back(IntLogField(QStringLiteral("unexplored"), unexplored.size()));
    fields.push_back(IntLogField(QStringLiteral("requests"), count.requests));
    fields.push_back(IntLogField(QStringLiteral("level"), count.level));
    fields.push_back(IntLogField(QStringLiteral("nodes"), count.nodes));
    fields.push_back(IntLogField(QStringLiteral("expanded"), count.expanded));
    fields.push_back(IntLogField(QStringLiteral("incomplete"), count.incomplete));
    fields.push_back(IntLogField(QStringLiteral("pending"), count.pending));
    fields.push_back(IntLogField(QStringLiteral("bytes"), bytesRead_));
    logDebug(QStringLiteral("[analysis] run ended"), fields);

    // Must come before the event: if sending it throws, drive() passes the error on and does not
    // call end() again.
    ended_ = true;
    send(RunEndedEvent{{}, outcome});
    co_return outcome;
}

// A null clock is replaced by the system clock. Another one can be passed in to control the time
// budget.
RunEngine::RunEngine(std::shared_ptr<CodeAgentSession> agent, std::shared_ptr<RunRecorder> recorder,
                     RunLimits limits, RunEngineHooks hooks, std::shared_ptr<const Clock> clock)
    : agent_(std::move(agent)),
      recorder_(std::move(recorder)),
      limits_(std::move(limits)),
      hooks_(std::move(hooks)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {}

// One run at a time per engine: a second call while the first is suspended throws and leaves the
// first untouched.
QCoro::Task<RunOutcome> RunEngine::run(AnalysisRunDigest digest, CancelToken cancel) {
    if (running_) throw StateError(QStringLiteral("An analysis run is already in progress."));
    running_ = true;
    std::exception_ptr error;
    std::optional<RunOutcome> outcome;
    try {
        EngineRun run(*this, std::move(digest), std::move(cancel));
        auto driving = run.drive();
        outcome = co_await std::move(driving);
    } catch (...) {
        error = std::current_exception();
    }
    // Reached on success and on error alike, as the exception is held back until the engine is
    // free for the next run.
    running_ = false;
    if (error) std::rethrow_exception(error);
    co_return std::move(*outcome);
}

// Answers none when the hook is unset or fails. None leads to a normal request, so a failed check
// costs a request but never carries over a result that may be stale.
QCoro::Task<std::optional<UnchangedNode>> RunEngine::unchangedChildrenGuarded(NodeSpec target) const {
    if (!hooks_.unchangedChildren) co_return std::nullopt;
    std::optional<UnchangedNode> unchanged;
    try {
        auto asking = hooks_.unchangedChildren(std::move(target));
        unchanged = co_await std::move(asking);
    } catch (...) {
        logWarn(QStringLiteral("[analysis] whether a node changed could not be said; it is asked about"),
                {TypeLogField(QStringLiteral("err"), std::current_exception())});
        unchanged.reset();
    }
    co_return unchanged;
}

// Answers true when the hook is unset or fails, because false makes the loop drop the node's
// branch, and a failed check must not cause that.
QCoro::Task<bool> RunEngine::nodeStillOnMapGuarded(NodeSpec target) const {
    if (!hooks_.nodeStillOnMap) co_return true;
    bool onMap = true;
    try {
        auto asking = hooks_.nodeStillOnMap(std::move(target));
        onMap = co_await std::move(asking);
    } catch (...) {
        logWarn(QStringLiteral("[analysis] whether a node is still on the map could not be said; it is asked about"),
                {TypeLogField(QStringLiteral("err"), std::current_exception())});
        onMap = true;
    }
    co_return onMap;
}

}  // namespace tarnwell
