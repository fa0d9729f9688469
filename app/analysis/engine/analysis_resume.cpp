/*
 * Carries a stopped analysis run on under its own id. Control passes from
 * AnalysisActions::resumeRun, which refuses by standing and prepares the project again, to
 * AnalysisRunController::resume, which claims the model before it loads the basis or writes
 * anything. loadResumeBasis only compares the stored run with the map; resume then writes the
 * differences back in a fixed order: limits, deleted nodes, removal of unrecorded nodes, the
 * resumed event. The session is built from that same basis and installed last. Exceptions after
 * the claim end in abandonSession and a plain refusal.
 */
#include "app/analysis/engine/analysis_resume.h"

#include "app/analysis/engine/analysis_actions.h"
#include "app/analysis/engine/evidence_stamper.h"
#include "app/analysis/engine/folder_relocation.h"
#include "app/analysis/engine/revert_plan.h"
#include "app/analysis/engine/run_store.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/llm/model_activity.h"
#include "app/llm/model_catalogue.h"
#include "app/logging/logger.h"
#include "app/model/reserved_attributes.h"
#include "app/settings/provider_presets.h"

namespace tarnwell {

namespace {

// Counts the runs that were loaded, not the runs looked at, so skipped ones use up no place.
constexpr int kMostEarlierRuns = 5;
// Ids bound in one IN list, one placeholder each, so that a statement stays bounded: 900 ids are
// read as 400, 400 and 100.
constexpr int kMostInValues = 400;

}  // namespace

QHash<QString, QString> keyToNodeIdOfSheet(const MapDocument& document, const QString& sheetId, const QString& runId) {
    QHash<QString, QString> found;
    for (const MapNode& node : nodesOfSheet(document, sheetId)) {
        const std::optional<QString> key = analysisKeyOf(node);
        if (!key) continue;
        // The first node of a key gets in because the key is still unknown; after that only a node
        // stamped with this run replaces it. With nodes a (other run), b (this run) and c (no
        // stamp) under one key, a is inserted, b takes its place and c changes nothing.
        if (!found.contains(*key) || attributeValue(node, analysis_mark::runId) == runId) found.insert(*key, node.id);
    }
    return found;
}

// Reads only; the caller applies what it finds. A missing map or sheet still yields a basis, with
// mapExists or sheetExists left false, so that the caller can give each case its own refusal.
QCoro::Task<std::optional<ResumeBasis>> loadResumeBasis(std::shared_ptr<MapDatabase> database, QString runId) {
    const AnalysisRunStore store(database);
    auto loadRun = store.loadRun(runId);
    const std::optional<StoredRun> stored = co_await loadRun;
    if (!stored) co_return std::nullopt;
    ResumeBasis basis;
    basis.run = stored->run;
    basis.nodes = stored->runNodes;

    auto readEntry = store.latestEventOf(runId, {QString::fromLatin1(journal_kind::reanalysis)});
    // The journal reader is handed just the newest reanalysis entry, so older entries of that kind
    // have no say in the result.
    if (const std::optional<AnalysisRunEvent> entry = co_await readEntry)
        basis.reanalysis = readRunJournal({*entry}).reanalysis;

    auto readMap = database->mapById(basis.run.mapId);
    basis.mapExists = (co_await readMap).has_value();
    QHash<QString, QString> keyed;
    if (basis.mapExists) {
        auto load = database->loadMapDocument(basis.run.mapId);
        const MapDocument document = co_await load;
        // A run stored without a sheet id matches no sheet, so sheetExists stays false. The resume
        // relies on this when it later dereferences the run's sheet id unchecked.
        const auto sheet = std::find_if(document.sheets.begin(), document.sheets.end(), [&](const MapSheet& each) {
            return basis.run.sheetId && each.id == *basis.run.sheetId;
        });
        if (sheet != document.sheets.end()) {
            basis.sheetExists = true;
            basis.sheetRootId = sheet->rootNodeId;
            keyed = keyToNodeIdOfSheet(document, sheet->id, runId);
            for (const MapNode& node : nodesOfSheet(document, sheet->id)) {
                basis.sheetNodeIds.insert(node.id);
                // The stamp on the sheet's root is kept because the session reuses it for the
                // nodes it writes from now on.
                if (node.id == sheet->rootNodeId) basis.rootRunTime = attributeValue(node, analysis_mark::runAt);
            }
            auto find = unrecordedNodesOfRun(database, store, document, sheet->id, sheet->rootNodeId, *stored);
            basis.unrecorded = co_await find;
        }
    }
    // Binds each stored node to a map node, in this order: the sheet's root for the node without a
    // parent, the recorded id while it is still on the sheet, a node of the sheet with the same
    // key, and last the recorded id even though it is not there. That last binding is what lets
    // goneKeys() see the loss: a pending node recorded as n7, with n7 deleted and its key nowhere
    // else, stays bound to n7, which is missing from sheetNodeIds.
    for (const AnalysisRunNode& node : basis.nodes) {
        std::optional<QString> nodeId;
        if (!node.parentKey)
            nodeId = basis.sheetRootId;
        else if (node.mapNodeId && basis.sheetNodeIds.contains(*node.mapNodeId))
            nodeId = node.mapNodeId;
        else if (keyed.contains(node.key))
            nodeId = keyed.value(node.key);
        else
            nodeId = node.mapNodeId;
        if (nodeId) basis.nodeOfKey.insert(node.key, *nodeId);
    }
    co_return basis;
}

// Reads all parents before the first deletion, so the choice of top-most nodes does not depend on
// the arbitrary order of the set.
QCoro::Task<QList<DeletedSubtreeSnapshot>> removeUnrecordedNodes(std::shared_ptr<MapDatabase> database,
                                                                  QSet<QString> unrecorded) {
    QList<DeletedSubtreeSnapshot> removed;
    if (unrecorded.isEmpty()) co_return removed;
    const QStringList ids(unrecorded.begin(), unrecorded.end());
    QHash<QString, std::optional<QString>> parentOf;
    for (qsizetype start = 0; start < ids.size(); start += kMostInValues) {
        const QStringList group = ids.mid(start, kMostInValues);
        SqlArguments arguments;
        for (const QString& id : group) arguments << id;
        QStringList marks(group.size(), QStringLiteral("?"));
        auto select = database->selectRows(
            QStringLiteral("SELECT id, parent_id FROM nodes WHERE id IN (") + marks.join(QStringLiteral(", ")) + u')',
            arguments);
        const QList<SqlRow> found = co_await select;
        for (const SqlRow& row : found) {
            const SqlValue parent = row.value(QStringLiteral("parent_id"));
            // The id must be text, or std::get throws; a parent that is not text is taken as no
            // parent.
            parentOf.insert(std::get<QString>(row.value(QStringLiteral("id"))),
                            std::holds_alternative<QString>(parent) ? std::optional(std::get<QString>(parent))
                                                                    : std::nullopt);
        }
    }
    for (const QString& id : ids) {
        const auto parent = parentOf.constFind(id);
        // An id without a row is skipped, and so is a node whose direct parent is in the set too.
        // With A and its child B both unrecorded, only A is deleted and B goes with its branch.
        if (parent == parentOf.constEnd() || (*parent && unrecorded.contains(**parent))) continue;
        auto remove = database->inTransaction([database, id] { return database->deleteSubtree(id, true); });
        const DeletedSubtreeSnapshot snapshot = co_await remove;
        // A node can qualify although a higher ancestor is in the set, when the parent between
        // them is not. Its branch may then have gone with the ancestor, leaving nothing to report.
        if (!snapshot.isEmpty()) removed << snapshot;
    }
    co_return removed;
}

// The newest-first order comes from runsOfMap and is kept as it is; nothing is sorted here.
QCoro::Task<QList<StoredRun>> earlierRunsOfSheet(std::shared_ptr<MapDatabase> database, QString mapId,
                                                 QString sheetId, std::optional<QString> leaveOut) {
    const AnalysisRunStore store(database);
    auto list = store.runsOfMap(mapId);
    const QList<AnalysisRun> runs = co_await list;
    QList<StoredRun> earlier;
    for (const AnalysisRun& run : runs) {
        if (earlier.size() == kMostEarlierRuns) break;
        // A run without a sheet never equals sheetId and is passed over. An empty leaveOut equals
        // no run id, so it leaves none out.
        if (run.sheetId != sheetId || run.id == leaveOut || run.state == AnalysisRunState::reverted) continue;
        // The transaction makes the run and its nodes come from one state of the database. A run
        // deleted since the listing loads as none and is passed over.
        auto load = database->inTransaction([store, runId = run.id] { return store.loadRun(runId); });
        if (const std::optional<StoredRun> stored = co_await load) earlier << *stored;
    }
    co_return earlier;
}

// Finds the runtime by asking which one has the stored model as its default. Ollama is asked first
// and wins if both match. Without a catalogue entry the raw model id is shown, and without a match
// the text only advises a new analysis.
QString modelMismatchText(const QString& storedModel) {
    for (const QString& runtime : {QStringLiteral("ollama"), QStringLiteral("lmstudio")}) {
        if (defaultAnalysisModel(runtime) != storedModel) continue;
        const CatalogueModel* entry = catalogueEntryFor(runtime, storedModel);
        const QString model = entry ? entry->displayName : storedModel;
        const QString label = providerPresetById(runtime).label;
        return QStringLiteral("This analysis was made with ") + model + QStringLiteral(" on ") + label +
               QStringLiteral(". Choose ") + label + QStringLiteral(" in Settings to carry it on, or analyse the project again.");
    }
    return QStringLiteral("This analysis was made with a model that analysis no longer runs on. Analyse the project again.");
}

QCoro::Task<ActionOutcome> AnalysisActions::resumeRun(QString mapId, QString sheetId, CancelToken cancel) {
    auto summarize = runSummary(mapId, sheetId);
    const std::optional<AnalysisRunSummary> summary = co_await summarize;
    if (!summary) co_return ActionRefused{kCouldNotCarryOn};
    // There is no default case: the three standings that break go on to the resume, and a standing
    // added later would do the same unless it gets its own case here.
    switch (summary->standing) {
        case AnalysisRunStanding::going:
            co_return ActionRefused{kStillGoing};
        case AnalysisRunStanding::finished:
            co_return ActionRefused{QStringLiteral("The analysis finished: there is nothing to carry on.")};
        case AnalysisRunStanding::failed:
            co_return ActionRefused{
                QStringLiteral("The analysis failed and cannot be carried on. Analyse the project again.")};
        case AnalysisRunStanding::reverted:
            co_return ActionRefused{QStringLiteral("This analysis was reverted.")};
        case AnalysisRunStanding::stoppedByUser:
        case AnalysisRunStanding::stoppedAtLimit:
        case AnalysisRunStanding::interrupted:
            break;
    }
    const AnalysisRun& run = summary->run.run;
    const std::optional<AnalysisLens> lens = parseAnalysisLens(run.lens);
    if (!lens) co_return ActionRefused{kCouldNotCarryOn};
    // Uses the root path and model stored with the run, so that the work goes on with what it was
    // begun with.
    auto prepare = reprepareProject(cancel, kFolderMovedCannotCarryOn, *lens, kCouldNotCarryOn, run.rootPath, run.modelId);
    const Preparation preparation = co_await prepare;
    if (const auto* refused = std::get_if<ActionRefused>(&preparation)) co_return *refused;
    // The actions may have been shut down during the await, so this comes before controller() is
    // used.
    if (!isAlive()) co_return ActionRefused{kCouldNotCarryOn};
    const PreparedProject& project = std::get<PreparedProject>(preparation);
    auto resuming = controller()->resume(project.config, run.id, project.settings);
    const ActionOutcome outcome = co_await resuming;
    // Done after a refusal as well, since the attempt may already have changed the stored run.
    refreshSummary(mapId);
    co_return outcome;
}

// Checks come first, then the claim, then the writes. From the claim on everything runs inside the
// try, so that one exit handles each exception.
QCoro::Task<ActionOutcome> AnalysisRunController::resume(std::shared_ptr<CodebaseAnalysisConfig> config, QString runId,
                                                         AiSettings settings) {
    // The sandbox is dereferenced below for the limits and the root folder, so a project without
    // one is turned away first.
    if (!config->project->sandbox) co_return ActionRefused{kFolderUnreadable};
    if (!scope_) co_return ActionRefused{kCouldNotCarryOn};
    const std::shared_ptr<MapDatabase> database = scope_->read(mapDatabaseProvider);
    const AnalysisRunStore store(database);
    auto readRun = store.runById(runId);
    const std::optional<AnalysisRun> stored = co_await readRun;
    if (!stored) co_return ActionRefused{kCouldNotCarryOn};
    // Guards against a second session on a run that the current session is still working on.
    if (state() && state()->isRunning() && state()->digest().runId == runId) co_return ActionRefused{kStillGoing};
    auto claimed = claimAnalysisModel(*scope_, stored->mapId, config->displayName(), QStringLiteral("carry on the analysis"));
    if (auto* refused = std::get_if<ActionRefused>(&claimed)) co_return *refused;
    ModelClaim claim = std::move(std::get<ModelClaim>(claimed));
    std::shared_ptr<AnalysisSession> session;
    // An exception is carried out of the handler because co_await is not allowed inside a catch
    // block, and abandonSession has to be awaited.
    std::exception_ptr error;
    try {
        auto loadBasis = loadResumeBasis(database, runId);
        const std::optional<ResumeBasis> basis = co_await loadBasis;
        if (!basis) co_return ActionRefused{kCouldNotCarryOn};
        if (!basis->mapExists)
            co_return ActionRefused{QStringLiteral("The map of this analysis is gone, so there is nothing to carry on.")};
        if (!basis->sheetExists)
            co_return ActionRefused{
                QStringLiteral("The sheet this analysis was building is gone, so there is nothing to carry on.")};
        const AnalysisRunNode* root = basis->rootNode();
        // A stored lens that no longer parses compares unequal to the project's lens and is
        // refused here too. Another model than the run's is refused as well.
        if (!root || !basis->sheetRootId || parseAnalysisLens(basis->run.lens) != config->lens ||
            basis->run.modelId != settings.model)
            co_return ActionRefused{kCouldNotCarryOn};
        const AnalysisRun& run = basis->run;

        // The limits are stored before the session exists, so a later resume starts from these,
        // including a read budget raised by resumeLimits().
        const RunLimits limits = RunLimits::forLens(*config, *config->project->sandbox, basis->resumeLimits());
        auto storeLimits = store.setLimits(runId, limits.toJson());
        co_await storeLimits;
        const QSet<QString> gone = basis->goneKeys();
        if (!gone.isEmpty()) {
            auto markGone = store.markNodesDeleted(runId, gone);
            co_await markGone;
        }
        auto removeUnrecorded = removeUnrecordedNodes(database, basis->unrecorded);
        const QList<DeletedSubtreeSnapshot> snapshots = co_await removeUnrecorded;
        // Counts nodes, not branches, for the log: two snapshots with 3 and 1 nodes give 4.
        int removed = 0;
        for (const DeletedSubtreeSnapshot& snapshot : snapshots) removed += snapshot.nodes.size();
        // Appended after the clean-up, so a failed clean-up leaves no resumed event in the
        // journal.
        const QList<AnalysisRunEvent> resumed{AnalysisRunEvent{0, QStringLiteral("resumed"), OrderedJson::object(), {}}};
        auto appendResumed = store.appendEvents(runId, resumed);
        co_await appendResumed;

        QList<StoredRun> earlier;
        // Only a partial reanalysis compares with earlier runs. Of the runs found on the sheet,
        // those it was not based on are dropped, so a run made there since does not slip in.
        if (basis->reanalysis && !basis->reanalysis->everything) {
            auto loadEarlier = earlierRunsOfSheet(database, run.mapId, *run.sheetId, runId);
            const QList<StoredRun> stored = co_await loadEarlier;
            for (const StoredRun& each : stored)
                if (basis->reanalysis->basedOn.contains(each.run.id)) earlier << each;
        }

        AnalysisSessionSetup setup;
        setup.config = config;
        setup.database = database;
        // From here the setup, and then the session, owns the claim; the session releases it when
        // it closes.
        setup.claim = std::move(claim);
        setup.limits = limits;
        setup.modelLabel = analysisModelLabel(settings);
        setup.rootNodeId = *basis->sheetRootId;
        setup.settings = settings;
        // Built from the stored run and its root node, so new records go under the old run id and
        // root key.
        setup.digest = AnalysisRunDigest{run.id,        run.rootPath, run.mapId, *run.sheetId, run.language,
                                         run.lens,      run.modelId,  root->key, root->kind,   root->title};
        setup.stamper = std::make_shared<EvidenceStamper>(config->project->sandbox);
        setup.startTime = run.startedAt;
        setup.reanalysis = basis->reanalysis.has_value();
        setup.everything = basis->reanalysis && basis->reanalysis->everything;
        setup.earlierRuns = earlier;
        setup.resume = basis;
        session = createSession(std::move(setup));

        logDebug(QStringLiteral("[analysis] run carried on"),
                 {IdLogField(QStringLiteral("lens"), run.lens), IdLogField(QStringLiteral("model"), run.modelId),
                  IntLogField(QStringLiteral("known"), basis->nodes.size()),
                  IntLogField(QStringLiteral("pending"), basis->pendingCount()),
                  IntLogField(QStringLiteral("gone"), gone.size()),
                  IntLogField(QStringLiteral("unrecorded"), basis->unrecorded.size()),
                  IntLogField(QStringLiteral("removed"), removed)});
        // The last await stands before install, so if it throws, the session is abandoned without
        // having been installed.
        auto readMap = database->mapById(run.mapId);
        const std::optional<DbMap> map = co_await readMap;
        install(session, settings, config->project->sandbox->root());
        co_return ActionStarted{session, map ? map->title : config->displayName()};
    } catch (...) {
        error = std::current_exception();
    }
    // The session is null here when the failure came before it was created.
    co_await abandonSession(session, QStringLiteral("[analysis] the run could not be carried on"), error);
    co_return ActionRefused{kCouldNotCarryOn};
}

}  // namespace tarnwell
