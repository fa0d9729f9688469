/*
 * Holds the values behind the analysis set-up page and runs its slow work as coroutines: surveying
 * the folder, finding its earlier maps, asking the runtime for the model, setting a runtime up and
 * starting a run. Changes go out through changed(), after which the page can read the fields and
 * call check() for what blocks the start. initialise() connects the sources the state follows, and
 * leave() ends its work. Because the state may be gone when a coroutine resumes, each keeps its
 * own copy of the shared open_ flag and tests it before touching members; generation counters
 * discard answers that a newer request has overtaken.
 */
#include "app/analysis/ui/analysis_setup_state.h"

#include "app/analysis/engine/analysis_actions.h"
#include "app/analysis/project/folder_survey_texts.h"
#include "app/analysis/ui/system_seams_widget.h"
#include "app/core/async.h"
#include "app/db/database_providers.h"
#include "app/llm/learned_limits.h"
#include "app/logging/logger.h"
#include "app/runtimes/download_queue.h"
#include "app/runtimes/model_downloads_panel.h"
#include "app/settings/ai_settings_provider.h"
#include "app/settings/screen/settings_screen.h"
#include "app/ui/awaited_dialog.h"
#include "app/ui/page_stack.h"

#include <qcoro/qcorosignal.h>

#include <QLocale>
#include <QWidget>

