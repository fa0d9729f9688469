/*
 * Keeps the current AI settings in memory and moves them between the settings map, the credential
 * rows and the platform preferences that load migrates from. load ends by publishing the record
 * or, when the provider is not offered, by saving a reset one. A save publishes the new state
 * first, then writes the credentials and the map, then clears embeddings and evicts models. These
 * coroutines can outlast the notifier, so they test a QPointer after awaiting and before they use
 * its members again. Credentials are touched only when credentialStoreIfAvailable returns a store.
 */
#include "app/settings/ai_settings_notifier.h"

#include "app/core/channel.h"
#include "app/storage/master_key.h"
#include "app/settings/provider_presets.h"
#include "bridge/channel_names.h"

#include <QPointer>

namespace tarnwell {

namespace {

// The parameters are taken by value because the coroutine frame keeps its own copies, while a
// reference could dangle once the call is suspended.
QCoro::Task<QVariant> callPreferences(QString method, QVariant arguments) {
    const Channel preferences(QString::fromLatin1(bridge::channels::kPreferences));
    auto call = preferences.invoke(method, arguments);
    co_return co_await std::move(call);
}

QCoro::Task<QVariant> preference(const char* key) {
    auto call = callPreferences(QStringLiteral("get"), QString::fromLatin1(key));
    co_return co_await std::move(call);
}

QCoro::Task<> removePreference(const char* key) {
    auto call = callPreferences(QStringLiteral("remove"), QString::fromLatin1(key));
    co_await std::move(call);
}

// The first key is stored trimmed; a blank one deletes the row.
QCoro::Task<> storeCredential(std::shared_ptr<CredentialStore> store, QString providerId, QString key, QString value) {
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty()) {
        auto remove = store->remove(providerId, key);
        co_await std::move(remove);
    } else {
        auto write = store->write(providerId, key, trimmed);
        co_await std::move(write);
    }
}

// Later layers win: base, then over, then the active provider's value. With base {a: x, b: y},
// over {b: z} and value w for a, the result is {a: w, b: z}. A blank value leaves the earlier
// entry in place, so emptying a field does not forget what was remembered for that provider.
QMap<QString, QString> overlaid(QMap<QString, QString> base, const QMap<QString, QString>& over,
                                const QString& providerId, const QString& value) {
    for (auto it = over.begin(); it != over.end(); ++it) base.insert(it.key(), it.value());
    if (!value.trimmed().isEmpty()) base.insert(providerId, value);
    return base;
}

}  // namespace

AiSettingsNotifier::AiSettingsNotifier(AiSettingsServices services)
    : Notifier<AiSettings>(AiSettings::defaults()), services_(std::move(services)) {}

std::shared_ptr<CredentialStore> AiSettingsNotifier::credentialStoreIfAvailable() const {
    // Tested anew on each call, because the session can lock or the notifier be disposed while a
    // coroutine is suspended. Callers must expect null.
    if (disposed_ || !sessionKeyIsLive() || !services_.credentialStore) return nullptr;
    return services_.credentialStore();
}

