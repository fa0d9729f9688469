/*
 * Carries AI settings from the stored record into an editable form and back, and checks the fields
 * on the way. Loading a record and switching provider both fill the visible fields from
 * per-provider maps, and both let one function decide which base URL to show. A switch first saves
 * the visible texts under the old provider, so coming back restores them. Building the record then
 * trims the texts and drops what the chosen provider does not use. The functions keep no state of
 * their own; everything lives in the form passed in.
 */
#include "app/settings/screen/ai_settings_form.h"

#include "app/core/endpoint_reach.h"
#include "app/core/text_helpers.h"
#include "app/llm/model_catalogue.h"

#include <QUrl>

#include <algorithm>

namespace tarnwell {
namespace {

// Gives -1 when the preset's URL names no port, as for the cloud and custom presets; withPort
// leaves a text unchanged for a negative port.
int defaultPortOf(const QString& providerId) {
    return QUrl(providerPresetById(providerId).defaultBaseUrl).port();
}

// Each id other than Ollama's gives Ollama, so the answer is meaningful only for a local provider.
QString otherLocalRuntime(const QString& providerId) {
    return providerId == QLatin1String(kOllamaProviderId) ? QString::fromLatin1(kLmStudioProviderId)
                                                          : QString::fromLatin1(kOllamaProviderId);
}

// Compares hosts only, so a cloud address with another path or scheme is still recognised. An
// empty host never matches.
bool isCloudHost(const QString& host) {
    const QString lower = host.toLower();
    for (const auto& preset : providerPresets()) {
        if (!isCloudProvider(preset.id)) continue;
        if (!lower.isEmpty() && QUrl(preset.defaultBaseUrl).host().toLower() == lower) return true;
    }
    return false;
}

QString withPort(const QString& text, int port) {
    QUrl url(text);
    if (!url.isValid() || url.host().isEmpty() || port < 0) return text;
    url.setPort(port);
    return url.toString();
}

}  // namespace

bool AiSettingsForm::presetRequiresKey() const {
    // Only the custom provider lets the user decide whether a key is needed; for the others the
    // preset decides.
    if (providerId == QLatin1String(kCustomProviderId)) return customRequiresKey;
    return preset().requiresKey;
}

QString baseUrlTextFor(const QString& providerId, const QMap<QString, QString>& baseUrlsByProvider,
                       const std::optional<QString>& previousText) {
    const bool local = isLocalProvider(providerId);
    const QString stored = baseUrlsByProvider.value(providerId).trimmed();
    if (!stored.isEmpty()) {
        const QUrl url(stored);
        if (!local) return stored;
        // A cloud host remembered for a local runtime is passed over, and the search goes on below
        // with the previous text and then the default.
        if (!isCloudHost(url.host())) {
            const int own = defaultPortOf(providerId);
            const int port = url.port();
            // An Ollama address stored with port 1234, LM Studio's default, is moved to 11434.
            // Port 8080 or an address without a port is kept as stored.
            if (port >= 0 && port != own && port == defaultPortOf(otherLocalRuntime(providerId)))
                return withPort(stored, own);
            return stored;
        }
    }
    if (previousText && local) {
        const QUrl root(serverRootUrl(*previousText));
        // Going from LM Studio on a private-network host at port 1234 to Ollama keeps the host and
        // changes the port to 11434. Text of any other reach is not carried over. The server root
        // serves only this test; the path of the carried text stays.
        if (!root.host().isEmpty() && classifyEndpointReach(root.toString()) == EndpointReach::privateNetwork)
            return withPort(*previousText, defaultPortOf(providerId));
    }
    return providerPresetById(providerId).defaultBaseUrl;
}

void applyRecordToForm(const AiSettings& record, AiSettingsForm& form) {
    form.providerId = record.providerId;
    form.baseUrlsByProvider = record.baseUrlsByProvider;
    // The record's active address wins over the one in its map. This must happen before the next
    // line, which reads the map to fill the field.
    if (!record.baseUrl.trimmed().isEmpty()) form.baseUrlsByProvider[record.providerId] = record.baseUrl.trimmed();
    form.baseUrlField = baseUrlTextFor(record.providerId, form.baseUrlsByProvider);
    form.apiKeyField = record.apiKey;
    form.workspaceField = record.workspaceId;
    // Only the record's own provider gets its key and workspace set; entries for other providers
    // already in the form stay.
    form.keysByProvider[record.providerId] = record.apiKey;
    form.workspaceIdsByProvider[record.providerId] = record.workspaceId;
    form.selectedModel = record.model;
    form.modelsByProvider = record.modelsByProvider;
    // An empty model does not overwrite the one remembered for the provider.
    if (!record.model.trimmed().isEmpty()) form.modelsByProvider[record.providerId] = record.model;
    form.embeddingModel = record.embeddingModel;
    form.useMapContext = record.useMapContext;
    form.customRequiresKey = record.customRequiresKey;
    form.cloudConsent = record.cloudConsent;
    form.cloudPromptLimit = record.cloudPromptLimit;
    form.redactBeforeCloud = record.redactBeforeCloud;
}

void applyProviderSwitch(AiSettingsForm& form, const QString& nextProviderId) {
    // The old provider's texts must be saved before the id and the fields are overwritten below.
    // The trimmed address is also kept aside, since the next provider may take over its host.
    const QString old = form.providerId;
    const QString text = form.baseUrlField.trimmed();
    form.baseUrlsByProvider[old] = text;
    form.keysByProvider[old] = form.apiKeyField;
    form.workspaceIdsByProvider[old] = form.workspaceField;
    // With no model selected, the earlier remembered one survives. The key, workspace and address
    // are saved even when empty, so a cleared key stays cleared on return.
    if (!form.selectedModel.isEmpty()) form.modelsByProvider[old] = form.selectedModel;
    form.providerId = nextProviderId;
    form.selectedModel = form.modelsByProvider.value(nextProviderId);
    form.apiKeyField = form.keysByProvider.value(nextProviderId);
    form.workspaceField = form.workspaceIdsByProvider.value(nextProviderId);
    form.baseUrlField = baseUrlTextFor(nextProviderId, form.baseUrlsByProvider, text);
    // Model lists, sizes and errors came from the old provider and would be wrong beside the new
    // one.
    forgetProviderAnswers(form);
}

void forgetProviderAnswers(AiSettingsForm& form) {
    form.modelList.reset();
    form.listError.reset();
    form.notOffered.clear();
    form.downloadedByModel.clear();
    form.sizeByModel.clear();
    form.credentialsUnreadable = false;
}

ServedModels compareWithServed(const QStringList& catalogueIds, const QStringList& listed) {
    ServedModels served;
    served.offered = catalogueIds;
    for (const QString& id : catalogueIds)
        if (!listed.contains(id)) served.notOffered.insert(id);
    // When the provider lists the whole catalogue, its other models are not offered. With
    // catalogue a, b and the list c, b, c, a is marked as not offered and the choices are a, b, c;
    // with the list a, b, c they are just a, b. Marked models stay among the choices.
    if (served.notOffered.isEmpty()) return served;
    QStringList extra;
    for (const QString& id : listed)
        if (!catalogueIds.contains(id) && !extra.contains(id)) extra.append(id);
    extra.sort();
    served.offered += extra;
    return served;
}

QString editedBaseUrl(const AiSettingsForm& form) {
    // For a cloud provider the preset's address is used whatever the field holds.
    return isCloudProvider(form.providerId) ? form.preset().defaultBaseUrl : form.baseUrlField.trimmed();
}

QString editedApiKey(const AiSettingsForm& form) {
    // A key typed for a provider that needs none does not enter the record.
    return form.presetRequiresKey() ? form.apiKeyField.trimmed() : QString();
}

AiSettings editedAiSettings(const AiSettingsForm& form) {
    AiSettings settings;
    settings.baseUrl = editedBaseUrl(form);
    settings.apiKey = editedApiKey(form);
    settings.workspaceId = isCloudProvider(form.providerId) ? form.workspaceField.trimmed() : QString();
    settings.model = form.selectedModel;
    settings.useMapContext = form.useMapContext;
    settings.loaded = true;
    settings.providerId = form.providerId;
    settings.customRequiresKey = form.customRequiresKey;
    settings.embeddingModel = form.embeddingModel;
    // The maps go over as they stand, without the current field text or model. The record's own
    // base URL and model carry those, and applyRecordToForm puts them into the maps when the
    // record is shown again.
    settings.baseUrlsByProvider = form.baseUrlsByProvider;
    settings.modelsByProvider = form.modelsByProvider;
    settings.cloudConsent = form.cloudConsent;
    settings.cloudPromptLimit = form.cloudPromptLimit;
    settings.redactBeforeCloud = form.redactBeforeCloud;
    return settings;
}

QString modelDisplayName(const QString& providerId, const QString& id) {
    const CatalogueModel* entry = catalogueEntryFor(providerId, id);
    return entry ? entry->displayName : shownName(id);
}

QString aiChoiceText(const QString& providerId, const QString& model) {
    return providerPresetById(providerId).label + QStringLiteral(" with ") + modelDisplayName(providerId, model);
}

bool aiChoiceDiffers(const AiSettingsForm& form, const AiSettings& stored) {
    return stored.providerId != form.providerId || stored.model != form.selectedModel;
}

AiSettings keepingStoredAiChoice(AiSettings edited, const AiSettings& stored) {
    // These fields belong together: a key or address of one provider is no use with the model of
    // another. The rest, such as the embedding model, consent and prompt limit, keeps its edited
    // value.
    edited.providerId = stored.providerId;
    edited.baseUrl = stored.baseUrl;
    edited.apiKey = stored.apiKey;
    edited.workspaceId = stored.workspaceId;
    edited.model = stored.model;
    edited.customRequiresKey = stored.customRequiresKey;
    edited.baseUrlsByProvider = stored.baseUrlsByProvider;
    edited.modelsByProvider = stored.modelsByProvider;
    return edited;
}

std::optional<QString> baseUrlFieldError(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("Required");
    // Strict parsing refuses text that QUrl would otherwise repair. An address without a scheme,
    // such as "server/v1", is relative and is refused as well.
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.scheme().isEmpty()) return QStringLiteral("Enter a valid URL");
    return std::nullopt;
}

