#pragma once
// The models the app knows by name, with the profile that gives each its output budgets, extra
// request body and agent protocol. Models outside the catalogue use the base profile.

#include "app/core/json.h"
#include "app/llm/llm_types.h"

#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace tarnwell {

struct AiSettings;

enum class ExtraBodyPreset { adaptiveThinkingExtras, mediumEffortExtras, defaultEffortExtras };
enum class BudgetTable { base, widened };
enum class AgentProtocol { toolCalls, textProtocol };
QString name(AgentProtocol protocol);
// How a reply's map-edit list is found and repaired: the standard reading tries every repair and
// fallback; the others answer the habits of particular models.
enum class MapEditReading { standard, quoteRepairing, numbering, merging, plain };
// How the extend prompts ask for that list: strict for models that drift from the format; the two
// id-rule forms match the numbering and merging readings.
enum class MapEditPromptStyle { strict, full, fullNumberedIds, fullExplicitIds };

struct ModelProfile {
    QString name;
    ExtraBodyPreset extras = ExtraBodyPreset::defaultEffortExtras;
    BudgetTable budgets = BudgetTable::base;
    AgentProtocol agentProtocol = AgentProtocol::toolCalls;
    MapEditReading mapEditReading = MapEditReading::standard;
    MapEditPromptStyle mapEditPromptStyle = MapEditPromptStyle::full;

    int outputBudget(AiFeature feature) const;
    OrderedJson extraBody(AiFeature feature) const;
};

const ModelProfile& baseModelProfile();

enum class ToolCallingSupport { proven, unproven, none };

struct CatalogueModel {
    ToolCallingSupport toolCalling;
    QString tag;
    QString displayName;
    QString runtime;
    QString runtimeTag;
    const ModelProfile* profile;
    std::optional<qint64> sizeBytes;
    int maxOutputTokens;
    std::chrono::seconds replyTimeout;
    std::chrono::seconds loadTimeout;
    // Keys of the profile's extra body that this model's server refuses; never sent for it.
    QStringList refusedExtraKeys;
};

// All 23 entries in their fixed order.
const QList<CatalogueModel>& modelCatalogue();
// The entries of one runtime or provider id, in catalogue order.
QList<CatalogueModel> modelCatalogueFor(const QString& runtimeId);
// Exact, case-sensitive match of both.
const CatalogueModel* catalogueEntryFor(const QString& runtimeId, const QString& tag);

// A model's size as "850 MB" or "4.7 GB"; none for no size or one of 0 or less.
std::optional<QString> formatDownloadSize(std::optional<qint64> bytes);

// The profile of the catalogue entry for the settings' provider and model, else the base profile.
const ModelProfile& budgetProfileFor(const AiSettings& settings);
// The profile's extra body for the feature, without the keys the catalogued model refuses.
OrderedJson extraBodyFor(const AiSettings& settings, AiFeature feature);

// The entry's reply time plus load time; 300 s for a model the catalogue does not know.
std::chrono::milliseconds receiveTimeoutFor(const AiSettings& settings);

// Recommended local models: ("ollama", "qwen3.8:27b") and ("lmstudio", "qwen/qwen3.8-27b").
bool isRecommendedLocalModel(const CatalogueModel* entry);
// The model remembered for the runtime when the catalogue knows it, else the runtime's first model.
QString localModelFor(const AiSettings& settings, const QString& runtimeId);

}  // namespace tarnwell
