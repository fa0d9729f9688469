#include "app/settings/ai_settings_provider.h"

#include "app/core/async.h"
#include "app/db/database_providers.h"
#include "app/db/node_embeddings.h"

namespace tarnwell {

QCoro::Task<QMap<QString, QString>> DatabaseCredentialStore::selectProviderCredentialRows(QString providerId) {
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

const Provider<AiSettingsNotifier> aiSettingsProvider(QStringLiteral("aiSettingsProvider"), [](ProviderRef& ref) {
    ProviderScope* scope = &ref.scope();
    AiSettingsServices services;
    services.credentialStore = [scope]() -> std::shared_ptr<CredentialStore> {
        return std::make_shared<DatabaseCredentialStore>(scope->read(providerCredentialStoreProvider));
    };
    services.clearAllNodeEmbeddings = [scope]() -> QCoro::Task<> {
        const auto database = scope->read(mapDatabaseProvider);
        co_await clearAllNodeEmbeddings(*database);
    };
    auto notifier = std::make_shared<AiSettingsNotifier>(std::move(services));
    ref.onDispose([notifier] { notifier->markDisposed(); });
    detach(notifier->load());
    return notifier;
});

}  // namespace tarnwell
