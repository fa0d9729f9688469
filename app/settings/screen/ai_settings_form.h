#pragma once
// The working copy that the AI tab of the Settings screen edits, and the record it turns into.
// Nothing here is stored: Save hands editedAiSettings to the AI settings notifier.

#include "app/settings/ai_settings.h"
#include "app/settings/provider_presets.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwell {

struct AiSettingsForm {
    QString baseUrlField;
    QString apiKeyField;
    QString workspaceField;
    bool useMapContext = true;
    QString providerId = QString::fromLatin1(kOllamaProviderId);
    bool customRequiresKey = false;
    QMap<QString, QString> baseUrlsByProvider;
    QMap<QString, QString> modelsByProvider;
    // What the key and workspace fields last showed per provider while the screen is open.
    QMap<QString, QString> keysByProvider;
    QMap<QString, QString> workspaceIdsByProvider;
    bool credentialsUnreadable = false;
    QStringList cloudConsent;
    qint64 cloudPromptLimit = AiSettings::kDefaultCloudPromptLimit;
    bool redactBeforeCloud = false;
    QString selectedModel;
    QString embeddingModel = QString::fromLatin1(AiSettings::kDefaultEmbeddingModel);
    // Model list of the current provider: none until asked.
    std::optional<QStringList> modelList;
    std::optional<QString> listError;
    // Catalogue models the cloud provider's own list leaves out.
    QSet<QString> notOffered;
    // What the local runtime has: whether each model is downloaded, and the sizes it reports.
    QMap<QString, bool> downloadedByModel;
    QMap<QString, qint64> sizeByModel;

    const ProviderPreset& preset() const { return providerPresetById(providerId); }
    bool presetRequiresKey() const;
};

// The base URL the field shows for a provider: its remembered address (a local runtime's address
// moved off the other runtime's port, a cloud host ignored), else a local-network address carried
// over from the previous field text on the provider's port, else the preset's default.
QString baseUrlTextFor(const QString& providerId, const QMap<QString, QString>& baseUrlsByProvider,
                       const std::optional<QString>& previousText = std::nullopt);

// Makes the working copy show the record.
void applyRecordToForm(const AiSettings& record, AiSettingsForm& form);
// Remembers the current provider's field texts and model, then shows the next provider's.
void applyProviderSwitch(AiSettingsForm& form, const QString& nextProviderId);
// Drops what the current provider told: its model list and errors, what its runtime has.
void forgetProviderAnswers(AiSettingsForm& form);

// The catalogue's models against what a cloud provider lists: those it leaves out, and the list to
// offer (the catalogue's, then, when some are left out, the provider's other models sorted).
struct ServedModels {
    QSet<QString> notOffered;
    QStringList offered;
};
ServedModels compareWithServed(const QStringList& catalogueIds, const QStringList& listed);

QString editedBaseUrl(const AiSettingsForm& form);
QString editedApiKey(const AiSettingsForm& form);
AiSettings editedAiSettings(const AiSettingsForm& form);
// The catalogue's name of the model, or its id when the catalogue does not know it.
QString modelDisplayName(const QString& providerId, const QString& id);
// Provider and model as the user reads them: "Ollama with Qwen 2.5 (7B)".
QString aiChoiceText(const QString& providerId, const QString& model);
// The provider or the model differs from the stored record's: only then does Save set up the model.
bool aiChoiceDiffers(const AiSettingsForm& form, const AiSettings& stored);
// The edited record with the stored record's choice of provider, address, key and model, for a Save
// whose chosen model could not be set up: the rest of what was edited is still stored.
AiSettings keepingStoredAiChoice(AiSettings edited, const AiSettings& stored);

// The field errors ("Required", "Enter a valid URL", ...), or none.
std::optional<QString> baseUrlFieldError(const QString& text);
std::optional<QString> apiKeyFieldError(const AiSettingsForm& form);
std::optional<QString> modelFieldError(const QString& text);
// The first error of the fields the current provider shows, or none.
std::optional<QString> firstFormError(const AiSettingsForm& form);

struct PromptLimitChoice {
    qint64 value;
    QString label;
};
// 16k, 32k, 64k, 128k and "No limit"; a current limit outside these is offered as its own choice
// after them, so that the drop-down never claims there is no limit when there is one.
QList<PromptLimitChoice> promptLimitChoices(qint64 current);
QString promptLimitLabel(qint64 value);

// The catalogue's tags in offered order (proven tool use first, larger first, catalogue order).
QStringList sortedCatalogueTags(const QString& providerId);

}  // namespace tarnwell
