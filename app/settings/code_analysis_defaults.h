#pragma once
// The pieces of code analysis that sit beside the AI settings: the map language a new analysis
// starts with, the analysis model per local runtime, and the stored pace per provider and model.

#include "app/core/json.h"
#include "app/settings/ai_settings.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwell {

inline constexpr char kCodeAnalysisPaceKey[] = "code_analysis_pace";

// The English names of the languages a map can be written in, English first.
QStringList mapLanguageNames();
// The English name of the locale's language ("de_DE.UTF-8" -> "German"); "English" when unknown.
QString languageNameForLocale(const QString& localeName);

// "qwen3.8:27b" for ollama, "qwen/qwen3.8-27b" for lmstudio, none for any other provider.
std::optional<QString> defaultAnalysisModel(const QString& providerId);

// Measured seconds per model request, averaged over samples requests.
struct AnalysisPace {
    double seconds = 0;
    qint64 samples = 0;

    bool operator==(const AnalysisPace&) const = default;
};

// {"seconds": finite number > 0, "samples": integer > 0}; anything else gives none.
std::optional<AnalysisPace> paceFromJson(const OrderedJson& value);

// "<trimmed provider id>|<trimmed model>".
QString paceKey(const QString& model, const QString& providerId);

// The valid pace stored for the provider and model in the settings map, or none.
std::optional<AnalysisPace> storedPaceIn(const OrderedJson& settings, const QString& providerId, const QString& model);
// The settings map with the pace stored for the provider and model; a pace table that is not an
// object is started afresh.
OrderedJson withStoredPace(OrderedJson settings, const QString& providerId, const QString& model,
                           const AnalysisPace& pace);

// Whether the analysis set-up page must check its model again after the AI settings changed: not
// when the loaded flag, provider and base URL are as before.
bool analysisSetupNeedsRefresh(const std::optional<AiSettings>& previous, const AiSettings& next);

}  // namespace tarnwell