std::optional<QString> apiKeyFieldError(const AiSettingsForm& form) {
    if (form.presetRequiresKey() && form.apiKeyField.trimmed().isEmpty())
        return QStringLiteral("API key is required for ") + form.preset().label;
    return std::nullopt;
}

std::optional<QString> modelFieldError(const QString& text) {
    if (text.trimmed().isEmpty()) return QStringLiteral("Required");
    return std::nullopt;
}

std::optional<QString> firstFormError(const AiSettingsForm& form) {
    // A cloud provider's address comes from its preset, so its field text is not checked. The
    // order of the checks decides which error the user sees first.
    if (isLocalProvider(form.providerId)) {
        if (auto error = baseUrlFieldError(form.baseUrlField)) return error;
    }
    if (auto error = apiKeyFieldError(form)) return error;
    return modelFieldError(form.selectedModel);
}

QString promptLimitLabel(qint64 value) {
    if (value <= 0) return QStringLiteral("No limit");
    // Counts in units of 1024 and rounds to the nearest: 16384 gives "16k tokens" and 20000 gives
    // "20k tokens".
    return QString::number(qRound64(double(value) / 1024.0)) + QStringLiteral("k tokens");
}

QList<PromptLimitChoice> promptLimitChoices(qint64 current) {
    QList<PromptLimitChoice> choices;
    for (const qint64 value : {qint64(16384), qint64(32768), qint64(65536), qint64(131072), qint64(0)})
        choices.append({value, promptLimitLabel(value)});
    // Zero and negative limits are already covered by the "No limit" choice. A current limit of
    // 20000 is not in the list and is added after it.
    const bool listed = current <= 0 || std::any_of(choices.begin(), choices.end(),
                                                    [current](const PromptLimitChoice& c) { return c.value == current; });
    if (!listed) choices.append({current, promptLimitLabel(current)});
    return choices;
}

QStringList sortedCatalogueTags(const QString& providerId) {
    QList<CatalogueModel> entries = modelCatalogueFor(providerId);
    std::stable_sort(entries.begin(), entries.end(), [](const CatalogueModel& a, const CatalogueModel& b) {
        // The tool-calling grade sorts by its enum value, so the order in which the enum is
        // declared matters here.
        if (a.toolCalling != b.toolCalling) return int(a.toolCalling) < int(b.toolCalling);
        // An unknown size counts as 0 and comes after the known sizes of the same grade. The
        // stable sort leaves equal entries in catalogue order.
        return a.sizeBytes.value_or(0) > b.sizeBytes.value_or(0);
    });
    QStringList tags;
    for (const auto& entry : entries) tags << entry.tag;
    return tags;
}

}  // namespace tarnwell
