#pragma once
// The application's AI settings notifier, over the provider credentials of the open database.

#include "app/core/providers.h"
#include "app/settings/ai_settings_notifier.h"

namespace tarnwell {

class ProviderCredentialStore;

// The credential rows of one database, for the AI settings.
class DatabaseCredentialStore final : public CredentialStore {
public:
    explicit DatabaseCredentialStore(std::shared_ptr<ProviderCredentialStore> store) : store_(std::move(store)) {}
    QCoro::Task<QMap<QString, QString>> selectProviderCredentialRows(QString providerId) override;
    QCoro::Task<> write(QString providerId, QString credentialKey, QString value) override;
    QCoro::Task<> remove(QString providerId, QString credentialKey) override;

private:
    std::shared_ptr<ProviderCredentialStore> store_;
};

// The local runtimes' hooks of a scope, installed by them when the app starts. Until then, and in a
// scope without them, the AI settings fall back to the default model and unload nothing.
struct LocalRuntimeHooksSlot {
    std::shared_ptr<LocalRuntimeHooks> hooks;
};
extern const Provider<LocalRuntimeHooksSlot> localRuntimeHooksSlot;

// Builds the notifier with the defaults record, marks it disposed with the provider, and starts
// its load without waiting for it.
extern const Provider<AiSettingsNotifier> aiSettingsProvider;

}  // namespace tarnwell
