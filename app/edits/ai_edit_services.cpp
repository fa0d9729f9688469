/*
 * Gathers what AI edits need from a provider scope: settings and client are looked up again at
 * every call, the registry and paper services once, here.
 */
#include "app/edits/ai_edit_services.h"

#include "app/core/errors.h"
#include "app/papers/paper_providers.h"
#include "app/runtimes/llm_client_provider.h"
#include "app/settings/ai_settings_notifier.h"
#include "app/settings/ai_settings_provider.h"

namespace tarnwell {

AiEditServices aiEditServicesOf(ProviderScope& scope) {
    QPointer<ProviderScope> alive(&scope);
    const auto inScope = [alive]() -> ProviderScope& {
        // These functions can outlive the scope; the QPointer is null by then, so a late call
        // throws instead of reading a destroyed object.
        if (!alive) throw Error(QStringLiteral("the application scope is gone"));
        return *alive;
    };
    AiEditServices services;
    services.settings = [inScope] { return inScope().read(aiSettingsProvider)->state(); };
    services.client = [inScope] { return inScope().read(llmClientProvider); };
    services.registry = scope.read(modelActivityRegistryProvider);
    services.papers = paperServicesOf(scope);
    services.scope = alive;
    return services;
}

}  // namespace tarnwell
