/*
 * Builds the model client for the current AI settings and fills in its callbacks. The provider
 * body copies the settings once, and that copy decides which hooks the client gets. The hooks
 * themselves are handed the settings of the request at hand and take keys, addresses and model
 * names from those. Limits, activities and usage totals live in shared services that the hooks
 * capture by shared pointer, so what one client learns is there for the next.
 */
#include "app/runtimes/llm_client_provider.h"

#include "app/core/async.h"
#include "app/llm/usage_totals.h"
#include "app/runtimes/context_fitting.h"
#include "app/runtimes/runtime_state.h"
#include "app/settings/ai_settings_provider.h"

namespace tarnwell {

namespace {

// Both parameters are taken by value so that the coroutine owns them: the caller detaches the task
// and returns, and a reference could dangle once the removal suspends.
QCoro::Task<> forgetCeiling(std::shared_ptr<OutputLimitsNotifier> limits, QString key) {
    co_await limits->remove(std::move(key));
}

}  // namespace

void attachProviderHooks(LlmClient& client, const AiSettings& settings,
                         std::shared_ptr<ModelMemoryActivities> activities,
                         std::shared_ptr<OutputLimitsNotifier> outputLimits) {
    const QString& id = settings.providerId;
    if (id == QLatin1String("ollama")) client.memoryActivities = std::move(activities);
    // For other providers both output-ceiling callbacks stay unset. Ollama leaves here too, with
    // its activities already attached.
    if (id != QLatin1String("anthropic") && id != QLatin1String("openai")) return;
    client.learnedOutputCeiling = [outputLimits](const AiSettings& used) -> std::optional<int> {
        const auto& limits = outputLimits->state();
        // The key joins provider, address and model, so a ceiling learned for one model is not
        // applied to another. An unknown key gives nullopt, which tells "not measured" apart from
        // a number.
        const auto found = limits.constFind(modelLimitKey(used.providerId, used.baseUrl, used.model));
        if (found == limits.constEnd()) return std::nullopt;
        return *found;
    };
    client.onOutputCapHit = [outputLimits](const AiSettings& used) {
        // Once the entry is gone, the lookup above finds no ceiling for this key until one is
        // recorded again. The removal runs detached, so this hook can return before it has
        // finished.
        detach(forgetCeiling(outputLimits, modelLimitKey(used.providerId, used.baseUrl, used.model)));
    };
}

void attachContextFitter(LlmClient& client, const AiSettings& settings, std::shared_ptr<ModelMemoryActivities> activities,
                         std::shared_ptr<ContextLimitsNotifier> limits, const RuntimeCommandOptions& options) {
    const QString& id = settings.providerId;
    if (id == QLatin1String("lmstudio")) {
        auto fitter = std::make_shared<LmStudioContextFitter>(std::make_shared<LmStudioServices>(LmStudioServiceParts{options}),
                                                              std::move(activities), std::move(limits));
        // The lambda shares ownership of the fitter, which therefore lives as long as the callback
        // does. Address and model come from the request's settings, not from those that chose this
        // branch.
        client.contextFitter = [fitter](qint64 needed, AiSettings used) {
            return fitter->fitContext(needed, ContextRequest{used.effectiveBaseUrl(), used.model});
        };
    } else if (id == QLatin1String("ollama")) {
        auto fitter = std::make_shared<OllamaContextFitter>(std::make_shared<OllamaRuntimeClient>(), id, std::move(limits));
        client.contextFitter = [fitter](qint64 needed, AiSettings used) {
            return fitter->fitContext(needed, ContextRequest{used.effectiveBaseUrl(), used.model});
        };
    }
}

const Provider<LlmClient> llmClientProvider(QStringLiteral("llmClientProvider"), [](ProviderRef& ref) {
    const auto settings = ref.watch(aiSettingsProvider);
    ProviderScope* scope = &ref.scope();
    // A copy, not a reference: the handler below needs the old values to tell whether a change
    // signal really brought different settings.
    const AiSettings builtFor = settings->state();
    // A request already running keeps the client it started with: the client is shared.
    const auto connection = QObject::connect(settings.get(), &NotifierBase::changed, scope, [scope, settings, builtFor] {
        if (settings->state() != builtFor) scope->invalidate(llmClientProvider);
    });
    // A rebuild makes a new connection. Without this disconnect the old handler would stay,
    // compare against outdated settings and invalidate the provider again on later signals. Its
    // capture would also keep the notifier alive.
    ref.onDispose([connection] { QObject::disconnect(connection); });
    auto client = std::make_shared<LlmClient>();
    // The record outlives the client, so the exit and the next settings change can let the model go.
    const auto loadedModel = ref.read(loadedModelProvider);
    client->beforeSend = [loadedModel](const AiSettings& used) { loadedModel->recordRequest(used); };
    client->onUsage = [totals = ref.read(usageTotalsProvider)](qint64 in, qint64 out) { totals->add(in, out); };
    const auto activities = ref.read(modelMemoryActivitiesProvider);
    attachProviderHooks(*client, builtFor, activities, ref.read(outputLimitsProvider));
    attachContextFitter(*client, builtFor, activities, ref.read(contextLimitsProvider),
                        *ref.watch(runtimeCommandOptionsProvider));
    return client;
});

}  // namespace tarnwell