namespace tarnwell {

namespace {

// Completes once the Settings page has been taken off the stack again.
QCoro::Task<> openSettingsAndWait(QPointer<ProviderScope> scope, QPointer<QWidget> context) {
    // Without a page stack around the context there is nowhere to show Settings, so the wait ends
    // at once.
    PageStack* stack = context ? PageStack::of(context) : nullptr;
    if (!scope || !stack) co_return;
    const auto popped = std::make_shared<DialogWatch>();
    stack->pushFrom(context, new SettingsScreen(*scope, SettingsLaunch{SettingsTab::ai, false}),
                    [popped] { popped->close(0); });
    // The result is tested first because a page closed before this point has already sent its
    // signal, and waiting for it would never end.
    if (!popped->result) co_await qCoro(popped.get(), &DialogWatch::closed);
}

// Looks for the provider's default analysis model, not for the model named in the settings. The
// entry is returned as a copy, since the pointer leads into the queue's own state.
std::optional<DownloadEntry> analysisDownloadEntry(ProviderScope& scope, const AiSettings& settings) {
    const std::optional<QString> model = defaultAnalysisModel(settings.providerId);
    if (!model) return std::nullopt;
    const DownloadEntry* entry = scope.read(downloadQueueProvider)->state().entry(DownloadKey{*model, settings.providerId});
    return entry ? std::optional<DownloadEntry>(*entry) : std::nullopt;
}

}  // namespace

const Provider<AnalysisSetupServices> analysisSetupServicesProvider(
    QStringLiteral("analysisSetupServicesProvider"), [](ProviderRef& ref) {
        // The functions below can be called after the scope has gone, so they hold a guarded
        // pointer and test it.
        const QPointer<ProviderScope> scope(&ref.scope());
        auto services = std::make_shared<AnalysisSetupServices>();
        services->pickFolder = [](std::optional<QString> initial) { return chooseFolderWithDialog(nullptr, initial); };
        services->openSettings = [scope](QPointer<QWidget> context) { return openSettingsAndWait(scope, context); };
        // With a model it queues the download and opens the list; without one it only opens the
        // list. The captured scope is used before the first wait only, so the coroutine does not
        // need the lambda's captures after it resumes.
        services->getModel = [scope](QPointer<QWidget> context, QString runtimeId, QString baseUrl,
                                     std::optional<QString> model) -> QCoro::Task<> {
            if (!scope) co_return;
            const std::shared_ptr<DownloadQueueNotifier> queue = scope->read(downloadQueueProvider);
            // Queued without waiting: the downloads show at once with the new entry.
            if (model) detach([](QCoro::Task<bool> queued) -> QCoro::Task<> { co_await std::move(queued); }(
                           queue->enqueue(baseUrl, *model, runtimeId)));
            co_await showDownloadsDialog(context, queue, runtimeId, baseUrl);
        };
        services->setUpRuntime = [scope](QString runtimeId, QString baseUrl,
                                         QString model) -> QCoro::Task<ProvisionOutcome> {
            // Without a scope nothing can be set up, which is reported as a cancelled set-up and
            // not as an error.
            if (!scope) co_return ProvisionOutcome::canceled;
            auto running = scope->read(runtimeProvisionerFamily(runtimeId))->provision(baseUrl, model);
            co_return co_await std::move(running);
        };
        services->platformLocale = [] { return QLocale::system().name(); };
        return services;
    });

// Gives no reason only when a scan has finished with success. A scan in progress outweighs an
// outcome that is present, and a missing or cancelled outcome counts as still reading.
std::optional<QString> folderBlockingReason(bool surveying, const std::optional<FolderScanOutcome>& outcome) {
    if (!surveying && outcome) {
        if (const auto* failed = std::get_if<FolderScanFailed>(&*outcome)) return surveyRefusalText(failed->reason);
        if (std::holds_alternative<FolderScanned>(*outcome)) return std::nullopt;
    }
    return QStringLiteral("Still reading the folder\u2026");
}

AnalysisSetupState::AnalysisSetupState(ProviderScope& scope, std::function<void(QString, QString)> openMap)
    : scope_(&scope), openMap_(std::move(openMap)) {}

AnalysisSetupState::~AnalysisSetupState() { leave(); }

// Connections use this object as their receiver, so Qt drops them when it is destroyed.
void AnalysisSetupState::initialise() {
    if (!scope_) return;
    mapLanguage = languageNameForLocale(scope_->read(analysisSetupServicesProvider)->platformLocale());
    const std::shared_ptr<AiSettingsNotifier> settings = scope_->read(aiSettingsProvider);
    connect(settings.get(), &NotifierBase::changed, this, [this] { onAiSettings(aiSettings()); });
    connect(scope_->read(modelActivityRegistryProvider).get(), &NotifierBase::changed, this, &AnalysisSetupState::changed);
    connect(scope_->read(contextLimitsProvider).get(), &NotifierBase::changed, this, &AnalysisSetupState::changed);
    const std::shared_ptr<DownloadQueueNotifier> queue = scope_->read(downloadQueueProvider);
    // A download of the analysis model that ends makes the page ask the runtime again.
    connect(queue.get(), &NotifierBase::changed, this,
            [this, shown = std::optional<DownloadEntry>()]() mutable {
                const std::optional<DownloadEntry> now = analysisDownloadEntry(*scope_, aiSettings());
                // shown lives in the lambda between calls and holds the entry of the previous
                // notification. Progress with an unchanged status only emits changed(); when an
                // active entry disappears, the status goes from a value to none and the runtime is
                // asked again.
                const bool statusChanged = (shown ? std::optional(shown->status) : std::nullopt) !=
                                           (now ? std::optional(now->status) : std::nullopt);
                shown = now;
                Q_EMIT changed();
                if (statusChanged && (!now || !now->isActive())) detach(refreshModelStatus());
            });
    // Takes in the settings as they are now, since the connection above reports later changes
    // only.
    onAiSettings(aiSettings());
}

// Runs once; later calls, such as the one from the destructor, return at the flag. The flag goes
// down and the generations go up before the tokens are cancelled, so a coroutine woken by the
// cancelling already finds the page closed.
void AnalysisSetupState::leave() {
    if (!*open_) return;
    *open_ = false;
    scrollEdges.dispose();
    ++folderGeneration;
    ++modelGeneration;
    const QString reason = QStringLiteral("the set-up was left");
    if (surveyCancel) surveyCancel->cancel(reason);
    if (startCancel) startCancel->cancel(reason);
}

AiSettings AnalysisSetupState::aiSettings() const {
    return scope_ ? scope_->read(aiSettingsProvider)->state() : AiSettings();
}

// The comparison needs the former settings, so it comes before they are overwritten. Other changes
// still emit changed(), because check() reads the settings itself.
void AnalysisSetupState::onAiSettings(const AiSettings& next) {
    const bool refresh = analysisSetupNeedsRefresh(lastSettings_, next);
    lastSettings_ = next;
    Q_EMIT changed();
    if (refresh) detach(refreshModelStatus());
}

// The folder /work/shop with the subproject packages/web gives /work/shop/packages/web. Empty
// segments are skipped, so a doubled or leading slash in the subproject's path adds nothing.
std::optional<QString> AnalysisSetupState::projectPath() const {
    if (!folder) return std::nullopt;
    if (!subproject) return folder;
    QString path = *folder;
    for (const QString& segment : subproject->path.split(u'/', Qt::SkipEmptyParts)) path += u'/' + segment;
    return path;
}

// Used by check() to show whether a start is possible and again by start(), which takes its
// configuration from the accepted result. The context limit is looked up by provider, address and
// model together.
AnalysisPrecheck AnalysisSetupState::precheck(const AiSettings& settings, const QString& path) const {
    if (!scope_) return AnalysisPrecheckRefused{kCouldNotStart};
    const std::shared_ptr<AnalysisActionServices> services = scope_->read(analysisActionServicesProvider);
    const std::optional<ContextLimit> limit =
        services->contextLimit(modelLimitKey(settings.providerId, settings.effectiveBaseUrl(), settings.model));
    return precheckAnalysis(services->fileSystem, limit, lens, path, settings);
}

// Works everything out from the current fields and stores nothing, so it can be called after each
// changed().
AnalysisSetupCheck AnalysisSetupState::check() const {
    AnalysisSetupCheck result;
    if (!scope_) return result;
    const AiSettings settings = aiSettings();
    const std::optional<DownloadEntry> download = analysisDownloadEntry(*scope_, settings);
    const bool downloadRunning = download && download->isActive();
    result.modelStatus = analysisModelStatus(settings, modelPresence, std::nullopt, downloadRunning);
    if (result.modelStatus && result.modelStatus->settings) {
        // Runs even before a folder is chosen, then with an empty path.
        result.precheck = precheck(*result.modelStatus->settings, projectPath().value_or(QString()));
        const auto* refused = std::get_if<AnalysisPrecheckRefused>(&*result.precheck);
        // A refusal is fed back into the model status only when the model has no problem of its
        // own. Its message can then appear as the status detail and so among the blocking reasons;
        // a problem already found keeps its own text.
        if (refused && !result.modelStatus->problem)
            result.modelStatus = analysisModelStatus(settings, modelPresence, refused->message, downloadRunning);
    }

    if (!folder)
        result.blockingReasons << QStringLiteral("Choose a project folder.");
    else if (const std::optional<QString> reason = folderBlockingReason(surveying, surveyOutcome))
        result.blockingReasons << *reason;
    // The status detail doubles as a blocking reason, so a status with any detail text keeps
    // Analyse disabled.
    if (result.modelStatus && !result.modelStatus->detail.isEmpty()) result.blockingReasons << result.modelStatus->detail;
    // Earlier maps block the start until the user decides about them. Neither a lookup that has
    // not finished (no value) nor one that found nothing (empty list) blocks.
    if (folderMaps && !folderMaps->isEmpty() && !earlierDismissed)
        result.blockingReasons << QStringLiteral("This folder already has a map: choose above what to do with it.");

    // Kept apart from the blocking reasons, yet it disables Analyse just as they do.
    result.busyNotice = modelBusyText(scope_->read(modelActivityRegistryProvider)->current(), AiActivityKind::analysis,
                                      QStringLiteral("analyse a project"));
    result.analyseEnabled = result.blockingReasons.isEmpty() && !result.busyNotice && !starting && result.modelStatus &&
                            result.modelStatus->settings && result.precheck &&
                            std::holds_alternative<AnalysisPrecheckAccepted>(*result.precheck);
    return result;
}

// Clears the last start problem, since the precheck depends on the lens. A change of depth or
// language leaves that problem in place.
void AnalysisSetupState::chooseLens(AnalysisLens next) {
    lens = next;
    startProblem.reset();
    Q_EMIT changed();
}

void AnalysisSetupState::chooseDepth(AnalysisDepth next) {
    depth = next;
    Q_EMIT changed();
}

void AnalysisSetupState::chooseLanguage(const QString& name) {
    if (name.isEmpty()) return;
    mapLanguage = name;
    Q_EMIT changed();
}

// The maps stay known; only the flag changes. It holds until another folder or subproject is
// selected, which sets it back.
void AnalysisSetupState::dismissEarlier() {
    earlierDismissed = true;
    Q_EMIT changed();
}

// Does nothing if a start is under way, no folder is chosen or the precheck refuses.
// Configuration, limits and language are fixed before the first wait, so choices changed while it
// runs do not reach this run.
QCoro::Task<> AnalysisSetupState::start(AiSettings settings) {
    const std::optional<QString> path = projectPath();
    if (starting || !path) co_return;
    const AnalysisPrecheck checked = precheck(settings, *path);
    const auto* accepted = std::get_if<AnalysisPrecheckAccepted>(&checked);
    if (!accepted) co_return;
    const std::shared_ptr<CodebaseAnalysisConfig> config = accepted->config;
    const RunLimits limits = RunLimits::forDepth(depth, lens);
    const QString language = mapLanguage;

    // These copies outlive the state. After a wait, members may be used only while *open is still
    // true.
    const std::shared_ptr<bool> open = open_;
    const QPointer<ProviderScope> scope = scope_;
    const CancelToken token;
    starting = true;
    startProblem.reset();
    startCancel = token;
    Q_EMIT changed();

    std::optional<QString> problem;
    std::optional<ActionStarted> started;
    std::exception_ptr error;
    try {
        auto preparing = config->prepared(token);
        const ToolSetPreparation preparation = co_await std::move(preparing);
        // If the page was left, Stop was pressed or the scope went away during the preparation, no
        // run begins and no problem is shown; the clean-up below still applies.
        if (*open && !token.isCanceled() && scope) {
            // The token holds the start back only until here: the run, once begun, is stopped
            // from its own panel, so Stop goes away now rather than promise what it cannot do.
            if (startCancel == token) startCancel.reset();
            Q_EMIT changed();
            if (const auto* refused = std::get_if<ProjectRefused>(&preparation)) {
                problem = surveyRefusalText(refused->reason);
            } else {
                auto beginning = scope->read(analysisRunControllerProvider)->begin(config, language, limits, settings);
                const ActionOutcome outcome = co_await std::move(beginning);
                // A refusal with an empty message ends the start without showing a problem.
                if (const auto* refusedBegin = std::get_if<ActionRefused>(&outcome)) {
                    if (!refusedBegin->message.isEmpty()) problem = refusedBegin->message;
                } else {
                    started = std::get<ActionStarted>(outcome);
                }
            }
        }
    } catch (...) {
        // The error is kept until the fields are reset, otherwise the page would stay in its
        // starting state. It is thrown again afterwards for the caller.
        error = std::current_exception();
    }
    if (*open) {
        // Clears the token only if it is still the one made by this start. After a run was begun
        // it has already been cleared above.
        if (startCancel == token) startCancel.reset();
        starting = false;
        startProblem = problem;
        Q_EMIT changed();
    }
    if (error) std::rethrow_exception(error);
    // *open is tested again because listeners of changed() may have left the page. Testing it
    // first also keeps openMap_ from being read on a destroyed state. Nothing follows the call, as
    // opening the map may close the page.
    if (started && *open && openMap_) openMap_(started->session->mapId(), started->mapTitle);
}

// Re-analyses an earlier map or adds the chosen lens to it, then opens that map. The entry is
// taken by value because it must last through the waits.
QCoro::Task<> AnalysisSetupState::runAndOpen(AnalysedMap entry, EarlierAnalysisAction action,
                                             std::function<QCoro::Task<bool>()> confirmRemote) {
    if (starting) co_return;
    const std::shared_ptr<bool> open = open_;
    const QPointer<ProviderScope> scope = scope_;
    // The question comes before anything is marked as started, so a refusal leaves the state as it
    // was.
    auto asking = confirmRemote();
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !*open || !scope) co_return;