QCoro::Task<> AiSettingsNotifier::load() {
    using namespace ai_keys;
    QPointer<AiSettingsNotifier> self(this);
    auto read = readSettings();
    SettingsMap map = co_await std::move(read);
    if (!self) co_return;

    // Older versions kept four values in the platform preferences store. The API key among them
    // moves only into the credential store, never into the settings map.
    if (!map.contains(kBaseUrl)) {
        // A map without a base URL counts as not yet migrated. Every save writes that key, so this
        // branch is skipped afterwards.
        auto readBaseUrl = preference(kBaseUrl);
        const QVariant legacyBaseUrl = co_await std::move(readBaseUrl);
        if (legacyBaseUrl.typeId() == QMetaType::QString) {
            auto readModel = preference(kModel);
            const QVariant legacyModel = co_await std::move(readModel);
            auto readContext = preference(kUseMapContext);
            const QVariant legacyContext = co_await std::move(readContext);
            // Capturing by reference works here because the captured values live in the coroutine
            // frame until the write has been awaited.
            auto write = updateSettings([&](SettingsMap& stored) {
                stored[kBaseUrl] = toUtf8(legacyBaseUrl.toString());
                stored[kModel] = toUtf8(legacyModel.isNull() ? QString::fromLatin1(AiSettings::kDefaultModel)
                                                             : legacyModel.toString());
                stored[kUseMapContext] = legacyContext.isNull() ? true : legacyContext.toBool();
            });
            map = co_await std::move(write);
            // The old values are removed only after the write has finished, so an interruption in
            // between leaves them to be read again instead of losing them.
            for (const char* key : {kBaseUrl, kModel, kUseMapContext}) {
                auto remove = removePreference(key);
                co_await std::move(remove);
            }
            if (!self) co_return;
        }
    }
    if (const auto store = credentialStoreIfAvailable()) {
        // The key migrates separately from the values above: while no store is available it stays
        // in the preferences, and a later load can still move it.
        auto readKey = preference(kApiKey);
        const QVariant legacyKey = co_await std::move(readKey);
        if (!legacyKey.isNull()) {
            const QString providerId = aiSettingsFromMap(map).providerId;
            auto rowsRead = store->selectProviderCredentialRows(providerId);
            const auto rows = co_await std::move(rowsRead);
            // A key already in the credential rows wins over the old one, which is then removed
            // from the preferences without being copied.
            if (rows.value(QString::fromLatin1(kApiKeyCredential)).isEmpty()) {
                auto write =
                    storeCredential(store, providerId, QString::fromLatin1(kApiKeyCredential), legacyKey.toString());
                co_await std::move(write);
            }
            auto remove = removePreference(kApiKey);
            co_await std::move(remove);
        }
        if (!self) co_return;
    }

    AiSettings settings = aiSettingsFromMap(map);
    QMap<QString, QString> credentials;
    // The store is asked for again because the session may have locked during the awaits above.
    // Reading the rows at this point also picks up a key that was migrated just before.
    if (const auto store = credentialStoreIfAvailable()) {
        auto rowsRead = store->selectProviderCredentialRows(settings.providerId);
        credentials = co_await std::move(rowsRead);
        if (!self) co_return;
    }
    const QString storedKey = credentials.value(QString::fromLatin1(kApiKeyCredential));
    // An API key read from the settings map stays in use only when the credential rows have none.
    if (!storedKey.isEmpty()) settings.apiKey = storedKey;
    settings.workspaceId = credentials.value(QString::fromLatin1(kWorkspaceIdCredential));
    // Brings the per-provider maps in line with the active address and model, also when the stored
    // maps lack an entry for this provider.
    if (!settings.baseUrl.trimmed().isEmpty())
        settings.baseUrlsByProvider.insert(settings.providerId, settings.baseUrl);
    if (!settings.model.trimmed().isEmpty()) settings.modelsByProvider.insert(settings.providerId, settings.model);
    settings.loaded = true;

    if (isOfferedProvider(settings.providerId)) {
        // This comes after the maps were filled, so the preset's address is used without being
        // remembered as one the user entered.
        if (isLocalProvider(settings.providerId) && settings.baseUrl.trimmed().isEmpty())
            settings.baseUrl = providerPresetById(settings.providerId).defaultBaseUrl;
        setState(std::move(settings));
        co_return;
    }

    // The custom preset and unknown ids are not offered: fall back to Ollama, keeping the rest.
    migratedFromProviderId_ = settings.providerId;
    AiSettings reset = settings;
    reset.providerId = QString::fromLatin1(kOllamaProviderId);
    reset.baseUrl = providerPresetById(reset.providerId).defaultBaseUrl;
    // saveFrom stores the key under the new provider id, so the old provider's key must be gone
    // before the save.
    reset.apiKey.clear();
    reset.customRequiresKey = false;
    // The hook receives the record as it was before the reset, with the old provider and its
    // remembered models.
    reset.model = services_.runtime ? services_.runtime->localModelFor(settings, reset.providerId)
                                    : QString::fromLatin1(AiSettings::kDefaultModel);
    // The save writes credential rows only for the new provider, so the old provider's rows stay.
    // Its address and model stay in the per-provider maps.
    auto save = saveFrom(state(), std::move(reset));
    co_await std::move(save);
}

