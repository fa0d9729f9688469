/*
 * Frees the memory of local models that the AI settings no longer use, and picks the model a
 * runtime falls back to. Both unload steps find a candidate, skip it if the notifier remembers it
 * as already let go, and otherwise await freeModel_. The notifier's remembered model is the state
 * they share: it keeps the second step from freeing again what the first one freed.
 */
#include "app/runtimes/local_runtime_hooks.h"

#include "app/llm/model_catalogue.h"
#include "app/logging/logger.h"

#include <QPointer>

namespace tarnwell {

// The context is captured by value, so it lives as long as the hooks do.
RuntimeUnloadHooks::RuntimeUnloadHooks(std::shared_ptr<LoadedModelNotifier> loaded, RuntimeContext context)
    : RuntimeUnloadHooks(std::move(loaded), [context](QString baseUrl, QString model, QString runtimeId) {
          return freeModelMemory(context, std::move(baseUrl), std::move(model), std::move(runtimeId));
      }) {}

QString RuntimeUnloadHooks::localModelFor(const AiSettings& settings, const QString& runtimeId) {
    const QString remembered = settings.modelsByProvider.value(runtimeId);
    if (catalogueEntryFor(runtimeId, remembered)) return remembered;
    const QList<CatalogueModel> catalogue = modelCatalogueFor(runtimeId);
    // A runtime without catalogue models falls back to the general default.
    return catalogue.isEmpty() ? QString::fromLatin1(AiSettings::kDefaultModel) : catalogue.first().tag;
}

QCoro::Task<> RuntimeUnloadHooks::unloadStaleModel(AiSettingsNotifier& notifier, AiSettings previous, AiSettings next) {
    if (notifier.disposed()) co_return;
    const std::optional<LocalModelRef> stale = staleLocalModelRef(previous, next);
    if (!stale) {
        logDebug(QStringLiteral("[unload] nothing stale"),
                 {IdLogField(QStringLiteral("was"), previous.providerId), IdLogField(QStringLiteral("wasModel"), previous.model),
                  LogUrlField(QStringLiteral("wasAt"), previous.baseUrl), IdLogField(QStringLiteral("now"), next.providerId),
                  IdLogField(QStringLiteral("nowModel"), next.model), LogUrlField(QStringLiteral("nowAt"), next.baseUrl)});
        co_return;
    }
    if (notifier.matchesRememberedModel(*stale)) co_return;
    // The notifier may be destroyed or disposed while the model is being freed, so it is looked at
    // again after the wait.
    const QPointer<AiSettingsNotifier> alive(&notifier);
    auto freeing = freeModel_(stale->baseUrl, stale->model, stale->runtimeId);
    // Only a model that left memory counts as let go; one still held is asked for again.
    if (co_await std::move(freeing) && alive && !alive->disposed()) alive->setRememberedLocalModel(stale);
}

QCoro::Task<> RuntimeUnloadHooks::unloadLastLoadedModel(AiSettingsNotifier& notifier, AiSettings next) {
    if (notifier.disposed()) co_return;
    const QPointer<AiSettingsNotifier> alive(&notifier);
    const std::optional<LocalModelRef> recorded = loaded_->state();
    const std::optional<LocalModelRef> candidate = lastLoadedModelIfChanged(recorded, next);
    if (!candidate) {
        if (recorded)
            logDebug(QStringLiteral("[unload] last loaded"), {IdLogField(QStringLiteral("model"), recorded->model)});
        else
            logDebug(QStringLiteral("[unload] last loaded"), {BoolLogField(QStringLiteral("recorded"), false)});
        co_return;
    }
    // Its unloading was already asked for, for example by the stale-model step just before.
    if (notifier.matchesRememberedModel(*candidate)) {
        loaded_->set(std::nullopt);
        co_return;
    }
    auto freeing = freeModel_(candidate->baseUrl, candidate->model, candidate->runtimeId);
    const bool freed = co_await std::move(freeing);
    // After a failure the record of the last loaded model stays, so that a later call tries again.
    if (!freed || !alive || alive->disposed()) co_return;
    alive->setRememberedLocalModel(candidate);
    loaded_->set(std::nullopt);
}

}  // namespace tarnwell
