#pragma once
// Holds the AI settings record for the whole application, loads it from the settings map and
// the provider credentials, and saves it back.

#include "app/core/providers.h"
#include "app/settings/ai_settings.h"

#include <QMap>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class AiSettingsNotifier;

// The rows of provider_credentials that the AI settings read and write. A trimmed, non-empty
// value is stored; remove deletes the row.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // credential_key -> value of every row of the provider.
    virtual QCoro::Task<QMap<QString, QString>> selectProviderCredentialRows(QString providerId) = 0;
    virtual QCoro::Task<> write(QString providerId, QString credentialKey, QString value) = 0;
    virtual QCoro::Task<> remove(QString providerId, QString credentialKey) = 0;
};

// What the local runtimes contribute: the model an Ollama reset falls back to, and the eviction
// of models that a change of settings leaves behind.
class LocalRuntimeHooks {
public:
    virtual ~LocalRuntimeHooks() = default;
    virtual QString localModelFor(const AiSettings& settings, const QString& runtimeId) = 0;
    virtual QCoro::Task<> unloadStaleModel(AiSettingsNotifier& notifier, AiSettings previous, AiSettings next) = 0;
    virtual QCoro::Task<> unloadLastLoadedModel(AiSettingsNotifier& notifier, AiSettings next) = 0;
};

struct AiSettingsServices {
    // The credential store over the open database; asked only while unlocked.
    std::function<std::shared_ptr<CredentialStore>()> credentialStore;
    // Sets every node's stored embedding to null.
    std::function<QCoro::Task<>()> clearAllNodeEmbeddings;
    std::shared_ptr<LocalRuntimeHooks> runtime;
};

class AiSettingsNotifier : public Notifier<AiSettings> {
    Q_OBJECT
public:
    explicit AiSettingsNotifier(AiSettingsServices services);

    // Fills the state from storage; run once when the notifier is built.
    QCoro::Task<> load();
    // Makes next the state at once, then stores it. API keys go only to the credential store.
    QCoro::Task<> save(AiSettings next);

    // The provider id that load reset, once.
    std::optional<QString> takeMigratedProviderId();

    // Evicts the models that the edited record moves away from.
    QCoro::Task<> unloadModelsReplacedBy(AiSettings edited);

    bool matchesRememberedModel(const LocalModelRef& ref) const;
    const std::optional<LocalModelRef>& rememberedLocalModel() const { return rememberedLocalModel_; }
    void setRememberedLocalModel(std::optional<LocalModelRef> ref) { rememberedLocalModel_ = std::move(ref); }

    bool disposed() const { return disposed_; }
    void markDisposed() { disposed_ = true; }

    // The store while the notifier lives and the session holds a live master key; else none.
    std::shared_ptr<CredentialStore> credentialStoreIfAvailable() const;

private:
    QCoro::Task<> saveFrom(AiSettings previous, AiSettings next);

    AiSettingsServices services_;
    bool disposed_ = false;
    std::optional<QString> migratedFromProviderId_;
    std::optional<LocalModelRef> rememberedLocalModel_;
};

}  // namespace tarnwell
