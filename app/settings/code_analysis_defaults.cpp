/*
 * Supplies starting values for code analysis, namely languages and models, and keeps a pace for
 * each pair of provider and model inside a settings JSON object. withStoredPace and storedPaceIn
 * must build their entry key with the same paceKey, or a stored pace would not be found again.
 * Entries are checked when they are read, so a damaged one counts as absent. The only state is
 * constant tables built on first use.
 */
#include "app/settings/code_analysis_defaults.h"

#include "app/settings/provider_presets.h"

#include <QHash>
#include <QRegularExpression>

#include <cmath>

namespace tarnwell {

namespace {

// In the order the language choice lists them.
const QList<std::pair<QString, QString>>& mapLanguages() {
    // Codes must be lower case and free of separators, because languageNameForLocale compares them
    // with a lower-cased first part.
    static const QList<std::pair<QString, QString>> languages{
        {QStringLiteral("en"), QStringLiteral("English")},    {QStringLiteral("ar"), QStringLiteral("Arabic")},
        {QStringLiteral("zh"), QStringLiteral("Chinese")},    {QStringLiteral("cs"), QStringLiteral("Czech")},
        {QStringLiteral("nl"), QStringLiteral("Dutch")},      {QStringLiteral("fr"), QStringLiteral("French")},
        {QStringLiteral("de"), QStringLiteral("German")},     {QStringLiteral("el"), QStringLiteral("Greek")},
        {QStringLiteral("he"), QStringLiteral("Hebrew")},     {QStringLiteral("hi"), QStringLiteral("Hindi")},
        {QStringLiteral("id"), QStringLiteral("Indonesian")}, {QStringLiteral("it"), QStringLiteral("Italian")},
        {QStringLiteral("ja"), QStringLiteral("Japanese")},   {QStringLiteral("ko"), QStringLiteral("Korean")},
        {QStringLiteral("pl"), QStringLiteral("Polish")},     {QStringLiteral("pt"), QStringLiteral("Portuguese")},
        {QStringLiteral("ru"), QStringLiteral("Russian")},    {QStringLiteral("es"), QStringLiteral("Spanish")},
        {QStringLiteral("sv"), QStringLiteral("Swedish")},    {QStringLiteral("tr"), QStringLiteral("Turkish")},
        {QStringLiteral("uk"), QStringLiteral("Ukrainian")},  {QStringLiteral("vi"), QStringLiteral("Vietnamese")},
    };
    return languages;
}

}  // namespace

QStringList mapLanguageNames() {
    QStringList names;
    for (const auto& [code, name] : mapLanguages()) names << name;
    return names;
}

QString languageNameForLocale(const QString& localeName) {
    static const QRegularExpression separators(QStringLiteral("[_.@-]"));
    // For example, "pt_BR.UTF-8" becomes "pt_br.utf-8", whose first part "pt" gives Portuguese. An
    // empty name still splits into one empty part, so first() is valid and the result is English.
    const QString code = localeName.trimmed().toLower().split(separators).first();
    for (const auto& [known, name] : mapLanguages())
        if (known == code) return name;
    return QStringLiteral("English");
}

std::optional<QString> defaultAnalysisModel(const QString& providerId) {
    if (providerId == QLatin1String(kOllamaProviderId)) return QStringLiteral("qwen3.8:27b");
    if (providerId == QLatin1String(kLmStudioProviderId)) return QStringLiteral("qwen/qwen3.8-27b");
    return std::nullopt;
}

std::optional<AnalysisPace> paceFromJson(const OrderedJson& value) {
    if (!value.is_object()) return std::nullopt;
    const auto seconds = value.find("seconds");
    const auto samples = value.find("samples");
    if (seconds == value.end() || samples == value.end()) return std::nullopt;
    // The seconds may be 12 or 12.5, but the samples must be stored as an integer, so 3.0 is
    // refused.
    if (!seconds->is_number() || !samples->is_number_integer()) return std::nullopt;
    const double secondsValue = seconds->get<double>();
    // An unsigned number too large for qint64 turns negative here: 18446744073709551615 becomes -1
    // and fails the next test.
    const qint64 samplesValue = samples->get<qint64>();
    // Both values of an accepted pace are above zero, so callers can divide by either.
    if (!std::isfinite(secondsValue) || secondsValue <= 0 || samplesValue <= 0) return std::nullopt;
    return AnalysisPace{secondsValue, samplesValue};
}

// The model comes first in the parameters but second in the key: model " m " and provider "ollama"
// give "ollama|m". The functions below take the provider first, and swapped arguments would still
// compile.
QString paceKey(const QString& model, const QString& providerId) {
    return providerId.trimmed() + QLatin1Char('|') + model.trimmed();
}

std::optional<AnalysisPace> storedPaceIn(const OrderedJson& settings, const QString& providerId, const QString& model) {
    if (!settings.is_object()) return std::nullopt;
    const auto paces = settings.find(kCodeAnalysisPaceKey);
    if (paces == settings.end() || !paces->is_object()) return std::nullopt;
    const auto entry = paces->find(toUtf8(paceKey(model, providerId)));
    if (entry == paces->end()) return std::nullopt;
    return paceFromJson(*entry);
}

OrderedJson withStoredPace(OrderedJson settings, const QString& providerId, const QString& model,
                           const AnalysisPace& pace) {
    // Indexing by name throws on a JSON array, text or number, so anything but an object is
    // replaced by an empty one, here and for the nested entry.
    if (!settings.is_object()) settings = OrderedJson::object();
    // The reference points into settings, so no other top-level key may be added while it is in
    // use: an insertion can move the entries.
    OrderedJson& paces = settings[kCodeAnalysisPaceKey];
    if (!paces.is_object()) paces = OrderedJson::object();
    // Replaces an earlier pace of the same provider and model and leaves the other pairs
    // untouched.
    paces[toUtf8(paceKey(model, providerId))] = OrderedJson{{"seconds", pace.seconds}, {"samples", pace.samples}};
    return settings;
}

bool analysisSetupNeedsRefresh(const std::optional<AiSettings>& previous, const AiSettings& next) {
    // The test for a missing previous record comes first and guards the accesses after it. A
    // change of loaded counts, so the end of the first load triggers a refresh, while a change of
    // only the model or key does not.
    return !previous || previous->loaded != next.loaded || previous->providerId != next.providerId ||
           previous->baseUrl != next.baseUrl;
}

}  // namespace tarnwell
