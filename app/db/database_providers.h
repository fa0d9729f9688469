#pragma once
// How the rest of the application reaches the database.

#include "app/core/providers.h"
#include "app/db/map_database.h"

namespace tarnwell {

// The one database, over the session's master key and the data directory. Nothing is opened until
// the first statement; invalidating the provider closes the connection.
extern const Provider<MapDatabase> mapDatabaseProvider;

// Holds the current database for the reads and writes of table provider_credentials.
class ProviderCredentialStore {
public:
    explicit ProviderCredentialStore(std::shared_ptr<MapDatabase> database) : database_(std::move(database)) {}
    MapDatabase& database() const { return *database_; }

    // Inserts the row or replaces its value; updated_at becomes now either way.
    QCoro::Task<> write(QString providerId, QString credentialKey, QString value);
    // None when no row exists.
    QCoro::Task<std::optional<QString>> read(QString providerId, QString credentialKey);
    QCoro::Task<> remove(QString providerId, QString credentialKey);
    // Credential key to value, for one provider.
    QCoro::Task<QMap<QString, QString>> readAll(QString providerId);

private:
    std::shared_ptr<MapDatabase> database_;
};

// Rebuilt whenever mapDatabaseProvider is invalidated.
extern const Provider<ProviderCredentialStore> providerCredentialStoreProvider;

}  // namespace tarnwell
