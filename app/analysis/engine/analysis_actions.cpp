/*
 * Takes a request to analyse a project from its first check to an installed session.
 * AnalysisActions guards each map with a pending token, finds the stored run to build on, and has
 * reprepareProject turn its folder path into a walked project with usable settings. The
 * AnalysisRunController begin methods then claim the model, create the session, write whatever map
 * rows the run needs and install the session last. Refusals travel back as ActionRefused values,
 * while exceptions in the begin methods end in abandonSession and a general refusal. Coroutines
 * here may outlive the scope, so scope_ or isAlive() is tested again after a wait before the scope
 * is touched.
 */
#include "app/analysis/engine/analysis_actions.h"

#include "app/analysis/engine/analysis_attributes.h"
#include "app/analysis/engine/analysis_resume.h"
#include "app/analysis/engine/evidence_stamper.h"
#include "app/analysis/engine/folder_relocation.h"
#include "app/analysis/engine/run_store.h"
#include "app/analysis/project/folder_survey_texts.h"
#include "app/analysis/project/project_file_system.h"
#include "app/core/uuid.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/db/map_document_provider.h"
#include "app/db/map_rows.h"
#include "app/editor/commands/set_attributes_command.h"
#include "app/library/map_list_providers.h"
#include "app/llm/model_activity.h"
#include "app/logging/logger.h"
#include "app/model/reserved_attributes.h"
#include "app/runtimes/runtime_services.h"
#include "app/settings/ai_settings_provider.h"

#include <algorithm>

