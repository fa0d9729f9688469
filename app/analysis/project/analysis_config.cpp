/*
 * Decides whether a codebase analysis can run with the current AI settings, builds its
 * configuration and words the status the user sees. analysisModelStatus maps the settings and the
 * outcome of a model check to a title, a problem and actions, and supplies settings with the
 * analysis model filled in. precheckAnalysis turns a model and its learned context window into a
 * character budget and, if that suffices, a CodebaseAnalysisConfig. The config prepares the
 * project on first demand and shares that preparation among callers, while agentLimitsForCodebase
 * derives the agent's limits from the same budget.
 */
#include "app/analysis/project/analysis_config.h"

#include "app/core/async.h"
#include "app/core/endpoint_reach.h"
#include "app/llm/failure_texts.h"
#include "app/settings/code_analysis_defaults.h"
#include "app/settings/provider_presets.h"

#include <QFileInfo>
#include <QUrl>

#include <qcoro/qcorosignal.h>

#include <cmath>

namespace tarnwell {

namespace {

// Adds up to 7,440 tokens, which agentCharBudget takes off the window together with the output
// tokens.
constexpr qint64 kReservedTokens = 2'048 + 1'536 + 3'600 + 256;
// Reached once 87,382 tokens are left at three characters each; a larger window brings no larger
// budget.
constexpr qint64 kMaxAgentChars = 262'144;

// Source of both the model list and the runtime list in the messages; its order is the order in
// those texts.
const std::array<std::pair<const char*, const char*>, 2> kRecommended{
    {{kOllamaProviderId, "qwen3.8:27b"}, {kLmStudioProviderId, "qwen/qwen3.8-27b"}}};

QString runtimeLabel(const QString& runtimeId) {
    if (runtimeId == QLatin1String(kOllamaProviderId)) return QStringLiteral("Ollama");
    if (runtimeId == QLatin1String(kLmStudioProviderId)) return QStringLiteral("LM Studio");
    return runtimeId;
}

// QFileInfo gives an empty file name for a path that ends in a slash, so "/work/app/" is cut to
// "/work/app" and yields "app". A lone "/" is kept and yields an empty name.
QString lastComponent(QString path) {
    while (path.size() > 1 && path.endsWith(u'/')) path.chop(1);
    return QFileInfo(path).fileName();
}

QString modelName(const QString& providerId, const QString& tag) {
    const CatalogueModel* entry = catalogueEntryFor(providerId, tag);
    return entry ? entry->displayName : tag;
}

}  // namespace

std::shared_ptr<CodebaseAnalysisConfig> CodebaseAnalysisConfig::initDefaults() {
    std::shared_ptr<CodebaseAnalysisConfig> config(new CodebaseAnalysisConfig);
    config->project->rootPath = QStringLiteral("/");
    config->project->fileSystem = std::make_shared<ProjectFileSystem>();
    config->project->folderReadable = false;
    config->project->readBytes = kDefaultAgentChars;
    return config;
}

std::shared_ptr<CodebaseAnalysisConfig> CodebaseAnalysisConfig::forProject(std::shared_ptr<ProjectFileSystem> fileSystem,
                                                                           AnalysisLens lens, qint64 readBytes,
                                                                           QString rootPath,
                                                                           const ModelProfile* profile,
                                                                           std::chrono::seconds deadline) {
    std::shared_ptr<CodebaseAnalysisConfig> config(new CodebaseAnalysisConfig);
    config->lens = lens;
    config->profile = profile;
    config->deadline = deadline;
    config->project->rootPath = std::move(rootPath);
    config->project->fileSystem = std::move(fileSystem);
    config->project->folderReadable = true;
    config->project->readBytes = readBytes;
    return config;
}

// Prefers the sandbox root, so the name may change once a sandbox exists and its root ends
// differently from rootPath.
QString CodebaseAnalysisConfig::displayName() const {
    return lastComponent(project->sandbox ? project->sandbox->root() : project->rootPath);
}

NodeSpec CodebaseAnalysisConfig::rootNodeSpec() const {
    const LensInfo& info = lensInfoOf(lens);
    NodeSpec root;
    root.key = QStringLiteral("root");
    root.kind = info.levels.front();
    root.level = 0;
    root.title = displayName() + QStringLiteral(" — ") + info.title;
    return root;
}

// The first caller starts prepareProject as a detached task, and every caller, the first included,
// waits on the same memo. Only the starting caller's cancel token reaches the work, so those who
// join later get whatever outcome that token leads to.
QCoro::Task<ToolSetPreparation> CodebaseAnalysisConfig::prepared(CancelToken cancel) {
    // Local copies of the shared pointers keep slot and memo alive across the wait, even if the
    // config goes away or the slot is emptied.
    const auto slot = preparation;
    std::shared_ptr<PreparationMemo> memo = *slot;
    if (!memo) {
        memo = std::make_shared<PreparationMemo>();
        *slot = memo;
        // State goes in as parameters, not captures: the coroutine frame keeps parameters, while
        // captures would die with the temporary lambda once the coroutine suspends.
        detach([](std::shared_ptr<ProjectPreparationState> state, CancelToken token,
                  std::shared_ptr<std::shared_ptr<PreparationMemo>> slot,
                  std::shared_ptr<PreparationMemo> memo) -> QCoro::Task<> {
            memo->result = co_await prepareProject(state, token);
            // A cancelled preparation is forgotten so that the next call tries again; success and
            // other refusals stay in the slot and are handed out again.
            const auto* refused = std::get_if<ProjectRefused>(&*memo->result);
            // A later caller may have started its own preparation; that one stays.
            if (refused && refused->reason == QLatin1String("cancelled") && *slot == memo) slot->reset();
            // Sent after result is set, so a woken waiter finds it and leaves its loop; a caller
            // that arrives later finds result and does not wait at all.
            Q_EMIT memo->finished();
        }(project, cancel, slot, memo));
    }
    while (!memo->result) co_await qCoro(memo.get(), &PreparationMemo::finished);
    co_return ToolSetPreparation(*memo->result);
}

// Without a known window the default budget applies. Otherwise three characters are counted per
// token left: a window of 32,768 with 4,096 output tokens leaves 21,232 tokens, so 63,696
// characters. A window smaller than the deductions gives 0, not a negative number.
AgentCharBudget agentCharBudget(qint64 outputTokens, std::optional<qint64> windowTokens) {
    if (!windowTokens) return {kDefaultAgentChars, std::nullopt};
    const qint64 left = *windowTokens - outputTokens - kReservedTokens;
    return {std::min(left > 0 ? left * 3 : 0, kMaxAgentChars), windowTokens};
}

// The smaller of the two limits wins: 32,768 and 16,384 give 16,384. If just one is known it is
// taken, and with neither the result is none, which sends agentCharBudget to its default.
std::optional<qint64> learnedWindow(const std::optional<ContextLimit>& limit) {
    if (!limit) return std::nullopt;
    std::optional<qint64> smallest;
    for (const std::optional<int>& value : {limit->ceiling, limit->affordable})
        if (value) smallest = smallest ? std::min<qint64>(*smallest, *value) : *value;
    return smallest;
}

// Runtimes whose models share a display name are joined: one name on both gives "X on Ollama or LM
// Studio", two names give "X on Ollama, Y on LM Studio".
QString supportedModelsText() {
    QList<std::pair<QString, QStringList>> groups;
    for (const auto& [runtime, tag] : kRecommended) {
        const QString name = modelName(QString::fromLatin1(runtime), QString::fromLatin1(tag));
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == name; });
        if (group == groups.end()) {
            groups.append({name, {}});
            group = std::prev(groups.end());
        }
        group->second << runtimeLabel(QString::fromLatin1(runtime));
    }
    QStringList parts;
    for (const auto& [name, labels] : groups) parts << name + QStringLiteral(" on ") + labels.join(QStringLiteral(" or "));
    return parts.join(QStringLiteral(", "));
}

