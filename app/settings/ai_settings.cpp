/*
 * Converts AI settings between the stored settings map and the AiSettings record, and answers
 * questions about a record, such as whether it needs a key or its requests reach the public
 * internet. Reading goes field by field through small typed helpers, so one bad value costs only
 * that field. The two directions are not symmetric: reading accepts an API key from the map, while
 * writing leaves that entry alone. The last two functions compare records to find a local model
 * that a change leaves behind. Apart from logging, the code works on its arguments and keeps no
 * state.
 */
#include "app/settings/ai_settings.h"

#include "app/core/endpoint_reach.h"
#include "app/logging/logger.h"
#include "app/settings/provider_presets.h"

namespace tarnwell {

namespace {

void reportWrongType(const char* key) {
    logWarn(QStringLiteral("[settings] wrongly typed AI setting read as its default"),
            {IdLogField(QStringLiteral("key"), QString::fromLatin1(key))});
}

// Reads one scalar; a value of another JSON type is reported and gives the default.
template <class T>
T scalarOr(const SettingsMap& map, const char* key, T fallback, bool (OrderedJson::*isType)() const noexcept) {
    // A missing key and a stored null both mean "not set" and give the default without a log
    // entry.
    const auto found = map.find(key);
    if (found == map.end() || found->is_null()) return fallback;
    // The type test has to come before get, which throws when the JSON type does not fit.
    if (!((*found).*isType)()) {
        reportWrongType(key);
        return fallback;
    }
    return found->get<T>();
}

QString textOr(const SettingsMap& map, const char* key, const QString& fallback) {
    return fromUtf8(scalarOr<std::string>(map, key, toUtf8(fallback), &OrderedJson::is_string));
}

bool boolOr(const SettingsMap& map, const char* key, bool fallback) {
    return scalarOr<bool>(map, key, fallback, &OrderedJson::is_boolean);
}

// A number is cut to an integer; one outside the 64-bit range counts as wrongly typed.
qint64 integerOr(const SettingsMap& map, const char* key, qint64 fallback) {
    const auto found = map.find(key);
    if (found == map.end() || found->is_null()) return fallback;
    const std::optional<qint64> value = wholeNumber(*found);
    if (!value) reportWrongType(key);
    return value.value_or(fallback);
}

// Unlike the scalar readers, this logs nothing: a value of the wrong shape simply becomes an empty
// map.
QMap<QString, QString> textMap(const SettingsMap& map, const char* key) {
    const auto found = map.find(key);
    return found == map.end() ? QMap<QString, QString>() : coerceStringMap(*found);
}

QStringList textSet(const SettingsMap& map, const char* key) {
    const auto found = map.find(key);
    return found == map.end() ? QStringList() : coerceStringSet(*found);
}

OrderedJson toJson(const QMap<QString, QString>& map) {
    OrderedJson object = OrderedJson::object();
    // QMap iterates in key order, so equal maps give the same JSON text whatever order they were
    // filled in.
    for (auto it = map.begin(); it != map.end(); ++it) object[toUtf8(it.key())] = toUtf8(it.value());
    return object;
}

}  // namespace

// The model, embedding model and prompt limit come from the member initialisers, and loaded stays
// false until a load or save sets it.
AiSettings AiSettings::defaults() {
    AiSettings settings;
    settings.providerId = QString::fromLatin1(kOllamaProviderId);
    settings.baseUrl = providerPresetById(settings.providerId).defaultBaseUrl;
    return settings;
}

QString AiSettings::effectiveBaseUrl() const {
    // Trimming serves only the test: an address that is not blank is returned with any spaces
    // around it.
    return baseUrl.trimmed().isEmpty() ? providerPresetById(providerId).defaultBaseUrl : baseUrl;
}

bool AiSettings::requiresKey() const {
    if (providerId == QLatin1String(kCustomProviderId)) return customRequiresKey;
    return providerPresetById(providerId).requiresKey;
}

bool AiSettings::reachesPublicInternet() const {
    // The provider is tested first, so a cloud provider counts as public even when its base URL
    // points to a local address.
    return isCloudProvider(providerId) || classifyEndpointReach(effectiveBaseUrl()) == EndpointReach::publicInternet;
}

// Consent belongs to the provider id, not to the address, so a new base URL for the same provider
// does not change it.
bool AiSettings::hasCloudConsent() const { return !reachesPublicInternet() || cloudConsent.contains(providerId); }

bool AiSettings::isUsable() const {
    // This tests baseUrl itself and not effectiveBaseUrl, so a blank address makes the record
    // unusable even where the preset has a default.
    return !baseUrl.trimmed().isEmpty() && (!requiresKey() || !apiKey.trimmed().isEmpty()) &&
           !model.trimmed().isEmpty() && hasCloudConsent();
}

QStringList coerceStringSet(const OrderedJson& value) {
    QStringList result;
    if (!value.is_array()) return result;
    for (const auto& item : value) {
        if (!item.is_string()) continue;
        const QString text = fromUtf8(item.get<std::string>());
        // For example, ["a", "", 3, "a", "b"] gives a, b.
        if (!text.isEmpty() && !result.contains(text)) result << text;
    }
    return result;
}

QMap<QString, QString> coerceStringMap(const OrderedJson& value) {
    QMap<QString, QString> result;
    if (!value.is_object()) return result;
    for (const auto& [name, item] : value.items())
        if (item.is_string()) result.insert(fromUtf8(name), fromUtf8(item.get<std::string>()));
    return result;
}

AiSettings aiSettingsFromMap(const SettingsMap& map) {
    using namespace ai_keys;
    const AiSettings defaults = AiSettings::defaults();
    AiSettings settings;
    settings.baseUrl = textOr(map, kBaseUrl, defaults.baseUrl);
    // The base URL must be read before this, because a map without a provider id has its provider
    // derived from the address.
    settings.providerId = textOr(map, kProviderId, providerPresetForUrl(settings.baseUrl).id);
    settings.apiKey = textOr(map, kApiKey, QString());
    settings.model = textOr(map, kModel, defaults.model);
    settings.useMapContext = boolOr(map, kUseMapContext, defaults.useMapContext);
    settings.customRequiresKey = boolOr(map, kCustomRequiresKey, defaults.customRequiresKey);
    settings.embeddingModel = textOr(map, kEmbeddingModel, defaults.embeddingModel);
    // With nothing stored the set is empty, so no provider starts out with consent.
    settings.cloudConsent = textSet(map, kCloudConsent);
    settings.cloudPromptLimit = integerOr(map, kCloudPromptLimit, defaults.cloudPromptLimit);
    settings.redactBeforeCloud = boolOr(map, kRedactBeforeCloud, defaults.redactBeforeCloud);
    settings.baseUrlsByProvider = textMap(map, kBaseUrls);
    settings.modelsByProvider = textMap(map, kModelsByProvider);
    // loaded and workspaceId are not in the map and keep their initial values; the caller fills
    // them in.
    return settings;
}

// Entries of the map that belong to other settings are left as they are. loaded and workspaceId
// are not written, so they have to be restored by other means.
void writeAiSettingsToMap(const AiSettings& settings, SettingsMap& map) {
    using namespace ai_keys;
    map[kBaseUrl] = toUtf8(settings.baseUrl);
    map[kModel] = toUtf8(settings.model);
    map[kUseMapContext] = settings.useMapContext;
    map[kProviderId] = toUtf8(settings.providerId);
    map[kCustomRequiresKey] = settings.customRequiresKey;
    map[kEmbeddingModel] = toUtf8(settings.embeddingModel);
    map[kBaseUrls] = toJson(settings.baseUrlsByProvider);
    map[kModelsByProvider] = toJson(settings.modelsByProvider);
    OrderedJson consent = OrderedJson::array();
    for (const QString& id : settings.cloudConsent) consent.push_back(toUtf8(id));
    map[kCloudConsent] = consent;
    map[kCloudPromptLimit] = settings.cloudPromptLimit;
    map[kRedactBeforeCloud] = settings.redactBeforeCloud;
}

std::optional<LocalModelRef> lastLoadedModelIfChanged(const std::optional<LocalModelRef>& lastLoaded,
                                                      const AiSettings& settings) {
    if (!lastLoaded) return std::nullopt;
    // A model in another runtime is returned even if its name is the same, since the new choice
    // does not reuse it.
    if (lastLoaded->runtimeId != settings.providerId) return lastLoaded;
    // The fields of a LocalModelRef are trimmed, so the settings are trimmed too before they are
    // compared.
    if (lastLoaded->model == settings.model.trimmed() && sameServer(lastLoaded->baseUrl, settings.baseUrl.trimmed()))
        return std::nullopt;
    return lastLoaded;
}

std::optional<LocalModelRef> staleLocalModelRef(const AiSettings& previous, const AiSettings& next) {
    const QString model = previous.model.trimmed();
    const QString baseUrl = previous.baseUrl.trimmed();
    // A record that was never loaded holds only defaults and says nothing about a model in use.
    // Cloud providers have no local memory to free.
    if (!previous.loaded || !isLocalProvider(previous.providerId) || model.isEmpty() || baseUrl.isEmpty())
        return std::nullopt;
    // Going from model a to model b on the same server returns a reference to a; changing only the
    // key or the consent returns none.
    if (next.providerId == previous.providerId && next.model == previous.model &&
        sameServer(next.baseUrl, previous.baseUrl))
        return std::nullopt;
    return LocalModelRef{previous.providerId, baseUrl, model};
}

}  // namespace tarnwell