namespace tarnwell {

// The parameters are taken by value because a coroutine suspends: the copies live in its frame, so
// the service and both strings last until the lookup has finished.
QCoro::Task<AnalysisModelPresence> askRuntimeForModel(std::shared_ptr<RuntimeDownloadService> runtime, QString baseUrl,
                                                      QString model) {
    auto looking = runtime->lookUpModel(std::move(baseUrl), std::move(model));
    const ModelLookup lookup = co_await std::move(looking);
    // Silence is separated from doubt: no answer gives unreachable, whereas an answer that leaves
    // the presence open breaks out of the switch and gives unknown.
    if (!lookup.answered) co_return AnalysisModelPresence::unreachable;
    switch (lookup.presence) {
    case ModelPresence::present: co_return AnalysisModelPresence::present;
    case ModelPresence::missing: co_return AnalysisModelPresence::missing;
    case ModelPresence::unknown: break;
    }
    co_return AnalysisModelPresence::unknown;
}

const Provider<AnalysisActionServices> analysisActionServicesProvider(
    QStringLiteral("analysisActionServicesProvider"), [](ProviderRef& ref) {
        // The callbacks below can be called after the scope is gone, so they hold a QPointer,
        // which turns null by itself. They then give default settings or no limit instead of
        // reading a dead scope.
        const QPointer<ProviderScope> scope(&ref.scope());
        auto services = std::make_shared<AnalysisActionServices>();
        // Settings are read at each call and not when the services are built, so an action sees
        // the values current at the moment it asks.
        services->aiSettings = [scope] { return scope ? scope->read(aiSettingsProvider)->state() : AiSettings(); };
        services->fileSystem = std::make_shared<LocalFileSystem>();
        const RuntimeCommandOptions options = *ref.watch(runtimeCommandOptionsProvider);
        services->modelPresence = [options](QString runtimeId, QString baseUrl, QString model) {
            return askRuntimeForModel(runtimeServicesFor(runtimeId, options), std::move(baseUrl), std::move(model));
        };
        services->contextLimit = [scope](const QString& key) -> std::optional<ContextLimit> {
            if (!scope) return std::nullopt;
            return scope->read(contextLimitsProvider)->store().lookup(key);
        };
        return services;
    });

// Keyed by map id, so actions on two different maps do not block each other here; the claim on the
// model is a separate check.
const ProviderFamily<PendingActionToken, QString> pendingActionToken(
    QStringLiteral("pendingActionToken"), [](ProviderRef&, const QString&) { return std::make_shared<PendingActionToken>(); });

const Provider<AnalysisActions> analysisActionsProvider(QStringLiteral("analysisActionsProvider"), [](ProviderRef& ref) {
    auto actions = std::make_shared<AnalysisActions>(ref.scope());
    // Retiring makes isAlive() false, so an action still suspended at that moment skips its token
    // release and summary refresh when it wakes. The captured pointer keeps the object alive as
    // long as this callback is held.
    ref.onDispose([actions] { actions->retire(); });
    return actions;
});

// Builds the map in memory only and writes nothing. begin saves the whole document, while
// beginAnotherLens takes just its sheet and root node, so the map title, colours and layout
// settings matter only for a new map. A project called demo under a lens titled T gives the map
// title "demo — T", the sheet title "T" and the root text "demo".
MapDocument newAnalysisMap(AnalysisLens lens, const QString& mapId, const Timestamp& time, const QString& projectName,
                           const QString& rootNodeId, const QString& rootKey, const QString& runId,
                           const QString& sheetId) {
    const LensInfo& info = lensInfoOf(lens);
    MapDocument document;
    document.id = mapId;
    document.title = projectName + QStringLiteral(" — ") + info.title;
    document.sourceFormat = SourceFormat::native;
    document.createdAt = time;
    document.modifiedAt = time;
    // Sheet and root node name each other: the sheet holds rootNodeId and the node holds sheetId.
    // Both must come from the same pair of ids, because beginAgain later finds the root by
    // comparing node ids with the sheet's rootNodeId.
    document.sheets = {MapSheet{sheetId, mapId, info.title, rootNodeId, 0}};
    MapNode root;
    root.id = rootNodeId;
    root.mapId = mapId;
    root.sheetId = sheetId;
    root.text = projectName;
    root.createdAt = time;
    root.modifiedAt = time;
    root.attributes = applyReservedAttributeUpdates(
        {}, {{QString::fromUtf16(analysis_mark::key), rootKey},
             {QString::fromUtf16(analysis_mark::runId), runId},
             {QString::fromUtf16(analysis_mark::runAt), formatRunTimestamp(time)}});
    document.nodes = {root};
    document.settings.edgeColorConfiguration = {
        QStringLiteral("#D32F2F"), QStringLiteral("#1976D2"), QStringLiteral("#2E7D32"), QStringLiteral("#F57C00"),
        QStringLiteral("#7B1FA2"), QStringLiteral("#00838F"), QStringLiteral("#C2185B"), QStringLiteral("#5D4037"),
        QStringLiteral("#0288D1"), QStringLiteral("#689F38"), QStringLiteral("#E64A19"), QStringLiteral("#512DA8")};
    document.settings.autoCompactLayout = false;
    document.settings.fitToViewport = false;
    return document;
}

// Takes the sheet by value so that it outlives the suspended write. Its one caller here runs it
// inside a transaction together with the insert of the root node.
QCoro::Task<> insertAnalysisSheet(std::shared_ptr<MapDatabase> database, MapSheet sheet) {
    SheetsCompanion row;
    row.id = sheet.id;
    row.mapId = sheet.mapId;
    row.title = sheet.title;
    row.rootNodeId = sheet.rootNodeId;
    row.displayOrder = sheet.displayOrder;
    auto write = database->writeThenStamp({sheet.id}, sheet.mapId, TableId::sheets, database->sheets().insert(row));
    co_await write;
}

// The label goes into the session setup for display; the run digest gets the plain model id
// instead, so a changed catalogue name does not alter what identifies the model.
QString analysisModelLabel(const AiSettings& settings) {
    const CatalogueModel* entry = catalogueEntryFor(settings.providerId, settings.model);
    return entry ? entry->displayName : settings.model;
}

QString sheetExistsMessage(AnalysisLens lens) {
    return QStringLiteral("This map already has a sheet for ") + lensInfoOf(lens).title +
           QStringLiteral(". Analyse that one again instead.");
}

// Throws when the scope is gone, as database() does, so callers can use the result without a check
// of their own. Inside runExclusive such an exception still frees the map's pending token before
// it goes on to the caller.
std::shared_ptr<AnalysisRunController> AnalysisActions::controller() const {
    if (!scope_) throw StateError(QStringLiteral("The analysis ended with the application."));
    return scope_->read(analysisRunControllerProvider);
}

std::shared_ptr<MapDatabase> AnalysisActions::database() const {
    if (!scope_) throw StateError(QStringLiteral("The analysis ended with the application."));
    return scope_->read(mapDatabaseProvider);
}

// Wraps an action so that one at a time runs for a map. The token is both the lock and the means
// to cancel: it is the caller's if one was given, else a new one, and it is published through the
// map's PendingActionToken while the action runs.
QCoro::Task<ActionOutcome> AnalysisActions::runExclusive(QString mapId, std::optional<CancelToken> cancel,
                                                         std::function<QCoro::Task<ActionOutcome>(CancelToken)> action) {
    const std::shared_ptr<PendingActionToken> pending = scope_->read(pendingActionToken(mapId));
    // No wait lies between this test and the set below, so a second request on the same thread
    // cannot slip in between. Of two quick requests for one map, the first stores its token and
    // the second finds it and gets kStillGoing.
    if (pending->state()) co_return ActionRefused{kStillGoing};
    const CancelToken token = cancel.value_or(CancelToken());
    pending->set(token);
    // Clears the state only while it still holds this action's token, so a late release cannot
    // wipe the token of another action.
    const auto release = [this, pending, token] {
        if (isAlive() && pending->state() && *pending->state() == token) pending->set(std::nullopt);
    };
    ActionOutcome outcome = ActionRefused{QString()};
    try {
        auto running = action(token);
        outcome = co_await running;
    } catch (...) {
        release();
        throw;
    }
    release();
    // A refusal after a cancel loses its text: a walk cancelled halfway comes back as
    // kCouldNotStart and leaves here with an empty message. ActionStarted passes through even when
    // the token is cancelled, because its session is already installed.
    if (token.isCanceled() && std::holds_alternative<ActionRefused>(outcome)) co_return ActionRefused{QString()};
    co_return outcome;
}

// Runs the checks in order of cost: folder, settings, model, precheck, and the walk of the project
// last. The first failure ends it with a refusal. The model is not claimed here, so a refusal has
// nothing to give back.
QCoro::Task<Preparation> AnalysisActions::reprepareProject(CancelToken cancel, QString movedFolderText,
                                                           AnalysisLens lens, QString failureText, QString rootPath,
                                                           std::optional<QString> storedModel) {
    const AnalysisActionServices services = *scope_->read(analysisActionServicesProvider);
    try {
        auto look = services.fileSystem->typeOf(rootPath);
        if (co_await look != FsKind::directory) co_return ActionRefused{movedFolderText};
    } catch (...) {
        logDebug(QStringLiteral("[analysis] the folder of a run could not be looked at"),
                 {TypeLogField(QStringLiteral("err"), std::current_exception())});
        co_return ActionRefused{movedFolderText};
    }
    const AiSettings settings = services.aiSettings();
    // Prefers the detail of the model status and falls back to the given text when there is no
    // status or its detail is empty.
    const auto detailOr = [](const std::optional<AnalysisModelStatus>& status, const QString& otherwise) {
        return status && !status->detail.isEmpty() ? status->detail : otherwise;
    };
    if (!settings.loaded) co_return ActionRefused{detailOr(analysisModelStatus(settings, std::nullopt, std::nullopt, false), QString())};
    const std::optional<QString> runtimeModel = defaultAnalysisModel(settings.providerId);
    // A stored model must equal the provider's present default. With "a" stored and "b" as default
    // the run is refused with a text naming "a"; a provider without a default refuses it too,
    // since an empty optional differs from a filled one. analyseAnotherLens and reanalyse pass no
    // stored model and so take the present default.
    if (storedModel && storedModel != runtimeModel) co_return ActionRefused{modelMismatchText(*storedModel)};
    const std::optional<QString> model = storedModel ? storedModel : runtimeModel;
    // A stored model that got past the comparison equals the default, so this is reached only when
    // nothing was stored and the provider has no default model.
    if (!model)
        co_return ActionRefused{detailOr(analysisModelStatus(settings, std::nullopt, std::nullopt, false), failureText)};

    auto probe = services.modelPresence(settings.providerId, settings.effectiveBaseUrl(), *model);
    const AnalysisModelPresence presence = co_await probe;
    const std::optional<AnalysisModelStatus> status = analysisModelStatus(settings, presence, std::nullopt, false);
    // All three conditions are needed: the lines below dereference status and its settings, and a
    // problem must stop the run even if settings came with it.
    if (!status || status->problem || !status->settings) co_return ActionRefused{detailOr(status, failureText)};

    // From here on the settings that carry the analysis model are used, not the user's own. The
    // limit key, the precheck and the returned PreparedProject must agree on them, or a context
    // limit learned for one model would be applied to another. The reference points into status,
    // which lives until the coroutine ends.
    const AiSettings& analysisSettings = *status->settings;
    const std::optional<ContextLimit> limit = services.contextLimit(
        modelLimitKey(analysisSettings.providerId, analysisSettings.effectiveBaseUrl(), analysisSettings.model));
    // Comes before the walk, so an unsuitable lens, folder or context limit is refused without
    // first reading through the project.
    const AnalysisPrecheck precheck = precheckAnalysis(services.fileSystem, limit, lens, rootPath, analysisSettings);
    if (const auto* refused = std::get_if<AnalysisPrecheckRefused>(&precheck)) co_return ActionRefused{refused->message};
    const std::shared_ptr<CodebaseAnalysisConfig> config = std::get<AnalysisPrecheckAccepted>(precheck).config;

    auto walk = config->prepared(cancel);
    const ToolSetPreparation prepared = co_await walk;
    // Cancellation is tested before the walk's own result, so a walk that was stopped is not
    // reported as a fault of the project. The isAlive() test below covers a scope that went away
    // meanwhile.
    if (cancel.isCanceled()) co_return ActionRefused{failureText};
    if (const auto* refused = std::get_if<ProjectRefused>(&prepared)) co_return ActionRefused{surveyRefusalText(refused->reason)};
    if (!isAlive()) co_return ActionRefused{failureText};
    co_return PreparedProject{config, analysisSettings};
}

// Adds a lens to a map that already has a run. The newest run of the map, whichever sheet it
// belongs to, supplies the folder and, if the caller names none, the language. Limits are not
// inherited: without a caller's choice they are the standard depth for the new lens.
QCoro::Task<ActionOutcome> AnalysisActions::analyseAnotherLens(QString mapId, AnalysisLens lens,
                                                               std::optional<CancelToken> cancel,
                                                               std::optional<QString> language,
                                                               std::optional<RunLimits> limits) {
    auto action = [this, mapId, lens, language, limits](CancelToken token) -> QCoro::Task<ActionOutcome> {
        // The pending token covers only the starting of a run and is released once the session is
        // installed. After that, this test is what refuses a second run on the map.
        if (isAnalysingMap(mapId)) co_return ActionRefused{kStillGoing};
        auto lookUp = latestRun(mapId);
        const std::optional<AnalysisRun> latest = co_await lookUp;
        if (!latest) co_return ActionRefused{QStringLiteral("This map has no analysis to run again.")};
        auto prepare = reprepareProject(token, kFolderMovedCannotAnalyseAgain, lens, kCouldNotStart, latest->rootPath);
        const Preparation preparation = co_await prepare;
        if (const auto* refused = std::get_if<ActionRefused>(&preparation)) co_return *refused;
        const PreparedProject& project = std::get<PreparedProject>(preparation);
        const RunLimits chosen = limits.value_or(RunLimits::forDepth(AnalysisDepth::standard, lens));
        const std::optional<QString> chosenLanguage = language ? language : latest->language;
        auto begin = controller()->beginAnotherLens(project.config, chosenLanguage, chosen, mapId, project.settings);
        const ActionOutcome outcome = co_await begin;
        // Refreshed whatever the controller answered, because a started session and a refused one
        // both come back here; refusals before this point return without a refresh.
        if (isAlive()) refreshSummary(mapId);
        co_return outcome;
    };
    co_return co_await runExclusive(mapId, cancel, action);
}

// Repeats a stored run on its own sheet. Unlike analyseAnotherLens it takes the lens, language and
// limits from that run, so the caller chooses only the sheet and whether to pass everything.
// Without a sheet id the newest run of the whole map is repeated.
QCoro::Task<ActionOutcome> AnalysisActions::reanalyse(QString mapId, std::optional<CancelToken> cancel, bool everything,
                                                      std::optional<QString> sheetId) {
    auto action = [this, mapId, everything, sheetId](CancelToken token) -> QCoro::Task<ActionOutcome> {
        if (isAnalysingMap(mapId)) co_return ActionRefused{kStillGoing};
        auto lookUp = latestRun(mapId, sheetId);
        const std::optional<AnalysisRun> latest = co_await lookUp;
        const std::optional<AnalysisLens> lens = latest ? parseAnalysisLens(latest->lens) : std::nullopt;
        // A stored lens name that no longer parses, or a run without a sheet, counts as no run at
        // all: beginAgain needs both a lens and a sheet to work on.
        if (!latest || !lens || !latest->sheetId)
            co_return ActionRefused{QStringLiteral("This map has no analysis to run again.")};
        auto prepare = reprepareProject(token, kFolderMovedCannotAnalyseAgain, *lens, kCouldNotStart, latest->rootPath);
        const Preparation preparation = co_await prepare;
        if (const auto* refused = std::get_if<ActionRefused>(&preparation)) co_return *refused;
        const PreparedProject& project = std::get<PreparedProject>(preparation);
        auto begin = controller()->beginAgain(project.config, everything, latest->language,
                                              RunLimits::fromJson(latest->maxLevel, latest->limits), mapId,
                                              project.settings, *latest->sheetId);
        const ActionOutcome outcome = co_await begin;
        if (isAlive()) refreshSummary(mapId);
        co_return outcome;
    };
    co_return co_await runExclusive(mapId, cancel, action);
}

// Adds only the guard of one action per map around resumeRun. No caller's token is passed, so
// runExclusive makes one, which can be reached through pendingActionToken.
QCoro::Task<ActionOutcome> AnalysisActions::resume(QString mapId, QString sheetId) {
    auto action = [this, mapId, sheetId](CancelToken token) { return resumeRun(mapId, sheetId, token); };
    co_return co_await runExclusive(mapId, std::nullopt, action);
}

// Records the dismissal as an event of the sheet's latest run, so it belongs to that run's id and
// not to the sheet or the map. Without a run there is nothing to record.
QCoro::Task<> AnalysisActions::dismissBanner(QString mapId, QString sheetId) {
    const AnalysisRunStore store(database());
    auto lookUp = store.latestRunFor(mapId, sheetId);
    const std::optional<AnalysisRun> latest = co_await lookUp;
    if (!latest) co_return;
    try {
        const QList<AnalysisRunEvent> events{AnalysisRunEvent{0, QStringLiteral("bannerDismissed"), OrderedJson::object(), {}}};
        auto append = store.appendEvents(latest->id, events);
        co_await append;
    } catch (...) {
        logDebug(QStringLiteral("[analysis] the banner could not be remembered as dismissed"),
                 {TypeLogField(QStringLiteral("err"), std::current_exception())});
    }
    if (isAlive()) refreshSummary(mapId);
}

QCoro::Task<std::optional<AnalysisRunSummary>> AnalysisActions::runSummary(QString mapId,
                                                                           std::optional<QString> sheetId) {
    auto compute = computeRunSummary(database(), controller()->liveSessionReader(), mapId, sheetId);
    co_return co_await compute;
}

void AnalysisActions::refreshSummary(const QString& mapId) {
    if (isAlive()) scope_->invalidate(mapRunSummaryProvider(mapId));
}

// True only for a session that is on this map and still running. A finished session on the map, or
// a running one on another map, gives false.
bool AnalysisActions::isAnalysingMap(const QString& mapId) const {
    const std::shared_ptr<AnalysisSession> session = controller()->state();
    return session && session->mapId() == mapId && session->isRunning();
}

QCoro::Task<std::optional<AnalysisRun>> AnalysisActions::latestRun(QString mapId, std::optional<QString> sheetId) {
    const AnalysisRunStore store(database());
    if (!sheetId) {
        auto latest = store.latestRunOfMap(mapId);
        co_return co_await latest;
    }
    auto list = store.runsOfMap(mapId);
    const QList<AnalysisRun> runs = co_await list;
    // The first match is returned, so its being the newest rests on the order in which runsOfMap
    // lists the runs. A run without a sheet cannot match, since sheetId holds a value here.
    for (const AnalysisRun& run : runs)
        if (run.sheetId == sheetId) co_return run;
    co_return std::nullopt;
}

namespace {

}  // namespace

std::variant<ModelClaim, ActionRefused> claimAnalysisModel(ProviderScope& scope, const QString& mapId, const QString& project,
                                                   const QString& verb) {
    ModelClaimResult result =
        scope.read(modelActivityRegistryProvider)->tryBegin(AiActivityKind::analysis, mapId, project);
    // The claim is moved out, not copied; the caller must pass it on into the session setup to
    // keep hold of the model.
    if (auto* granted = std::get_if<ModelClaimGranted>(&result)) return std::move(granted->claim);
    const std::optional<ModelBusyNotice> busy =
        modelBusyText(std::get<ModelClaimRefused>(result).holder, AiActivityKind::analysis, verb);
    return ActionRefused{busy ? busy->message : QStringLiteral("The model is in use.")};
}

// The session is null when the failure came before createSession. An error while closing it is
// swallowed so that the first error, the reason for giving up, is still logged.
QCoro::Task<> abandonSession(std::shared_ptr<AnalysisSession> session, QString message, std::exception_ptr error) {
    if (session) {
        try {
            auto dispose = session->dispose();
            co_await dispose;
        } catch (...) {
        }
    }
    logError(message, error);
}

namespace {

// Needs a config whose sandbox is set, which the begin methods check first. The lens is stored by
// name, the form reanalyse later parses back. A language is kept only if mapLanguageInstruction
// knows it; otherwise the run is recorded without one. rootKey is a parameter because beginAgain
// may use the key of the stored node, while kind and title come from the config.
AnalysisRunDigest digestFor(const CodebaseAnalysisConfig& config, const QString& runId, const QString& mapId,
                            const QString& sheetId, const std::optional<QString>& language, const QString& model,
                            const QString& rootKey) {
    const NodeSpec root = config.rootNodeSpec();
    return AnalysisRunDigest{runId,
                             config.project->sandbox->root(),
                             mapId,
                             sheetId,
                             mapLanguageInstruction(language) ? language : std::nullopt,
                             name(config.lens),
                             model,
                             rootKey,
                             root.kind,
                             root.title};
}

AnalysisSessionSetup setupFor(std::shared_ptr<CodebaseAnalysisConfig> config, std::shared_ptr<MapDatabase> database,
                              ModelClaim claim, const RunLimits& limits, const AiSettings& settings,
                              const QString& rootNodeId, AnalysisRunDigest digest, Timestamp startTime) {
    AnalysisSessionSetup setup;
    // Must come before config is moved on the next line: afterwards the pointer is empty and its
    // sandbox could not be reached.
    setup.stamper = std::make_shared<EvidenceStamper>(config->project->sandbox);
    setup.config = std::move(config);
    setup.database = std::move(database);
    setup.claim = std::move(claim);
    setup.limits = limits;
    setup.modelLabel = analysisModelLabel(settings);
    setup.rootNodeId = rootNodeId;
    setup.settings = settings;
    setup.digest = std::move(digest);
    setup.startTime = startTime;
    return setup;
}

}  // namespace

// Starts a run on a new map. The session is created before the map is saved and installed only
// after the save, so a failed save leaves a session that was never installed and that
// abandonSession can close.
QCoro::Task<ActionOutcome> AnalysisRunController::begin(std::shared_ptr<CodebaseAnalysisConfig> config,
                                                        std::optional<QString> language, RunLimits limits,
                                                        AiSettings settings) {
    // The code below dereferences the sandbox for limits, digest and logging without testing it
    // again, so a config without one must stop here.
    if (!config->project->sandbox) co_return ActionRefused{kFolderUnreadable};
    if (!scope_) co_return ActionRefused{kCouldNotStart};
    // Chosen before the claim because the claim is registered under the map's id.
    const QString mapId = uuidV4();
    auto claimed = claimAnalysisModel(*scope_, mapId, config->displayName(), QStringLiteral("analyse a project"));
    if (auto* refused = std::get_if<ActionRefused>(&claimed)) co_return *refused;
    // Both are declared outside the try because C++ allows no co_await inside a catch handler: the
    // handler only stores the error, and the awaited cleanup follows after it.
    std::shared_ptr<AnalysisSession> session;
    std::exception_ptr error;
    try {
        const std::shared_ptr<MapDatabase> database = scope_->read(mapDatabaseProvider);
        const NodeSpec root = config->rootNodeSpec();
        const QString runId = uuidV4();
        const QString sheetId = uuidV4();
        const QString rootNodeId = uuidV4();
        const Timestamp now = Timestamp::now(database->clock());
        const MapDocument document =
            newAnalysisMap(config->lens, mapId, now, config->displayName(), rootNodeId, root.key, runId, sheetId);
        const RunLimits fitted = RunLimits::forLens(*config, *config->project->sandbox, limits);
        AnalysisRunDigest digest = digestFor(*config, runId, mapId, sheetId, language, settings.model, root.key);
        // The claim moves into the session here, so claimed must not be read afterwards; closing
        // the session is then the way to give it up.
        session = createSession(setupFor(config, database, std::move(std::get<ModelClaim>(claimed)), fitted, settings,
                                         rootNodeId, std::move(digest), now));
        auto save = database->saveMapDocument(document);
        co_await save;
        if (scope_) scope_->invalidate(mapListProvider);
        logDebug(QStringLiteral("[analysis] run begun"),
                 {LogPathField(QStringLiteral("folder"), config->project->sandbox->root()),
                  IdLogField(QStringLiteral("lens"), name(config->lens)), IdLogField(QStringLiteral("model"), settings.model)});
        install(session, settings, config->project->sandbox->root());
        co_return ActionStarted{session, document.title};
    } catch (...) {
        error = std::current_exception();
    }
    co_await abandonSession(session, QStringLiteral("[analysis] the run could not be started"), error);
    co_return ActionRefused{kCouldNotStart};
}

// Puts a further sheet on an existing map. The checks on the map's content run after the claim but
// before createSession, so their refusals have no session to close.
QCoro::Task<ActionOutcome> AnalysisRunController::beginAnotherLens(std::shared_ptr<CodebaseAnalysisConfig> config,
                                                                   std::optional<QString> language, RunLimits limits,
                                                                   QString mapId, AiSettings settings) {
    if (!config->project->sandbox) co_return ActionRefused{kFolderUnreadable};
    if (!scope_) co_return ActionRefused{kCouldNotStart};
    auto claimed = claimAnalysisModel(*scope_, mapId, config->displayName(), QStringLiteral("analyse the project under another lens"));
    if (auto* refused = std::get_if<ActionRefused>(&claimed)) co_return *refused;
    std::shared_ptr<AnalysisSession> session;
    std::exception_ptr error;
    try {
        const std::shared_ptr<MapDatabase> database = scope_->read(mapDatabaseProvider);
        auto readMap = database->mapById(mapId);
        const std::optional<DbMap> map = co_await readMap;
        if (!map) co_return ActionRefused{QStringLiteral("The map is gone, so no lens can be added to it.")};
        auto load = database->loadMapDocument(mapId);
        const MapDocument document = co_await load;
        QSet<QString> sheetIds;
        for (const MapSheet& sheet : document.sheets) sheetIds.insert(sheet.id);
        auto listRuns = AnalysisRunStore(database).runsOfMap(mapId);
        const QList<AnalysisRun> runs = co_await listRuns;
        // A lens counts as taken only while the sheet of one of its runs is still in the map. With
        // a run of lens A on sheet S1 and one of lens B on a deleted sheet S2, asking for A is
        // refused and asking for B is allowed.
        const bool taken = std::any_of(runs.begin(), runs.end(), [&](const AnalysisRun& run) {
            return parseAnalysisLens(run.lens) == config->lens && run.sheetId && sheetIds.contains(*run.sheetId);
        });
        if (taken) co_return ActionRefused{sheetExistsMessage(config->lens)};

        const NodeSpec root = config->rootNodeSpec();
        const QString runId = uuidV4();
        const QString sheetId = uuidV4();
        const QString rootNodeId = uuidV4();
        const Timestamp now = Timestamp::now(database->clock());
        // A throwaway document that is never saved; it gives the new sheet and root the same shape
        // and marks as those of a new map.
        const MapDocument scratch =
            newAnalysisMap(config->lens, mapId, now, config->displayName(), rootNodeId, root.key, runId, sheetId);
        AnalysisRunDigest digest = digestFor(*config, runId, mapId, sheetId, language, settings.model, root.key);
        const RunLimits fitted = RunLimits::forLens(*config, *config->project->sandbox, limits);
        session = createSession(setupFor(config, database, std::move(std::get<ModelClaim>(claimed)), fitted, settings,
                                         rootNodeId, std::move(digest), now));
        MapSheet sheet = scratch.sheets.first();
        // Replaces the 0 that newAnalysisMap sets. With two sheets at 0 and 1, the new one gets 2
        // and stands last.
        sheet.displayOrder = document.sheets.size();
        const MapNode rootNode = scratch.nodes.first();
        // Both rows are written in one transaction, so a failure cannot leave a sheet whose
        // rootNodeId points to no node. The values are captured by copy, as the work runs across
        // waits.
        auto write = database->inTransaction([database, sheet, rootNode]() -> QCoro::Task<> {
            auto insertSheet = insertAnalysisSheet(database, sheet);
            co_await insertSheet;
            auto insertRoot = database->insertNode(nodesCompanionFromNode(rootNode));
            co_await insertRoot;
        });
        co_await write;
        if (scope_) scope_->invalidate(mapDocumentProvider(mapId));
        logDebug(QStringLiteral("[analysis] another lens begun"),
                 {IdLogField(QStringLiteral("lens"), name(config->lens)),
                  IntLogField(QStringLiteral("sheets"), document.sheets.size() + 1)});
        install(session, settings, config->project->sandbox->root());
        co_return ActionStarted{session, map->title};
    } catch (...) {
        error = std::current_exception();
    }
    co_await abandonSession(session, QStringLiteral("[analysis] another lens could not be begun"), error);
    co_return ActionRefused{kCouldNotStart};
}

// Runs again on a sheet that exists. It writes no sheet or node itself: the session gets the
// stored root's id, a new run id and the earlier runs to build on.
QCoro::Task<ActionOutcome> AnalysisRunController::beginAgain(std::shared_ptr<CodebaseAnalysisConfig> config,
                                                             bool everything, std::optional<QString> language,
                                                             RunLimits limits, QString mapId, AiSettings settings,
                                                             QString sheetId) {
    if (!config->project->sandbox) co_return ActionRefused{kFolderUnreadable};
    if (!scope_) co_return ActionRefused{kCouldNotStart};
    auto claimed = claimAnalysisModel(*scope_, mapId, config->displayName(), QStringLiteral("analyse the project again"));
    if (auto* refused = std::get_if<ActionRefused>(&claimed)) co_return *refused;
    std::shared_ptr<AnalysisSession> session;
    std::exception_ptr error;
    try {
        const std::shared_ptr<MapDatabase> database = scope_->read(mapDatabaseProvider);
        auto readMap = database->mapById(mapId);
        const std::optional<DbMap> map = co_await readMap;
        if (!map) co_return ActionRefused{QStringLiteral("The map is gone, so there is nothing to analyse again.")};
        auto load = database->loadMapDocument(mapId);
        const MapDocument document = co_await load;
        const auto sheet = std::find_if(document.sheets.begin(), document.sheets.end(),
                                        [&](const MapSheet& each) { return each.id == sheetId; });
        // Stays null if the sheet is gone or if its root node is, and both cases end in the same
        // refusal. It points into document, which therefore has to live until the setup is built.
        const MapNode* rootNode = nullptr;
        if (sheet != document.sheets.end())
            for (const MapNode& node : document.nodes)
                if (node.id == sheet->rootNodeId) rootNode = &node;
        if (!rootNode)
            co_return ActionRefused{
                QStringLiteral("The sheet this analysis built is gone, so there is nothing to analyse again.")};

        // Pruning comes before loading, so the session is not handed runs that have just been
        // deleted.
        auto prune = AnalysisRunStore(database).deleteRunsOfSheet(sheetId);
        const int pruned = co_await prune;
        auto loadEarlier = earlierRunsOfSheet(database, mapId, sheetId, std::nullopt);
        const QList<StoredRun> earlier = co_await loadEarlier;

        const NodeSpec root = config->rootNodeSpec();
        const RunLimits fitted = RunLimits::forLens(*config, *config->project->sandbox, limits);
        // The key on the stored root wins over the one computed from the config: with "k1" on the
        // node and "k2" from the config, the digest carries "k1" and so agrees with the node in
        // the map. The config's key serves only when the node has none.
        AnalysisRunDigest digest = digestFor(*config, uuidV4(), mapId, sheetId, language, settings.model,
                                             analysisKeyOf(*rootNode).value_or(root.key));
        AnalysisSessionSetup setup = setupFor(config, database, std::move(std::get<ModelClaim>(claimed)), fitted,
                                              settings, rootNode->id, std::move(digest), Timestamp::now(database->clock()));
        // Set only on this path; the other two begin methods leave these fields as
        // AnalysisSessionSetup initialises them.
        setup.reanalysis = true;
        setup.everything = everything;
        setup.earlierRuns = earlier;
        session = createSession(std::move(setup));
        logDebug(QStringLiteral("[analysis] run begun again"),
                 {IdLogField(QStringLiteral("lens"), name(config->lens)), IdLogField(QStringLiteral("model"), settings.model),
                  BoolLogField(QStringLiteral("everything"), everything),
                  IntLogField(QStringLiteral("earlierRuns"), earlier.size()), IntLogField(QStringLiteral("pruned"), pruned)});
        install(session, settings, config->project->sandbox->root());
        co_return ActionStarted{session, map->title};
    } catch (...) {
        error = std::current_exception();
    }
    co_await abandonSession(session, QStringLiteral("[analysis] the run could not be begun again"), error);
    co_return ActionRefused{kCouldNotStart};
}

}  // namespace tarnwell
