/*
 * Ties the lifetime of the one map database to its provider and keeps provider credentials in it.
 * The credential store gets its database by watching that provider, so it is rebuilt over the new
 * database when the old one is disposed of. Its reads and writes are coroutines that may outlast
 * the store itself.
 */
#include "app/db/database_providers.h"

#include "app/storage/master_key.h"
#include "app/storage/data_directory.h"

namespace tarnwell {

const Provider<MapDatabase> mapDatabaseProvider(QStringLiteral("mapDatabaseProvider"), [](ProviderRef& ref) {
    auto database = MapDatabase::create({dataDirectory, sessionMasterKey});
    // The callback shares ownership, so the database still exists when disposal closes it, even if
    // nothing else holds it.
    ref.onDispose([database] { database->close(); });
    return database;
});

namespace {

// Both values are passed as arguments for the placeholders and stay out of the SQL text.
SqlFilter credentialFilter(const QString& providerId, const QString& credentialKey) {
    return {QStringLiteral("\"provider_id\" = ? AND \"credential_key\" = ?"), {providerId, credentialKey}};
}

}  // namespace

QCoro::Task<> ProviderCredentialStore::write(QString providerId, QString credentialKey, QString value) {
    // The task may be suspended when the store is destroyed; this copy keeps the database alive
    // until it ends, and no member is read after the wait. The other methods do the same.
    auto keep = database_;
    ProviderCredentialsCompanion row;
    row.providerId = providerId;
    row.credentialKey = credentialKey;
    row.value = value;
    row.updatedAt = Timestamp::now(database_->clock());
    auto upsert = database_->providerCredentials().upsert(row);
    co_await upsert;
}

QCoro::Task<std::optional<QString>> ProviderCredentialStore::read(QString providerId, QString credentialKey) {
    auto keep = database_;
    auto select = database_->providerCredentials().selectFirstOrNull(credentialFilter(providerId, credentialKey));
    const std::optional<DbProviderCredential> row = co_await select;
    if (!row) co_return std::nullopt;
    co_return row->value;
}

QCoro::Task<> ProviderCredentialStore::remove(QString providerId, QString credentialKey) {
    auto keep = database_;
    auto remove = database_->providerCredentials().deleteWhere(credentialFilter(providerId, credentialKey));
    co_await remove;
}

QCoro::Task<QMap<QString, QString>> ProviderCredentialStore::readAll(QString providerId) {
    auto keep = database_;
    const SqlFilter filter{QStringLiteral("\"provider_id\" = ?"), {providerId}};
    auto select = database_->providerCredentials().select(filter);
    const QList<DbProviderCredential> rows = co_await select;
    QMap<QString, QString> values;
    for (const DbProviderCredential& row : rows) values.insert(row.credentialKey, row.value);
    co_return values;
}

const Provider<ProviderCredentialStore> providerCredentialStoreProvider(
    QStringLiteral("providerCredentialStoreProvider"),
    [](ProviderRef& ref) { return std::make_shared<ProviderCredentialStore>(ref.watch(mapDatabaseProvider)); });

}  // namespace tarnwell
