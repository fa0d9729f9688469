#pragma once
// What the AI settings ask of the local runtimes: the model a runtime falls back to, and letting go
// of the models that a change of settings leaves behind.

#include "app/runtimes/model_unload.h"
#include "app/runtimes/runtime_state.h"
#include "app/settings/ai_settings_notifier.h"

#include <functional>
#include <memory>

namespace tarnwell {

class RuntimeUnloadHooks final : public LocalRuntimeHooks {
public:
    using FreeModel = std::function<QCoro::Task<bool>(QString baseUrl, QString model, QString runtimeId)>;

    RuntimeUnloadHooks(std::shared_ptr<LoadedModelNotifier> loaded, FreeModel freeModel)
        : loaded_(std::move(loaded)), freeModel_(std::move(freeModel)) {}
    // Frees through freeModelMemory over the context.
    RuntimeUnloadHooks(std::shared_ptr<LoadedModelNotifier> loaded, RuntimeContext context);

    // The model remembered for the runtime when the catalogue knows it, else its first catalogue model.
    QString localModelFor(const AiSettings& settings, const QString& runtimeId) override;
    QCoro::Task<> unloadStaleModel(AiSettingsNotifier& notifier, AiSettings previous, AiSettings next) override;
    QCoro::Task<> unloadLastLoadedModel(AiSettingsNotifier& notifier, AiSettings next) override;

private:
    std::shared_ptr<LoadedModelNotifier> loaded_;
    FreeModel freeModel_;
};

}  // namespace tarnwell