QString supportedRuntimeLabels() {
    QStringList labels;
    for (const auto& pair : kRecommended) {
        const QString label = providerPresetById(QString::fromLatin1(pair.first)).label;
        if (!labels.contains(label)) labels << label;
    }
    return labels.join(QStringLiteral(" or "));
}

std::optional<QString> unsupportedModelText(const CatalogueModel* entry) {
    if (isRecommendedLocalModel(entry)) return std::nullopt;
    return (entry ? entry->displayName : QStringLiteral("This model")) +
           QStringLiteral(" is not supported for analysis yet. Codebase analysis needs ") + supportedModelsText() +
           u'.';
}

// Judges settings.model as given, which may be the chat model. The settings copy that
// analysisModelStatus returns has the analysis model in that field.
AnalysisPrecheck precheckAnalysis(std::shared_ptr<ProjectFileSystem> fileSystem,
                                  const std::optional<ContextLimit>& limit, AnalysisLens lens,
                                  const QString& rootPath, const AiSettings& settings) {
    const CatalogueModel* entry = catalogueEntryFor(settings.providerId, settings.model);
    const std::optional<QString> unsupported = unsupportedModelText(entry);
    if (!entry || unsupported) return AnalysisPrecheckRefused{*unsupported};
    // The budget becomes the config's readBytes, so a small learned window shrinks it, down to
    // kMinimumAgentChars, below which the analysis is refused.
    const AgentCharBudget budget = agentCharBudget(entry->profile->outputBudget(AiFeature::agent), learnedWindow(limit));
    if (budget.characters < kMinimumAgentChars)
        return AnalysisPrecheckRefused{
            QStringLiteral("The context window this model gets on this computer is too small to analyse a codebase.")};
    return AnalysisPrecheckAccepted{CodebaseAnalysisConfig::forProject(std::move(fileSystem), lens, budget.characters,
                                                                       rootPath, entry->profile, entry->replyTimeout)};
}

