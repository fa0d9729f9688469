#include "app/llm/llm_client_provider.h"

#include "app/runtimes/runtime_state.h"
#include "app/settings/ai_settings_provider.h"

namespace tarnwell {

const Provider<LlmClient> llmClientProvider(QStringLiteral("llmClientProvider"), [](ProviderRef& ref) {
    const auto settings = ref.watch(aiSettingsProvider);
    ProviderScope* scope = &ref.scope();
    const AiSettings builtFor = settings->state();
    // A request already running keeps the client it started with: the client is shared.
    const auto connection = QObject::connect(settings.get(), &NotifierBase::changed, scope, [scope, settings, builtFor] {
        if (settings->state() != builtFor) scope->invalidate(llmClientProvider);
    });
    ref.onDispose([connection] { QObject::disconnect(connection); });
    auto client = std::make_shared<LlmClient>();
    // The record outlives the client, so the exit and the next settings change can let the model go.
    const auto loadedModel = ref.read(loadedModelProvider);
    client->beforeSend = [loadedModel](const AiSettings& used) { loadedModel->recordRequest(used); };
    return client;
});

}  // namespace tarnwell