QCoro::Task<> AiSettingsNotifier::save(AiSettings next) {
    // The old state is copied before saveFrom replaces it, because the later steps compare the two
    // records.
    auto saving = saveFrom(state(), std::move(next));
    co_await std::move(saving);
}

QCoro::Task<> AiSettingsNotifier::saveFrom(AiSettings previous, AiSettings next) {
    using namespace ai_keys;
    QPointer<AiSettingsNotifier> self(this);
    AiSettings stored = next;
    stored.loaded = true;
    stored.baseUrlsByProvider =
        overlaid(previous.baseUrlsByProvider, next.baseUrlsByProvider, next.providerId, next.baseUrl);
    stored.modelsByProvider = overlaid(previous.modelsByProvider, next.modelsByProvider, next.providerId, next.model);
    // Published before the first await, so a second save started in the meantime takes this record
    // as its previous one.
    setState(stored);

    // Fetched once for the whole save, so the credential writes and the blanking of the map entry
    // follow the same decision even if the session locks in between.
    const auto store = credentialStoreIfAvailable();
    if (store) {
        auto writeKey = storeCredential(store, next.providerId, QString::fromLatin1(kApiKeyCredential), next.apiKey);
        co_await std::move(writeKey);
        auto writeWorkspace =
            storeCredential(store, next.providerId, QString::fromLatin1(kWorkspaceIdCredential), next.workspaceId);
        co_await std::move(writeWorkspace);
    }
    // Without a store the key stays in memory only: it never enters the settings file.
    auto write = updateSettings([&](SettingsMap& map) {
        writeAiSettingsToMap(stored, map);
        // The map's own key entry is emptied only after the credential rows were written. Without
        // a store it is left alone, as it may be the only stored copy.
        if (store) map[kApiKey] = "";
    });
    co_await std::move(write);
    if (!self) co_return;

    // A remembered model that has become the saved choice is forgotten before the hooks run, since
    // they can read it through the notifier.
    if (rememberedLocalModel_ && rememberedLocalModel_->runtimeId == next.providerId &&
        rememberedLocalModel_->model == next.model)
        rememberedLocalModel_.reset();
    // Vectors from different embedding models cannot be compared with each other, so the stored
    // ones are dropped when the model changes.
    if (previous.embeddingModel != next.embeddingModel && services_.clearAllNodeEmbeddings) {
        auto clear = services_.clearAllNodeEmbeddings();
        co_await std::move(clear);
        if (!self) co_return;
    }
    if (services_.runtime) {
        auto stale = services_.runtime->unloadStaleModel(*this, previous, stored);
        co_await std::move(stale);
        if (!self) co_return;
        auto last = services_.runtime->unloadLastLoadedModel(*this, stored);
        co_await std::move(last);
    }
}

std::optional<QString> AiSettingsNotifier::takeMigratedProviderId() {
    auto taken = std::move(migratedFromProviderId_);
    // A moved-from optional still counts as holding a value, so without this reset a second call
    // would return an emptied string instead of nothing.
    migratedFromProviderId_.reset();
    return taken;
}

// The edited record is only compared with the current state: nothing is published or stored, and
// without runtime hooks the call does nothing.
QCoro::Task<> AiSettingsNotifier::unloadModelsReplacedBy(AiSettings edited) {
    if (!services_.runtime) co_return;
    QPointer<AiSettingsNotifier> self(this);
    auto stale = services_.runtime->unloadStaleModel(*this, state(), edited);
    co_await std::move(stale);
    if (!self) co_return;
    auto last = services_.runtime->unloadLastLoadedModel(*this, edited);
    co_await std::move(last);
}

// The runtime and model must match exactly, while the address is compared with sameServer and not
// as text.
bool AiSettingsNotifier::matchesRememberedModel(const LocalModelRef& ref) const {
    return rememberedLocalModel_ && rememberedLocalModel_->runtimeId == ref.runtimeId &&
           rememberedLocalModel_->model == ref.model && sameServer(rememberedLocalModel_->baseUrl, ref.baseUrl);
}

}  // namespace tarnwell