    const CancelToken token;
    starting = true;
    startProblem.reset();
    startCancel = token;
    Q_EMIT changed();

    std::optional<ActionOutcome> outcome;
    std::exception_ptr error;
    try {
        const std::shared_ptr<AnalysisActions> actions = scope->read(analysisActionsProvider);
        // Re-analysing passes on only the map and the token. The lens, language and depth chosen
        // on the page count for the added lens alone.
        if (action == EarlierAnalysisAction::reanalyse) {
            auto running = actions->reanalyse(entry.overview.mapId, token);
            outcome = co_await std::move(running);
        } else {
            auto running = actions->analyseAnotherLens(entry.overview.mapId, lens, token, mapLanguage,
                                                       RunLimits::forDepth(depth, lens));
            outcome = co_await std::move(running);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (*open) {
        if (startCancel == token) startCancel.reset();
        starting = false;
        // outcome is empty if the action threw, and the conditional then gives a null pointer. A
        // refusal without a message leaves the problem cleared.
        if (const auto* refused = outcome ? std::get_if<ActionRefused>(&*outcome) : nullptr;
            refused && !refused->message.isEmpty())
            startProblem = refused->message;
        Q_EMIT changed();
    }
    if (error) std::rethrow_exception(error);
    // Opens the map by the id and title of the earlier entry, since both actions were asked to
    // work on that map.
    if (outcome && std::holds_alternative<ActionStarted>(*outcome) && *open) openEarlierMap(entry);
}

void AnalysisSetupState::openEarlierMap(const AnalysedMap& entry) {
    if (openMap_) openMap_(entry.overview.mapId, entry.title);
}

// Reads the member flag, so a coroutine must test its own copy first: after a wait this object may
// no longer exist.
void AnalysisSetupState::refreshIfOpen() {
    if (*open_) detach(refreshModelStatus());
}

std::shared_ptr<RuntimeProvisioner> AnalysisSetupState::provisionerOf(const QString& runtimeId) const {
    return scope_ ? scope_->read(runtimeProvisionerFamily(runtimeId)) : nullptr;
}

// True in every phase but the three final ones, so a phase added to the enum counts as running
// until it is listed here. With no set-up shown it is false.
bool AnalysisSetupState::provisioningRuns() const {
    const std::shared_ptr<RuntimeProvisioner> provisioner = provisioning ? provisionerOf(provisioning->runtimeId) : nullptr;
    if (!provisioner) return false;
    const ProvisionPhase phase = provisioner->state().phase;
    return phase != ProvisionPhase::ready && phase != ProvisionPhase::failed && phase != ProvisionPhase::canceled;
}

// Ready moves on to the model, and a cancelled set-up without notes closes by itself. A failed
// one, or a cancelled one with notes, stays shown so that its result can be read.
void AnalysisSetupState::onProvisionerChanged() {
    if (!provisioning || !*open_) return;
    const std::shared_ptr<RuntimeProvisioner> provisioner = provisionerOf(provisioning->runtimeId);
    if (!provisioner) return;
    const RuntimeSetupState& setUp = provisioner->state();
    if (setUp.phase == ProvisionPhase::ready)
        detach(afterProvisioning(setUp.modelPresent));
    else if (setUp.phase == ProvisionPhase::canceled && setUp.notes.isEmpty())
        closeProvisioning();
    else
        // Whether the page may be closed follows the phase.
        Q_EMIT changed();
}

// Can be reached twice for one set-up, from the provisioner's signal and from the outcome awaited
// in onModelAction. The first call empties provisioning and the second returns here, so the
// download is not requested twice.
QCoro::Task<> AnalysisSetupState::afterProvisioning(bool ready) {
    if (!provisioning || !*open_) co_return;
    const RuntimeProvisioning former = *std::exchange(provisioning, std::nullopt);
    disconnect(provisionerWatch_);
    Q_EMIT changed();
    const std::shared_ptr<bool> open = open_;
    // The runtime is ready but the model is missing, so its download is queued and the list shown.
    // The former target is used because provisioning is already empty.
    if (!ready && scope_) {
        auto fetching = scope_->read(analysisSetupServicesProvider)
                            ->getModel(provisioningContext_, former.runtimeId, former.baseUrl, former.model);
        co_await std::move(fetching);
    }
    if (*open) refreshIfOpen();
}

// The watch is cut along with the target, so later changes of the provisioner no longer reach this
// state. The model is asked for again, as the set-up may have changed what the runtime has.
void AnalysisSetupState::closeProvisioning() {
    if (!provisioning) return;
    provisioning.reset();
    disconnect(provisionerWatch_);
    Q_EMIT changed();
    refreshIfOpen();
}

// Status and context are taken by value because they are used across waits. Opening Settings or
// the downloads ends with a refresh at the bottom, since either may have changed the model's
// state; the other cases return earlier.
QCoro::Task<> AnalysisSetupState::onModelAction(AnalysisModelAction action, AnalysisModelStatus status,
                                                QPointer<QWidget> context) {
    if (!scope_) co_return;
    const std::shared_ptr<bool> open = open_;
    const std::shared_ptr<AnalysisSetupServices> services = scope_->read(analysisSetupServicesProvider);
    switch (action) {
    case AnalysisModelAction::checkAgain:
        co_await refreshModelStatus();
        co_return;
    case AnalysisModelAction::openSettings: {
        auto opening = services->openSettings(context);
        co_await std::move(opening);
        break;
    }
    case AnalysisModelAction::showDownloads: {
        if (!status.settings) co_return;
        // No model is passed, so the list opens without queueing anything.
        auto showing = services->getModel(context, status.settings->providerId, status.settings->effectiveBaseUrl(),
                                          std::nullopt);
        co_await std::move(showing);
        break;
    }
    case AnalysisModelAction::getModel: {
        // Only one set-up can be shown at a time; a second request is ignored while one is
        // present.
        if (!status.settings || provisioning) co_return;
        const RuntimeProvisioning target{status.settings->effectiveBaseUrl(), status.settings->providerId,
                                         status.settings->model};
        // The target and the watch are in place before the set-up begins, so changes it reports
        // early already reach onProvisionerChanged.
        provisioning = target;
        provisioningContext_ = context;
        provisionerWatch_ = connect(provisionerOf(target.runtimeId).get(), &NotifierBase::changed, this,
                                    &AnalysisSetupState::onProvisionerChanged);
        Q_EMIT changed();
        std::optional<ProvisionOutcome> outcome;
        try {
            auto settingUp = services->setUpRuntime(target.runtimeId, target.baseUrl, target.model);
            outcome = co_await std::move(settingUp);
        } catch (...) {
            logError(QStringLiteral("[code-analysis] provisioning ended with an error"), std::current_exception());
        }
        if (!*open) co_return;
        // No outcome means that the set-up threw. The error has been logged, and the form comes
        // back.
        if (!outcome) {
            closeProvisioning();
        } else if (*outcome == ProvisionOutcome::ready || *outcome == ProvisionOutcome::needsDownload) {
            auto leaving = afterProvisioning(*outcome == ProvisionOutcome::ready);
            co_await std::move(leaving);
        }
        // A set-up that failed or was cancelled stays shown with its result until it is closed.
        co_return;
    }
    }
    if (*open) refreshIfOpen();
}

// Asks first for the stored pace and then for the model's presence. If a refresh with generation 5
// begins while the one with 4 is waiting, the answer to 4 no longer matches modelGeneration and is
// dropped.
QCoro::Task<> AnalysisSetupState::refreshModelStatus() {
    if (!scope_) co_return;
    const std::shared_ptr<bool> open = open_;
    const int generation = ++modelGeneration;
    const AiSettings settings = aiSettings();
    const std::optional<QString> model = defaultAnalysisModel(settings.providerId);
    // Answers to the former question are cleared at once, so they are not shown for new settings.
    // changed() is sent only if there was something to clear.
    if (modelPresence || storedPace) {
        modelPresence.reset();
        storedPace.reset();
        Q_EMIT changed();
    }
    // The generation was raised before this return, so an older request is dropped even when no
    // new one can be made.
    if (!settings.loaded || !model) co_return;
    const AnalysisPaceStore paces = *scope_->read(paceReaderProvider);
    const auto presenceOf = scope_->read(analysisActionServicesProvider)->modelPresence;
    auto reading = paces.readStoredPace(settings.providerId, *model);
    const std::optional<AnalysisPace> pace = co_await std::move(reading);
    if (!*open || generation != modelGeneration) co_return;
    // Published before the runtime is asked, so the pace does not have to wait for a slow answer.
    storedPace = pace;
    Q_EMIT changed();
    // Stays in force if the question throws, so a failed request shows as an unreachable runtime
    // and not as an endless check.
    AnalysisModelPresence presence = AnalysisModelPresence::unreachable;
    try {
        auto asking = presenceOf(settings.providerId, settings.effectiveBaseUrl(), *model);
        presence = co_await std::move(asking);
    } catch (...) {
        logWarn(QStringLiteral("[code-analysis] the runtime could not be asked for its models"),
                {IdLogField(QStringLiteral("runtime"), settings.providerId),
                 TypeLogField(QStringLiteral("err"), std::current_exception())});
    }
    if (!*open || generation != modelGeneration) co_return;
    modelPresence = presence;
    Q_EMIT changed();
}

// Drops the subproject and the kept survey, as both belong to the former folder. Passing no path
// clears the choice.
QCoro::Task<> AnalysisSetupState::chooseFolder(std::optional<QString> path) {
    folder = path;
    folderSurvey.reset();
    subproject.reset();
    co_await selectFolder(std::move(path), true);
}

// Resets what is known about the folder, then surveys the path and looks up its maps. keep is true
// only for a whole folder, whose survey is stored for a later return from a subproject.
QCoro::Task<> AnalysisSetupState::selectFolder(std::optional<QString> path, bool keep) {
    if (!scope_) co_return;
    const std::shared_ptr<bool> open = open_;
    // Raised before the old survey is cancelled, so whatever that survey still returns is already
    // out of date.
    const int generation = ++folderGeneration;
    if (surveyCancel) surveyCancel->cancel(QStringLiteral("another folder was chosen"));
    surveyCancel = path ? std::optional<CancelToken>(CancelToken()) : std::nullopt;
    startProblem.reset();
    surveyOutcome.reset();
    surveying = path.has_value();
    folderMaps.reset();
    earlierDismissed = false;
    Q_EMIT changed();
    if (!path) co_return;

    // Copied because the member may hold another token, or none, by the time the survey ends.
    const CancelToken cancel = *surveyCancel;
    const std::shared_ptr<ProjectFileSystem> fileSystem = scope_->read(analysisActionServicesProvider)->fileSystem;
    // Runs beside the survey under the same generation, so earlier maps can appear before a long
    // survey has finished.
    detach(lookUpMapsOfFolder(*path, generation));
    // This failure is what remains if the survey throws, so the page shows a refusal and does not
    // stay on reading.
    FolderScanOutcome found = FolderScanFailed{QStringLiteral("folder")};
    try {
        auto survey = surveyProjectFolder(*path, cancel, fileSystem, nullptr);
        found = co_await std::move(survey);
    } catch (...) {
        logError(QStringLiteral("[code-analysis] the folder could not be read"), std::current_exception());
    }
    // A cancelled survey changes nothing here: the code that cancelled it has already set the new
    // state or left the page.
    if (!*open || generation != folderGeneration || std::holds_alternative<FolderScanCancelled>(found)) co_return;
    surveyOutcome = found;
    surveying = false;
    if (const auto* scanned = std::get_if<FolderScanned>(&found); scanned && keep) folderSurvey = scanned->survey;
    Q_EMIT changed();
}

QCoro::Task<> AnalysisSetupState::lookUpMapsOfFolder(QString path, int generation) {
    const QPointer<ProviderScope> scope = scope_;
    if (!scope) co_return;
    const std::shared_ptr<bool> open = open_;
    const std::shared_ptr<ProjectFileSystem> fileSystem = scope->read(analysisActionServicesProvider)->fileSystem;
    // Stays empty if the path cannot be resolved; the search then goes on with the path as given.
    std::optional<QString> realPath;
    try {
        auto resolving = fileSystem->resolve(path);
        realPath = co_await std::move(resolving);
    } catch (...) {
    }
    QList<AnalysedMap> found;
    try {
        if (!scope) co_return;
        auto lookup = findMapsAnalysedFromFolder(scope->read(mapDatabaseProvider), path, realPath);
        found = co_await std::move(lookup);
    } catch (...) {
        logDebug(QStringLiteral("[code-analysis] the maps of a folder could not be looked up"),
                 {TypeLogField(QStringLiteral("err"), std::current_exception())});
        // A failed lookup is treated as no earlier maps, so it does not keep the user from
        // starting an analysis.
        found.clear();
    }
    if (!*open || generation != folderGeneration) co_return;
    folderMaps = found;
    Q_EMIT changed();
}

// Compares by path, so picking the present choice again does not start another survey.
QCoro::Task<> AnalysisSetupState::chooseSubproject(std::optional<WorkspaceProject> project) {
    const auto pathOf = [](const std::optional<WorkspaceProject>& p) { return p ? std::optional(p->path) : std::nullopt; };
    if (pathOf(project) == pathOf(subproject)) co_return;
    subproject = project;
    // A subproject is surveyed each time it is chosen. The whole folder needs a new survey only if
    // none was kept, for example because a subproject was picked before the first survey ended.
    if (project || !folderSurvey) {
        co_await selectFolder(projectPath(), false);
        co_return;
    }
    const int generation = ++folderGeneration;
    if (surveyCancel) surveyCancel->cancel(QStringLiteral("the whole folder was chosen"));
    surveyCancel.reset();
    startProblem.reset();
    // Going back from packages/web to the whole folder uses the kept survey, so the folder is not
    // read again.
    surveyOutcome = FolderScanned{*folderSurvey};
    surveying = false;
    folderMaps.reset();
    earlierDismissed = false;
    Q_EMIT changed();
    // Maps are looked up again, because the former lookup was for the subproject's path.
    co_await lookUpMapsOfFolder(*folder, generation);
}

}  // namespace tarnwell
