/*
 * Turns the settings of a request into the record of the local model in use, and defines the
 * providers that build the notifiers for that record and for the closing flag.
 */
#include "app/runtimes/runtime_state.h"

#include "app/settings/provider_presets.h"

namespace tarnwell {

void LoadedModelNotifier::recordRequest(const AiSettings& settings) {
    // Trimmed before the test, so a model or address of blanks alone counts as empty and clears
    // the record.
    const QString model = settings.model.trimmed();
    const QString baseUrl = settings.baseUrl.trimmed();
    if (isLocalProvider(settings.providerId) && !model.isEmpty() && !baseUrl.isEmpty())
        set(LocalModelRef{settings.providerId, baseUrl, model});
    else
        set(std::nullopt);
}

const Provider<LoadedModelNotifier> loadedModelProvider(QStringLiteral("loadedModelProvider"),
                                                        [](ProviderRef&) { return std::make_shared<LoadedModelNotifier>(); });

const Provider<ClosingFlagNotifier> runtimeClosingFlag(QStringLiteral("runtimeClosingFlag"),
                                                       [](ProviderRef&) { return std::make_shared<ClosingFlagNotifier>(); });

}  // namespace tarnwell
