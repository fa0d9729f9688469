#pragma once
// The AI settings record: which provider, address, key and model every AI feature uses, and
// the privacy limits that apply to it.

#include "app/settings/settings_store.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwell {

struct AiSettings {
    static constexpr char kDefaultModel[] = "qwen2.5:7b";
    static constexpr char kDefaultEmbeddingModel[] = "local-hash-384";
    static constexpr qint64 kDefaultCloudPromptLimit = 32768;

    QString baseUrl;  // kept as typed
    QString apiKey;
    QString workspaceId;
    QString model = QString::fromLatin1(kDefaultModel);
    bool useMapContext = true;
    bool loaded = false;
    QString providerId;
    bool customRequiresKey = false;
    QString embeddingModel = QString::fromLatin1(kDefaultEmbeddingModel);
    QStringList cloudConsent;  // a set, kept in insertion order
    bool redactBeforeCloud = false;
    qint64 cloudPromptLimit = kDefaultCloudPromptLimit;  // 0 or less: no limit
    QMap<QString, QString> baseUrlsByProvider;
    QMap<QString, QString> modelsByProvider;

    bool operator==(const AiSettings&) const = default;

    // The record before anything was loaded.
    static AiSettings defaults();

    // baseUrl when it is not blank, else the default base URL of the provider's preset.
    QString effectiveBaseUrl() const;
    // For "custom" the user's flag, else the preset's.
    bool requiresKey() const;
    // A cloud provider, or any provider whose base URL is on the public internet.
    bool reachesPublicInternet() const;
    // True unless the requests reach the public internet; then whether the provider is in the
    // consent set.
    bool hasCloudConsent() const;
    // A base URL, a key when one is required, a model and consent.
    bool isUsable() const;
};

// A local model that may be evicted from a runtime's memory.
struct LocalModelRef {
    QString runtimeId;
    QString baseUrl;  // trimmed
    QString model;    // trimmed

    bool operator==(const LocalModelRef&) const = default;
};

// The settings keys of the record.
namespace ai_keys {
inline constexpr char kBaseUrl[] = "ai_base_url";
inline constexpr char kApiKey[] = "ai_api_key";
inline constexpr char kModel[] = "ai_model";
inline constexpr char kUseMapContext[] = "ai_use_map_context";
inline constexpr char kProviderId[] = "ai_provider_id";
inline constexpr char kCustomRequiresKey[] = "ai_custom_requires_key";
inline constexpr char kEmbeddingModel[] = "ai_embedding_model";
inline constexpr char kCloudConsent[] = "ai_cloud_consent";
inline constexpr char kRedactBeforeCloud[] = "ai_redact_before_cloud";
inline constexpr char kCloudPromptLimit[] = "ai_cloud_prompt_limit";
inline constexpr char kBaseUrls[] = "ai_base_urls";
inline constexpr char kModelsByProvider[] = "ai_models_by_provider";
}  // namespace ai_keys

// The credential keys of table provider_credentials.
inline constexpr char kApiKeyCredential[] = "apiKey";
inline constexpr char kWorkspaceIdCredential[] = "workspaceId";

// A stored list as a set of its non-empty texts (in first-seen order); anything else is empty.
QStringList coerceStringSet(const OrderedJson& value);
// A stored object as its entries whose values are texts; anything else is empty.
QMap<QString, QString> coerceStringMap(const OrderedJson& value);

// The record's fields from the settings map (credentials not included: apiKey is the legacy
// ai_api_key at most). Lenient: a value of the wrong type reads as its default and is logged.
AiSettings aiSettingsFromMap(const SettingsMap& map);
// Sets every stored key of the record, except the API key, which never enters the settings map.
void writeAiSettingsToMap(const AiSettings& settings, SettingsMap& map);

// The remembered model of a runtime if it differs from the one about to be used.
std::optional<LocalModelRef> lastLoadedModelIfChanged(const std::optional<LocalModelRef>& lastLoaded,
                                                      const AiSettings& settings);
// The local model that a change from previous to next leaves behind, if any.
std::optional<LocalModelRef> staleLocalModelRef(const AiSettings& previous, const AiSettings& next);

}  // namespace tarnwell