AgentLimits agentLimitsForCodebase(const CodebaseAnalysisConfig& config) {
    AgentLimits limits;
    limits.maxTurns = 12;
    limits.deadline = config.deadline;
    limits.maxToolCalls = 24;
    limits.maxCallsPerTurn = 4;
    // Turns the character budget back into tokens, rounded up: 100 characters count as 34 tokens,
    // and 63,696 as 21,232, before the 3,600 on top.
    limits.reserveTokens = (config.readBytes() + 2) / 3 + 3'600;
    return limits;
}

QString name(AnalysisModelProblem problem) {
    switch (problem) {
    case AnalysisModelProblem::settingsLoading: return QStringLiteral("settingsLoading");
    case AnalysisModelProblem::checking: return QStringLiteral("checking");
    case AnalysisModelProblem::downloading: return QStringLiteral("downloading");
    case AnalysisModelProblem::hostedProvider: return QStringLiteral("hostedProvider");
    case AnalysisModelProblem::notConfigured: return QStringLiteral("notConfigured");
    case AnalysisModelProblem::notInstalled: return QStringLiteral("notInstalled");
    case AnalysisModelProblem::unreachable: return QStringLiteral("unreachable");
    case AnalysisModelProblem::listUnreadable: return QStringLiteral("listUnreadable");
    case AnalysisModelProblem::unsupportedProvider: return QStringLiteral("unsupportedProvider");
    case AnalysisModelProblem::windowTooSmall: return QStringLiteral("windowTooSmall");
    }
    return {};
}

QString name(AnalysisModelAction action) {
    switch (action) {
    case AnalysisModelAction::getModel: return QStringLiteral("getModel");
    case AnalysisModelAction::openSettings: return QStringLiteral("openSettings");
    case AnalysisModelAction::checkAgain: return QStringLiteral("checkAgain");
    case AnalysisModelAction::showDownloads: return QStringLiteral("showDownloads");
    }
    return {};
}

// analysisModelStatus compares this result with the literal "this computer", so both texts must
// change together. An address that cannot be parsed or has no host also counts as this computer.
QString endpointPlaceText(const QString& baseUrl) {
    const QUrl url(baseUrl.trimmed(), QUrl::StrictMode);
    const QString host = url.isValid() ? url.host() : QString();
    if (host.isEmpty() || classifyEndpointReach(baseUrl.trimmed()) == EndpointReach::loopback)
        return QStringLiteral("this computer");
    return host;
}

bool canOfferModelDownload(const AiSettings& settings, bool downloadRunning) {
    const std::optional<QString> model = defaultAnalysisModel(settings.providerId);
    return model && canDownloadOnRuntimeHost(settings.providerId, settings.effectiveBaseUrl()) &&
           catalogueEntryFor(settings.providerId, *model) && !downloadRunning;
}

