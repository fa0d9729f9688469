/*
 * Connects the AI settings notifier to the application's providers. Credential rows and embeddings
 * are reached through lambdas that read the scope when called, so each call uses the store or
 * database the scope provides at that moment. The eviction hooks are looked up just as late,
 * through a slot that can be filled after the notifier exists.
 */
#include "app/settings/ai_settings_provider.h"

#include "app/core/async.h"
#include "app/db/database_providers.h"
#include "app/db/node_embeddings.h"

namespace tarnwell {

QCoro::Task<QMap<QString, QString>> DatabaseCredentialStore::selectProviderCredentialRows(QString providerId) {
    // Callers must hold this object until the task ends, because it shares ownership of the store
    // doing the work.
    auto reading = store_->readAll(std::move(providerId));
    co_return co_await std::move(reading);
}

QCoro::Task<> DatabaseCredentialStore::write(QString providerId, QString credentialKey, QString value) {
    auto writing = store_->write(std::move(providerId), std::move(credentialKey), std::move(value));
    co_await std::move(writing);
}

QCoro::Task<> DatabaseCredentialStore::remove(QString providerId, QString credentialKey) {
    auto removing = store_->remove(std::move(providerId), std::move(credentialKey));
    co_await std::move(removing);
}

namespace {

// Asks whichever hooks the slot holds at the time of the call.
class SlotRuntimeHooks final : public LocalRuntimeHooks {
public:
    explicit SlotRuntimeHooks(std::shared_ptr<LocalRuntimeHooksSlot> slot) : slot_(std::move(slot)) {}

    QString localModelFor(const AiSettings& settings, const QString& runtimeId) override {
        return slot_->hooks ? slot_->hooks->localModelFor(settings, runtimeId) : QString::fromLatin1(AiSettings::kDefaultModel);
    }
    QCoro::Task<> unloadStaleModel(AiSettingsNotifier& notifier, AiSettings previous, AiSettings next) override {
        // The local copy keeps the hooks alive while the unloading is suspended, even if the slot
        // is given others or emptied.
        const std::shared_ptr<LocalRuntimeHooks> hooks = slot_->hooks;
        if (!hooks) co_return;
        auto unloading = hooks->unloadStaleModel(notifier, std::move(previous), std::move(next));
        co_await std::move(unloading);
    }
    QCoro::Task<> unloadLastLoadedModel(AiSettingsNotifier& notifier, AiSettings next) override {
        // The slot is read again here, so these hooks may differ from those that handled the stale
        // model just before.
        const std::shared_ptr<LocalRuntimeHooks> hooks = slot_->hooks;
        if (!hooks) co_return;
        auto unloading = hooks->unloadLastLoadedModel(notifier, std::move(next));
        co_await std::move(unloading);
    }

private:
    std::shared_ptr<LocalRuntimeHooksSlot> slot_;
};

}  // namespace

const Provider<LocalRuntimeHooksSlot> localRuntimeHooksSlot(QStringLiteral("localRuntimeHooksSlot"), [](ProviderRef&) {
    return std::make_shared<LocalRuntimeHooksSlot>();
});

const Provider<AiSettingsNotifier> aiSettingsProvider(QStringLiteral("aiSettingsProvider"), [](ProviderRef& ref) {
    // The lambdas below outlive this builder and hold only the scope's address, so the scope must
    // still exist whenever they run.
    ProviderScope* scope = &ref.scope();
    AiSettingsServices services;
    services.credentialStore = [scope]() -> std::shared_ptr<CredentialStore> {
        return std::make_shared<DatabaseCredentialStore>(scope->read(providerCredentialStoreProvider));
    };
    services.clearAllNodeEmbeddings = [scope]() -> QCoro::Task<> {
        // Held in a local so that the reference passed on stays valid until the clearing has
        // finished.
        const auto database = scope->read(mapDatabaseProvider);
        co_await clearAllNodeEmbeddings(*database);
    };
    services.runtime = std::make_shared<SlotRuntimeHooks>(ref.read(localRuntimeHooksSlot));
    auto notifier = std::make_shared<AiSettingsNotifier>(std::move(services));
    // Once this has run, credentialStoreIfAvailable returns null, even for a load or save still
    // under way.
    ref.onDispose([notifier] { notifier->markDisposed(); });
    // Until the load finishes, readers see the defaults record, which they can recognise by loaded
    // being false.
    detach(notifier->load());
    return notifier;
});

}  // namespace tarnwell
