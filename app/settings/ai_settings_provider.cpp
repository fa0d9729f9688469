#include "app/settings/ai_settings_provider.h"

#include "app/core/async.h"
#include "app/core/clock.h"
#include "app/core/timestamp.h"
#include "app/db/database_providers.h"

namespace tarnwell {

namespace {

SqlFilter rowsOf(const QString& providerId) { return {QStringLiteral("provider_id = ?"), {providerId}}; }

}  // namespace

QCoro::Task<QMap<QString, QString>> DatabaseCredentialStore::selectProviderCredentialRows(QString providerId) {
    auto selecting = store_->database().providerCredentials().select(rowsOf(providerId));
    const auto rows = co_await std::move(selecting);
    QMap<QString, QString> values;
    for (const auto& row : rows) values.insert(row.credentialKey, row.value);
    co_return values;
}

QCoro::Task<> DatabaseCredentialStore::write(QString providerId, QString credentialKey, QString value) {
    static const SystemClock clock;
    ProviderCredentialsCompanion row;
    row.providerId = providerId;
    row.credentialKey = credentialKey;
    row.value = value;
    row.updatedAt = Timestamp::now(clock);
    auto writing = store_->database().providerCredentials().upsert(row);
    co_await std::move(writing);
}

QCoro::Task<> DatabaseCredentialStore::remove(QString providerId, QString credentialKey) {
    SqlFilter filter{QStringLiteral("provider_id = ? AND credential_key = ?"), {providerId, credentialKey}};
    auto deleting = store_->database().providerCredentials().deleteWhere(filter);
    co_await std::move(deleting);
}

const Provider<AiSettingsNotifier> aiSettingsProvider(QStringLiteral("aiSettingsProvider"), [](ProviderRef& ref) {
    ProviderScope* scope = &ref.scope();
    AiSettingsServices services;
    services.credentialStore = [scope]() -> std::shared_ptr<CredentialStore> {
        return std::make_shared<DatabaseCredentialStore>(scope->read(providerCredentialStoreProvider));
    };
    services.clearAllNodeEmbeddings = [scope]() -> QCoro::Task<> {
        const auto database = scope->read(mapDatabaseProvider);
        auto clearing = database->runStatement(QStringLiteral("UPDATE nodes SET embedding = NULL"));
        co_await std::move(clearing);
    };
    auto notifier = std::make_shared<AiSettingsNotifier>(std::move(services));
    ref.onDispose([notifier] { notifier->markDisposed(); });
    detach(notifier->load());
    return notifier;
});

}  // namespace tarnwell
