/*
 * Runs one analysis session from its first map load to its closing and the index pass after it.
 * The constructor joins writer, recorder, engine, refresh and progress through callbacks; the
 * engine hands each node result to writeResult, which passes it to the writer together with the
 * step that records it. After the engine come the stale pass, the journal, close() and last the
 * index pass. The flags mapGone_, ended_, disposed_ and indexStopped_ decide which of these steps
 * still happen. Sessions are made through create(), and createSession supplies the hooks that
 * reach the screens.
 */
#include "app/analysis/engine/analysis_session.h"

#include "app/analysis/engine/analysis_attributes.h"
#include "app/analysis/engine/evidence_stamper.h"
#include "app/analysis/engine/run_journal.h"
#include "app/analysis/project/analysis_config.h"
#include "app/db/map_database.h"
#include "app/db/map_document_provider.h"
#include "app/editor/analysis_sheet_states.h"
#include "app/editor/node_size_measurer.h"
#include "app/logging/logger.h"

#include <QPointer>

#include <algorithm>

namespace tarnwell {

namespace {

// Failed nodes are tried again like pending ones, but only above the deepest level: with maxLevel
// 3 a pending node on level 2 counts and one on level 3 does not.
bool awaitsExpansion(const AnalysisRunNode& node, int maxLevel) {
    return (node.status == AnalysisNodeStatus::pending || node.status == AnalysisNodeStatus::failed) &&
           node.level < maxLevel;
}

// An unknown lens gives an empty list instead of an error.
QStringList levelNamesOf(const QString& lens) {
    const std::optional<AnalysisLens> parsed = parseAnalysisLens(lens);
    if (!parsed) return {};
    const LensInfo& info = lensInfoOf(*parsed);
    return QStringList(info.levels.begin(), info.levels.end());
}

// Flattens the event variant into the one shape the writer takes.
NodeOutcome outcomeOf(const NodeEvent& event) {
    NodeOutcome outcome;
    std::visit(
        [&outcome](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            outcome.node = kind.node;
            if constexpr (std::is_same_v<Kind, NodeExpandedEvent>) {
                outcome.kind = NodeOutcomeKind::expanded;
                outcome.children = kind.children;
                outcome.cut = kind.cut;
            } else if constexpr (std::is_same_v<Kind, NodeCarriedOverEvent>) {
                outcome.kind = NodeOutcomeKind::carriedOver;
            } else if constexpr (std::is_same_v<Kind, NodeLeafEvent>) {
                outcome.kind = NodeOutcomeKind::leaf;
            } else {
                // Takes every remaining kind of event, so a new kind without failure and willRetry
                // stops the build here until it gets its own branch.
                outcome.kind = NodeOutcomeKind::failed;
                outcome.failure = kind.failure;
                outcome.willRetry = kind.willRetry;
            }
        },
        event);
    return outcome;
}

}  // namespace

// Only nodes with work left are reported; an expanded node that was deleted needs nothing more. A
// node counts as gone when it has no binding at all or is bound to an id that is not on the sheet.
QSet<QString> ResumeBasis::goneKeys() const {
    QSet<QString> gone;
    for (const AnalysisRunNode& node : nodes) {
        if (!awaitsExpansion(node, run.maxLevel)) continue;
        const auto bound = nodeOfKey.constFind(node.key);
        if (bound == nodeOfKey.constEnd() || !sheetNodeIds.contains(*bound)) gone.insert(node.key);
    }
    return gone;
}

// Gone nodes are taken off: with 5 nodes awaiting expansion and 2 of them gone, 3 are pending.
int ResumeBasis::pendingCount() const {
    const QSet<QString> gone = goneKeys();
    return int(std::count_if(nodes.begin(), nodes.end(), [&](const AnalysisRunNode& node) {
        return awaitsExpansion(node, run.maxLevel) && !gone.contains(node.key);
    }));
}

// Null when no stored node lacks a parent. The pointer leads into nodes, so it holds only while
// the basis lives and that list is unchanged.
const AnalysisRunNode* ResumeBasis::rootNode() const {
    const auto root = std::find_if(nodes.begin(), nodes.end(), [](const AnalysisRunNode& node) { return !node.parentKey; });
    return root == nodes.end() ? nullptr : &*root;
}

RunLimits ResumeBasis::storedLimits() const { return RunLimits::fromJson(run.maxLevel, run.limits); }

// Only a run that stopped at the read limit gets more. Doubling the larger of budget and bytes
// read leaves room even if the run overshot: a budget of 10 MB with 12 MB read becomes 24 MB. A
// missing budget counts as 0, so the bytes read alone decide.
RunLimits ResumeBasis::resumeLimits() const {
    RunLimits limits = storedLimits();
    if (run.stopReason == AnalysisStopReason::readLimit)
        limits.readBudgetBytes = 2 * std::max(limits.readBudgetBytes.value_or(0), run.bytesRead);
    return limits;
}

// Two steps, because weak_from_this() gives an empty pointer until a shared_ptr owns the object,
// which is not yet so inside the constructor.
std::shared_ptr<AnalysisSession> AnalysisSession::create(AnalysisSessionSetup setup, AnalysisSessionHooks hooks) {
    std::shared_ptr<AnalysisSession> session(new AnalysisSession(std::move(setup), std::move(hooks)));
    session->installHooks();
    return session;
}

// The callbacks look up writer_, refresh_ and recorder_ when called, not when made, so earlier
// parts may name later ones; calling one before the constructor has finished could meet a null
// pointer. The project name is read from setup_, so setup_ must be declared before projectName_ in
// the class.
AnalysisSession::AnalysisSession(AnalysisSessionSetup setup, AnalysisSessionHooks hooks)
    : setup_(std::move(setup)), hooks_(std::move(hooks)), projectName_(setup_.config->displayName()) {
    const AnalysisRunDigest& digest = setup_.digest;
    ExpansionWriterSetup writing;
    writing.database = setup_.database;
    writing.mapId = digest.mapId;
    writing.sheetId = digest.sheetId;
    writing.rootKey = digest.rootKey;
    writing.rootNodeId = setup_.rootNodeId;
    writing.runId = digest.runId;
    writing.runTime = formatRunTimestamp(setup_.startTime);
    writing.projectName = projectName_;
    writing.modelName = setup_.settings.model;
    writing.levelNames = levelNamesOf(digest.lens);
    writing.earlierRuns = setup_.earlierRuns;
    writing.reanalysis = setup_.reanalysis;
    writing.everything = setup_.everything;
    if (const std::optional<ResumeBasis>& basis = setup_.resume) {
        writing.resumed = true;
        writing.keyMap = basis->nodeOfKey;
        for (const AnalysisRunNode& node : basis->nodes)
            if (node.status == AnalysisNodeStatus::incomplete) writing.incompleteKeys.insert(node.key);
        // At least 1, even if no node of the sheet was found. The writer's node count also sets
        // the pace of the map refresh.
        writing.nodeCount = std::max(int(basis->sheetNodeIds.size()), 1);
        // Nodes written after the interruption carry the same run time as before it.
        if (basis->rootRunTime) writing.runTime = *basis->rootRunTime;
    }

    ExpansionWriterHooks writes;
    writes.loadMapIfPresent = [this] { return loadMapIfPresent(); };
    writes.appendEvents = [this](QList<AnalysisRunEvent> events) {
        return recorder_->appendEvents(setup_.digest.runId, std::move(events));
    };
    writes.nodeMeasurer = hooks_.nodeMeasurer;
    // Without a stamper both hooks stay empty. Each lambda holds its own share of the stamper.
    if (setup_.stamper) {
        writes.stampAll = [stamper = setup_.stamper](QStringList paths) { return stamper->stampAll(std::move(paths)); };
        writes.unchangedSince = [stamper = setup_.stamper](EvidenceStamps stored, QStringList paths) {
            return stamper->unchangedSince(std::move(stored), std::move(paths));
        };
    }
    writes.setHighlight = [this](const QSet<QString>& nodeIds) { setHighlight(nodeIds); };
    writes.refreshMap = [this](int nodeCount) { refresh_->submit(nodeCount); };
    writer_ = std::make_unique<ExpansionWriter>(std::move(writing), std::move(writes));

    // The submitted count is ignored; the interval is worked out from the writer's current count
    // each time it is asked for.
    refresh_ = std::make_unique<ThrottledRunner>(
        [refreshMap = hooks_.refreshMap](int) {
            if (refreshMap) refreshMap();
        },
        [this] { return mapRefreshInterval(writer_->nodeCount()); }, hooks_.timer);

    RunRecorderHooks recording;
    // This lambda is itself a coroutine, and its captures live in the lambda object, not in the
    // coroutine frame. The recorder must therefore keep the hook until the task has finished. It
    // looks at the map's row only, not at the sheet.
    recording.mapAbsent = [database = setup_.database, mapId = digest.mapId]() -> QCoro::Task<bool> {
        const std::optional<DbMap> row = co_await database->mapById(mapId);
        co_return !row.has_value();
    };
    recording.mapGone = [this] { markMapGone(); };
    recording.stampsOf = [this](const QString& key) -> std::optional<EvidenceStamps> {
        const auto found = writer_->stampsByKey().constFind(key);
        if (found == writer_->stampsByKey().constEnd()) return std::nullopt;
        return *found;
    };
    recording.onRecorded = [this] { return writer_->afterRunRecorded(); };
    recording.nodeIdOf = [this](const QString& key) -> std::optional<QString> {
        const auto found = writer_->keyMap().constFind(key);
        if (found == writer_->keyMap().constEnd()) return std::nullopt;
        return *found;
    };
    recorder_ = std::make_shared<RunRecorder>(
        AnalysisRunStore(setup_.database, digest.sheetId, digest.language, setup_.limits.toJson()),
        std::move(recording));

    RunEngineHooks engineHooks;
    engineHooks.writeResult = [this](NodeEvent event, RecordStep record) {
        return writeResult(std::move(event), std::move(record));
    };
    engineHooks.nodeStillOnMap = [this](NodeSpec target) { return writer_->nodeStillOnMap(target.key); };
    engineHooks.folderSourceCounts = [this] { return folderSourceCounts(); };
    // Left unset for a first analysis and for one that redoes everything, so that no node is
    // compared with earlier runs there.
    if (!setup_.earlierRuns.isEmpty() && !setup_.everything)
        engineHooks.unchangedChildren = [this](NodeSpec target) { return writer_->unchangedChildren(target.key); };
    engine_ = std::make_unique<RunEngine>(hooks_.agent.session, recorder_, setup_.limits, std::move(engineHooks),
                                          hooks_.clock);

    AnalysisProgressSteps steps;
    // The two stops differ: this one cancels the run, while stopIndexing only sets a flag that the
    // index pass asks for between its steps.
    steps.stop = [this] { stop(); };
    steps.stopIndexing = [this] { indexStopped_ = true; };
    steps.failureText = [this](const RunOutcome& outcome) { return failureText(outcome); };
    progress_ = std::make_shared<AnalysisProgressNotifier>(projectName_, setup_.modelLabel, std::move(steps),
                                                           hooks_.clock);
}

// Cannot happen in the middle of a run, since runOnce holds a share of the session. After
// dispose() the notifier is disposed a second time here.
AnalysisSession::~AnalysisSession() { progress_->dispose(); }

// A weak pointer is stored because the session already holds the configuration; a strong one would
// keep both alive for good.
void AnalysisSession::installHooks() {
    // The configuration outlives the session; a prompt built after it sees no earlier analysis.
    setup_.config->scopeProvider = [weak = weak_from_this()](const NodeSpec& target) {
        if (const std::shared_ptr<AnalysisSession> session = weak.lock()) return session->earlierChildren(target);
        ExpansionScope scope;
        scope.key = target.key;
        return scope;
    };
}

// The first call starts the run; later calls share its task and get the same outcome or error. A
// session closed without ever running throws at once, from the call itself and not through the
// task.
QCoro::Task<RunOutcome> AnalysisSession::start() {
    if (!run_.valid()) {
        if (ended_) throw StateError(QStringLiteral("The analysis session has ended."));
        run_ = SharedTask<RunOutcome>(runOnce(shared_from_this()));
    }
    return run_.wait();
}

// The parameter keeps the session alive until the run is over, even if its other owners let go.
QCoro::Task<RunOutcome> AnalysisSession::runOnce(std::shared_ptr<AnalysisSession> self) {
    self->setup_.claim.onStopRequested([weak = std::weak_ptr<AnalysisSession>(self)] {
        if (const std::shared_ptr<AnalysisSession> session = weak.lock()) {
            session->progress_->stop();
            session->stop();
        }
    });
    // Attached before the engine starts, so that the first events are not missed.
    self->progress_->listenTo(self->engine_->events());
    // A missing map is not marked as gone by this early look.
    auto loading = self->loadMapIfPresent(false);
    if (std::optional<MapDocument> document = co_await std::move(loading)) {
        // Taken before the run writes anything and before the document is moved away, so that
        // prompts see the sheet as it was before this run.
        self->sheetIndexAtStart_ = self->writer_->sheetIndex(*document);
        auto keeping = self->writer_->keepLoaded(std::move(*document));
        co_await std::move(keeping);
    }
    logDebug(QStringLiteral("[analysis] session started"), {IdLogField(QStringLiteral("lens"), self->digest().lens)});

    std::exception_ptr error;
    try {
        auto running = self->engine_->run(self->digest(), self->cancel_);
        RunOutcome outcome = co_await std::move(running);
        // Must come before close(), while the writer's knowledge of the run is fresh and the
        // outcome can still take the result.
        auto marking = self->stalePass(outcome);
        outcome.stalePass = co_await std::move(marking);
        if (!outcome.unexplored.isEmpty() && !self->mapGone_) {
            self->pendingJournal_ << unexploredEntry(outcome.unexplored);
            auto flushing = self->flushJournal();
            co_await std::move(flushing);
        }
        self->outcome_ = std::move(outcome);
    } catch (...) {
        error = std::current_exception();
    }
    // Reached after an error too, so the claim and the agent are let go either way; the error is
    // thrown again only at the end.
    auto closing = self->close();
    co_await std::move(closing);
    // Started after close(), so indexing does not hold the model claim, and before the rethrow, so
    // dispose() can wait for it after a failed run as well.
    self->index_ = SharedTask<std::optional<AnalysisIndexResult>>(indexAfterRun(self));
    if (error) std::rethrow_exception(error);
    co_return RunOutcome(*self->outcome_);
}

QCoro::Task<std::optional<StalePassResult>> AnalysisSession::stalePass(const RunOutcome& outcome) {
    StalePassInput input;
    input.complete = outcome.complete;
    input.nodeKeys = outcome.nodeKeys;
    input.expandedKeys = QSet<QString>(outcome.expandedKeys.begin(), outcome.expandedKeys.end());
    input.rootKey = digest().rootKey;
    input.mapGone = mapGone_;
    auto passing = runStalePass(*writer_, std::move(input), [this](const QSet<QString>& ids) { showStaleMarks(ids); });
    co_return co_await std::move(passing);
}

// A failing index pass is logged and reported to the progress notifier, but never changes the
// outcome of the run.
QCoro::Task<std::optional<AnalysisIndexResult>> AnalysisSession::indexAfterRun(std::shared_ptr<AnalysisSession> self) {
    if (self->mapGone_ || self->disposed_ || self->indexStopped_ || !self->hooks_.indexPass) co_return std::nullopt;
    const std::weak_ptr<AnalysisSession> weak = self;
    // Answers true, meaning stop, also when the session no longer exists.
    IndexStopTest stopTest = [weak] {
        const std::shared_ptr<AnalysisSession> session = weak.lock();
        return !session || session->indexStopped_ || session->disposed_;
    };
    IndexProgress progress = [weak](int done, int total) {
        const std::shared_ptr<AnalysisSession> session = weak.lock();
        if (session && !session->indexStopped_ && !session->disposed_) session->progress_->indexProgress(done, total);
    };
    std::optional<AnalysisIndexResult> result;
    std::exception_ptr error;
    try {
        auto indexing = self->hooks_.indexPass(self->mapId(), std::move(stopTest), std::move(progress));
        result = co_await std::move(indexing);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) logWarn(QStringLiteral("[analysis] the index pass of a run failed"), {TypeLogField(QStringLiteral("err"), error)});
    // True both when the pass threw, which leaves no result, and when it reported a failure
    // itself.
    if (!self->disposed_) self->progress_->setIndexing(!result || result->end == AnalysisIndexEnd::failed);
    co_return result;
}

// Before the run has closed there is no index task yet, and the answer is none at once rather than
// a wait.
QCoro::Task<std::optional<AnalysisIndexResult>> AnalysisSession::indexPassEnded() const {
    if (!index_.valid()) co_return std::nullopt;
    auto waiting = index_.wait();
    co_return co_await std::move(waiting);
}

QCoro::Task<> AnalysisSession::writeResult(NodeEvent event, RecordStep record) {
    // Noted before the write, so the statistics of a request count even if writing its result
    // fails.
    requestStats_ << std::visit([](const auto& kind) { return kind.stats; }, event);
    auto writing = writer_->writeResult(outcomeOf(event), std::move(record));
    co_await std::move(writing);
}

FolderSourceCounts AnalysisSession::folderSourceCounts() const {
    const std::optional<ProjectSummary>& summary = setup_.config->project->summary;
    return summary ? summary->sourceFilesPerFolder : FolderSourceCounts();
}

// May be called repeatedly: only the first call cancels. The flush brings what was built so far
// onto the screen without waiting for the interval.
void AnalysisSession::stop() {
    if (!cancel_.isCanceled()) cancel_.cancel(QStringLiteral("analysis stopped"));
    refresh_->flush();
}

// The flag is set before stopping and stays set; it later keeps the unexplored entry from being
// written and the index pass from starting.
void AnalysisSession::markMapGone() {
    if (mapGone_) return;
    mapGone_ = true;
    logDebug(QStringLiteral("[analysis] the map is gone; the run stops"));
    stop();
}

// A map that still exists but has lost the run's sheet counts as absent too, because there is
// nowhere left to write.
QCoro::Task<std::optional<MapDocument>> AnalysisSession::loadMapIfPresent(bool markGone) {
    const std::shared_ptr<MapDatabase> database = setup_.database;
    const QString mapId = setup_.digest.mapId;
    const std::optional<DbMap> row = co_await database->mapById(mapId);
    if (row) {
        MapDocument document = co_await database->loadMapDocument(mapId);
        const QString& sheetId = setup_.digest.sheetId;
        if (std::any_of(document.sheets.begin(), document.sheets.end(),
                        [&sheetId](const MapSheet& sheet) { return sheet.id == sheetId; }))
            co_return document;
    }
    if (markGone) markMapGone();
    co_return std::nullopt;
}

QCoro::Task<> AnalysisSession::flushJournal() {
    if (pendingJournal_.isEmpty()) co_return;
    // The list is emptied before the await, so entries added meanwhile wait for the next flush. A
    // batch that fails is logged and dropped, not put back, and the run goes on.
    QList<AnalysisRunEvent> entries = std::exchange(pendingJournal_, {});
    const qsizetype count = entries.size();
    std::exception_ptr failure;
    try {
        auto appending = recorder_->appendEvents(digest().runId, std::move(entries));
        co_await std::move(appending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        logWarn(QStringLiteral("[analysis] the journal of a batch was not written"),
                {IntLogField(QStringLiteral("entries"), count), TypeLogField(QStringLiteral("err"), failure)});
}

QCoro::Task<> AnalysisSession::close() {
    if (ended_) co_return;
    // Set before the first await, so a second call returns at once instead of closing twice.
    ended_ = true;
    // Flushed before it is disposed, so that the last pending change still reaches the map.
    refresh_->flush();
    refresh_->dispose();
    setHighlight({});
    // Released before the agent is awaited, so that a slow or failing close does not hold up the
    // next user of the model.
    setup_.claim.release();
    std::exception_ptr failure;
    try {
        engine_->events().close();
        if (hooks_.agent.close) {
            auto closing = hooks_.agent.close();
            co_await std::move(closing);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) logError(QStringLiteral("[analysis] the run engine did not close"), failure);
    logDebug(QStringLiteral("[analysis] session ended"),
             {IntLogField(QStringLiteral("batches"), writer_->batches().size()),
              IntLogField(QStringLiteral("nodes"), writer_->nodeCount()),
              IntLogField(QStringLiteral("incomplete"), writer_->incompleteKeys().size()),
              BoolLogField(QStringLiteral("mapGone"), mapGone_)});
}

// While a run is going it is stopped and awaited, and runOnce closes the session at its end;
// otherwise close() is called here. As disposed_ is already set, the index pass that follows such
// a run returns without doing anything. Errors are swallowed, since callers of start() receive
// them through the shared task.
QCoro::Task<> AnalysisSession::dispose() {
    if (disposed_) co_return;
    disposed_ = true;
    // Keeps the object alive across the awaits below, even if the caller drops its own pointer.
    const std::shared_ptr<AnalysisSession> self = shared_from_this();
    if (run_.valid() && !ended_) {
        stop();
        try {
            auto running = run_.wait();
            co_await std::move(running);
        } catch (...) {
        }
    } else {
        auto closing = close();
        co_await std::move(closing);
    }
    if (index_.valid()) {
        try {
            auto indexing = index_.wait();
            co_await std::move(indexing);
        } catch (...) {
        }
    }
    progress_->dispose();
}

// Until the sheet has been indexed, or if it was not found at the start, the scope names only the
// node's key.
ExpansionScope AnalysisSession::earlierChildren(const NodeSpec& target) const {
    if (!sheetIndexAtStart_) {
        ExpansionScope scope;
        scope.key = target.key;
        return scope;
    }
    return expansionScopeOf(*sheetIndexAtStart_, digest().rootKey, target.key);
}

// A write error goes before the engine's own reason, because it tells the user what became of the
// map.
std::optional<QString> AnalysisSession::failureText(const RunOutcome& outcome) const {
    if (writer_->writeError()) return QStringLiteral("The map could not be updated. What was built so far is kept.");
    return hooks_.failureText ? hooks_.failureText(outcome) : std::nullopt;
}

// Errors of the hook stop here. In close() an exception would otherwise skip the release of the
// claim that follows.
void AnalysisSession::setHighlight(const QSet<QString>& nodeIds) {
    try {
        if (hooks_.highlight) hooks_.highlight(nodeIds);
    } catch (...) {
        logError(QStringLiteral("[analysis] the highlight could not be set"), std::current_exception());
    }
}

void AnalysisSession::showStaleMarks(const QSet<QString>& nodeIds) {
    try {
        if (hooks_.staleMarks) hooks_.staleMarks(nodeIds);
    } catch (...) {
        logError(QStringLiteral("[analysis] the stale marks could not be shown"), std::current_exception());
    }
}

// The hooks can be called after the screens are gone, so each use of the scope is guarded. The
// alive flag must not be null, as it is dereferenced whenever the scope still exists.
std::shared_ptr<AnalysisSession> createSession(ProviderScope& scope, AnalysisSessionSetup setup,
                                               std::shared_ptr<const bool> alive) {
    const QPointer<ProviderScope> guard(&scope);
    const auto showing = [guard, alive] { return guard && *alive; };
    // Refers into setup, which is moved away at the end, so the hooks copy the ids they need
    // instead of keeping this reference.
    const AnalysisRunDigest& digest = setup.digest;
    AnalysisSessionHooks hooks;
    hooks.agent = (*scope.read(codeAgentSessionFactory))(setup.config, setup.settings,
                                                         withMapLanguage(setup.config, digest.language));
    // The shared set remembers what this session last showed. If it showed {a} and another session
    // has since set {b}, its clearing call finds {b} and leaves it alone.
    hooks.highlight = [guard, showing, sheetId = digest.sheetId, written = std::make_shared<QSet<QString>>()](
                          const QSet<QString>& nodeIds) {
        if (!showing()) return;
        const std::shared_ptr<IdSetNotifier> highlight = guard->read(analysisHighlight(sheetId));
        // A session clears only its own highlight, never one another has set since.
        if (nodeIds.isEmpty() && highlight->state() != *written) return;
        highlight->set(nodeIds);
        *written = nodeIds;
    };
    hooks.staleMarks = [guard, showing, sheetId = digest.sheetId](const QSet<QString>& nodeIds) {
        if (showing()) guard->read(analysisStaleNodes(sheetId))->set(nodeIds);
    };
    hooks.failureText = [label = setup.modelLabel, settings = setup.settings](const RunOutcome& outcome) {
        return runFailureText(outcome, label, settings);
    };
    // Reads the measured sizes anew on each call, and gives null once the scope is gone.
    hooks.nodeMeasurer = [guard, sheetId = digest.sheetId]() -> std::shared_ptr<NodeSizeMeasurer> {
        if (!guard) return nullptr;
        return std::make_shared<NodeSizeMeasurer>(QSet<QString>(), guard->read(measuredSizesBySheet(sheetId))->state());
    };
    hooks.refreshMap = [guard, showing, mapId = digest.mapId] {
        if (showing()) guard->invalidate(mapDocumentProvider(mapId));
    };
    // The indexer is read now, so the pass after the run does not need the scope.
    hooks.indexPass = [indexer = scope.read(searchIndexerProvider)](QString mapId, IndexStopTest stop,
                                                                     IndexProgress progress) {
        return indexer->ensureIndexed(std::move(mapId), std::move(stop), std::move(progress));
    };
    return AnalysisSession::create(std::move(setup), std::move(hooks));
}

}  // namespace tarnwell