// The checks go from general to specific and the first that applies decides: settings loaded, a
// default model for the provider, presence of the model, then its window. An empty presence is
// reported as a check still under way.
std::optional<AnalysisModelStatus> analysisModelStatus(const AiSettings& settings,
                                                       std::optional<AnalysisModelPresence> presence,
                                                       const std::optional<QString>& windowProblem,
                                                       bool downloadRunning) {
    using Problem = AnalysisModelProblem;
    using Action = AnalysisModelAction;
    const QString S = supportedModelsText();
    const QString R = supportedRuntimeLabels();
    const QString L = providerPresetById(settings.providerId).label;
    if (!settings.loaded)
        return AnalysisModelStatus{QStringLiteral("Reading the AI settings…"), std::nullopt, Problem::settingsLoading,
                                   QStringLiteral("Still reading the AI settings…"), {}, std::nullopt, std::nullopt};
    const std::optional<QString> analysisModel = defaultAnalysisModel(settings.providerId);
    if (!analysisModel) {
        const QString choose = S + QStringLiteral(": choose ") + R + QStringLiteral(" in Settings.");
        if (isCloudProvider(settings.providerId))
            return AnalysisModelStatus{
                QStringLiteral("No model for analysis: Settings uses ") + L, std::nullopt, Problem::hostedProvider,
                QStringLiteral("Codebase analysis runs on a model you host yourself, not on a hosted service. It "
                               "needs ") + choose,
                {Action::openSettings}, std::nullopt, std::nullopt};
        // Any typed address or model counts as a custom endpoint; with both blank, AI is reported
        // as not set up.
        if (!settings.baseUrl.trimmed().isEmpty() || !settings.model.trimmed().isEmpty())
            return AnalysisModelStatus{
                QStringLiteral("No model for analysis: Settings uses a custom endpoint"), std::nullopt,
                Problem::unsupportedProvider,
                QStringLiteral("A custom endpoint is not supported for analysis yet. It needs ") + choose,
                {Action::openSettings}, std::nullopt, std::nullopt};
        return AnalysisModelStatus{QStringLiteral("AI is not set up"), std::nullopt, Problem::notConfigured,
                                   QStringLiteral("AI is not set up yet. Codebase analysis needs ") + choose,
                                   {Action::openSettings}, std::nullopt, std::nullopt};
    }

    const QString M = modelName(settings.providerId, *analysisModel);
    const QString P = endpointPlaceText(settings.effectiveBaseUrl());
    const bool here = P == QLatin1String("this computer");
    const bool canOffer = canOfferModelDownload(settings, downloadRunning);
    AnalysisModelStatus status;
    status.title = M + QStringLiteral(" on ") + L + QStringLiteral(" · ") + P;
    const QString chatModel = settings.model.trimmed();
    if (!chatModel.isEmpty() && chatModel != *analysisModel)
        status.note = QStringLiteral("Your chat model stays ") + modelName(settings.providerId, chatModel) +
                      QStringLiteral("; only the analysis uses ") + M + u'.';
    // A copy gets the analysis model, so the caller's settings and chat model stay unchanged. It
    // is stored before the presence checks, so each status below carries it, problem or not.
    AiSettings analysisSettings = settings;
    analysisSettings.model = *analysisModel;
    status.settings = analysisSettings;

    if (!presence) {
        status.problem = Problem::checking;
        status.detail = QStringLiteral("Checking ") + L + QStringLiteral(" for ") + M + QStringLiteral("…");
    } else if (*presence == AnalysisModelPresence::unreachable) {
        status.problem = Problem::unreachable;
        // Setting up the runtime is offered only on this computer. While a download runs canOffer
        // is false, so the plain advice to start the runtime is given instead.
        if (here && canOffer) {
            status.detail = L + QStringLiteral(" is not answering on this computer.");
            status.actions = {Action::getModel, Action::checkAgain};
            status.actionLabel = QStringLiteral("Set up ") + L;
        } else {
            status.detail =
                here ? QString(L + QStringLiteral(" is not answering on this computer. Start it, then check again."))
                     : QString(L + QStringLiteral(" is not answering at ") + P +
                               QStringLiteral(". Start it there, or change the address in Settings."));
            status.actions = {Action::checkAgain, Action::openSettings};
        }
    } else if (*presence == AnalysisModelPresence::unknown) {
        status.problem = Problem::listUnreadable;
        status.detail = unreadableModelListText(L, settings.effectiveBaseUrl(), QStringLiteral("whether it has ") + M) +
                        QStringLiteral(" Check that this address is ") + L + QStringLiteral("'s, then check again.");
        status.actions = {Action::checkAgain, Action::openSettings};
    } else if (*presence == AnalysisModelPresence::missing) {
        status.problem = Problem::notInstalled;
        // Comes before canOffer, which is false during a download; in the other order the user
        // would be told to download a model that is already on its way.
        if (downloadRunning) {
            status.problem = Problem::downloading;
            status.detail = M + QStringLiteral(" is downloading. Analyse becomes available when it has arrived.");
            status.actions = {Action::showDownloads};
        } else if (canOffer) {
            status.detail = M + QStringLiteral(" is not installed on ") + L + QStringLiteral(" yet.");
            status.actions = {Action::getModel};
            // canOffer already showed that the catalogue has this entry, so the pointer is not
            // null here.
            const std::optional<QString> size =
                formatDownloadSize(catalogueEntryFor(settings.providerId, *analysisModel)->sizeBytes);
            status.actionLabel =
                size ? QString(QStringLiteral("Get the model (") + *size + u')') : QStringLiteral("Get the model");
        } else {
            status.detail = M + QStringLiteral(" is not installed on ") + L + QStringLiteral(" at ") + P +
                            QStringLiteral(". Download it in ") + L + QStringLiteral(" on that computer, then check again.");
            status.actions = {Action::checkAgain, Action::openSettings};
        }
    } else if (windowProblem) {
        // The window matters only for a model that is present, so it comes last; no action is
        // offered, just the caller's text.
        status.problem = Problem::windowTooSmall;
        status.detail = *windowProblem;
    }
    return status;
}

}  // namespace tarnwell
