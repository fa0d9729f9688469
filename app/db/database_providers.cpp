#include "app/db/database_providers.h"

#include "app/security/master_key.h"
#include "app/settings/data_directory.h"

namespace tarnwell {

const Provider<MapDatabase> mapDatabaseProvider(QStringLiteral("mapDatabaseProvider"), [](ProviderRef& ref) {
    auto database = MapDatabase::create({dataDirectory, sessionMasterKey});
    ref.onDispose([database] { database->close(); });
    return database;
});

const Provider<ProviderCredentialStore> providerCredentialStoreProvider(
    QStringLiteral("providerCredentialStoreProvider"),
    [](ProviderRef& ref) { return std::make_shared<ProviderCredentialStore>(ref.watch(mapDatabaseProvider)); });

}  // namespace tarnwell
