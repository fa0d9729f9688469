/*
 * Answers what to send to a model and how long to wait for it, from one fixed table whose entries
 * each point at a profile constant. Settings are matched by provider id and model through
 * catalogueEntryFor; a miss falls back to kBase or a fixed timeout instead of failing. The profile
 * decides the output budget and the extra request fields, and the entry then strikes out the
 * fields its server refuses. Profiles and table are constant and live as long as the program, so
 * the pointers and references handed out stay valid.
 */
#include "app/llm/model_catalogue.h"

#include "app/settings/ai_settings.h"

#include <cmath>

namespace tarnwell {

namespace {

using std::chrono::seconds;
using enum ExtraBodyPreset;
using enum BudgetTable;
using enum AgentProtocol;
using enum MapEditReading;
using enum MapEditPromptStyle;

// Which profile answers what: the one table of profile choices.
const ModelProfile kBase{QStringLiteral("ModelProfile"), defaultEffortExtras, base, toolCalls};
// Fields are set by position, and those left out take the struct's defaults: the standard reading
// and the full prompt style. Here both are given, because the merging reading relies on replies
// prompted with fullExplicitIds; change the two together.
const ModelProfile kOllamaQwen25{QStringLiteral("OllamaQwen25ModelProfile"), defaultEffortExtras, base, toolCalls,
                                merging, fullExplicitIds};
// The numbering reading and the fullNumberedIds prompt are a pair in the same way.
const ModelProfile kMistral{QStringLiteral("MistralModelProfile"), defaultEffortExtras, base, textProtocol, numbering,
                         fullNumberedIds};
const ModelProfile kGemma3n{QStringLiteral("Gemma3nModelProfile"), defaultEffortExtras, base, textProtocol};
const ModelProfile kGemma4{QStringLiteral("Gemma4ModelProfile"), defaultEffortExtras, base, textProtocol};
// The widened table only matters for features that outputBudget does not name itself; those get
// 8192 tokens instead of 2048.
const ModelProfile kQwen3{QStringLiteral("Qwen3ModelProfile"), mediumEffortExtras, widened, toolCalls};
const ModelProfile kMuseGlimmer{QStringLiteral("MuseGlimmerModelProfile"), mediumEffortExtras, widened, toolCalls};
const ModelProfile kLmStudioQwen25{QStringLiteral("LmStudioQwen25ModelProfile"), defaultEffortExtras, base,
                                   toolCalls, quoteRepairing, strict};
const ModelProfile kLmStudioMistral{QStringLiteral("LmStudioMistralModelProfile"), defaultEffortExtras, base,
                                    textProtocol, quoteRepairing, strict};
// Two catalogue entries share this profile, so a change here affects both.
const ModelProfile kLmStudioGemma{QStringLiteral("LmStudioGemmaModelProfile"), defaultEffortExtras, base,
                                  textProtocol};
const ModelProfile kLmStudioQwen36{QStringLiteral("LmStudioQwen36ModelProfile"), mediumEffortExtras, widened,
                                   toolCalls};
const ModelProfile kLmStudioQwen38{QStringLiteral("LmStudioQwen38ModelProfile"), mediumEffortExtras, widened,
                                   toolCalls};
const ModelProfile kLmStudioMuseGlimmer{QStringLiteral("LmStudioMuseGlimmerModelProfile"), mediumEffortExtras,
                                        widened, toolCalls};
const ModelProfile kBonsai{QStringLiteral("BonsaiModelProfile"), mediumEffortExtras, widened, textProtocol};
const ModelProfile kClaude{QStringLiteral("ClaudeModelProfile"), adaptiveThinkingExtras, widened, toolCalls, plain};
// The adaptive thinking preset has no effect for the one entry using this profile, since that
// entry refuses the "thinking" key. What sets it apart from kClaude is the base budget table.
const ModelProfile kClaudeHaiku{QStringLiteral("ClaudeHaikuModelProfile"), adaptiveThinkingExtras, base, toolCalls, plain};
// Each entry using this profile refuses "reasoning_effort", the only key the preset writes, so
// extraBodyFor returns an empty object for them.
const ModelProfile kOpenAi{QStringLiteral("OpenAiModelProfile"), mediumEffortExtras, widened, toolCalls, plain};

// Stands for an unknown size in the table, so rows can pass a plain number; entry() turns it into
// an empty optional.
constexpr qint64 kNoSize = -1;

// Builds one table row. The profile's address is stored, so pass one of the constants above and
// not a temporary. The numbers run size, output limit, reply seconds, load seconds; they convert
// to one another silently, so a swapped pair still compiles.
CatalogueModel entry(ToolCallingSupport toolCalling, const char* tag, const char* displayName, const char* runtime,
                     const ModelProfile& profile, qint64 size, int maxOutput, int replySeconds, int loadSeconds,
                     QStringList refusedKeys = {}) {
    const QString tagText = QString::fromUtf8(tag);
    // Values are matched to the fields of CatalogueModel by position, so a reordered struct needs
    // the same order here. The tag fills both tag and runtimeTag.
    return CatalogueModel{toolCalling,
                          tagText,
                          QString::fromUtf8(displayName),
                          QString::fromUtf8(runtime),
                          tagText,
                          &profile,
                          size == kNoSize ? std::nullopt : std::optional<qint64>(size),
                          maxOutput,
                          seconds(replySeconds),
                          seconds(loadSeconds),
                          std::move(refusedKeys)};
}

}  // namespace

QString name(AgentProtocol protocol) {
    return protocol == AgentProtocol::toolCalls ? QStringLiteral("toolCalls") : QStringLiteral("textProtocol");
}

// Agent, chat and search-term budgets are the same for every profile; the table is consulted for
// the rest. The entry's maxOutputTokens is not applied here.
int ModelProfile::outputBudget(AiFeature feature) const {
    switch (feature) {
        case AiFeature::agent: return 8192;
        case AiFeature::chat:
        case AiFeature::searchTerms: return 2048;
        // A feature added to AiFeature later lands here without a warning: 8192 with the widened
        // table, 2048 with the base one.
        default: return budgets == BudgetTable::widened ? 8192 : 2048;
    }
}

OrderedJson ModelProfile::extraBody(AiFeature feature) const {
    OrderedJson body = OrderedJson::object();
    // Agent requests are kept out even when isLongFeature accepts them, so the medium preset sends
    // "none" for an agent run. The adaptive thinking case tests isLongFeature directly and makes
    // no such exception.
    const bool extend = isLongFeature(feature) && feature != AiFeature::agent;
    switch (extras) {
        case adaptiveThinkingExtras:
            if (isLongFeature(feature)) body["thinking"] = {{"type", "adaptive"}, {"display", "summarized"}};
            break;
        case mediumEffortExtras: body["reasoning_effort"] = extend ? "medium" : "none"; break;
        // For an extend feature the key is left out altogether, which leaves the effort to the
        // server's own default; other features ask for "none".
        case defaultEffortExtras:
            if (!extend) body["reasoning_effort"] = "none";
            break;
    }
    return body;
}

const ModelProfile& baseModelProfile() { return kBase; }

// Built on the first call and constant afterwards, so pointers into it stay valid. Order has
// meaning: the first row of a runtime is its default in localModelFor.
const QList<CatalogueModel>& modelCatalogue() {
    using enum ToolCallingSupport;
    // Anthropic refuses adaptive thinking for Haiku 4.5; OpenAI refuses "reasoning_effort" for
    // GPT-4.1 and the value "none" for GPT-5 and GPT-5 mini, whose default effort is medium.
    static const QList<CatalogueModel> catalogue{
        entry(proven, "qwen2.5:7b", "Qwen 2.5 (7B)", "ollama", kOllamaQwen25, 4683087332, 8192, 480, 240),
        entry(proven, "qwen2.5:32b", "Qwen 2.5 (32B)", "ollama", kOllamaQwen25, 19851349669, 8192, 1200, 600),
        entry(none, "mistral:7b", "Mistral (7B)", "ollama", kMistral, 4372824384, 8192, 480, 240),
        entry(none, "gemma3n:e4b", "Gemma 3n (e4B)", "ollama", kGemma3n, 7547589116, 8192, 480, 240),
        entry(none, "gemma4:e4b", "Gemma 4 (e4B)", "ollama", kGemma4, 9608350718, 8192, 480, 240),
        entry(unproven, "qwen3.6:35b-a3b", "Qwen 3.6 (35B-A3B)", "ollama", kQwen3, 23938333577, 8192, 1200, 600),
        entry(proven, "qwen3.8:27b", "Qwen 3.8 (27B)", "ollama", kQwen3, 17741872154, 8192, 1200, 600),
        entry(proven, "muse-glimmer:latest", "Muse Glimmer (28B)", "ollama", kMuseGlimmer, 18157010252, 8192, 1200,
              600),
        entry(proven, "qwen/qwen2.5-7b", "Qwen 2.5 (7B)", "lmstudio", kLmStudioQwen25, 4683251727, 8192, 480, 240),
        entry(proven, "qwen/qwen2.5-32b", "Qwen 2.5 (32B)", "lmstudio", kLmStudioQwen25, 19851514053, 8192, 1200,
              600),
        entry(none, "mistralai/mistral-7b-instruct-v0.3", "Mistral (7B)", "lmstudio", kLmStudioMistral, 4372833604,
              8192, 480, 240),
        entry(none, "google/gemma-3n-e4b", "Gemma 3n (e4B)", "lmstudio", kLmStudioGemma, 4237139272, 8192, 480, 240),
        entry(none, "google/gemma-4-e4b", "Gemma 4 (e4B)", "lmstudio", kLmStudioGemma, 6326918619, 8192, 480, 240),
        entry(proven, "qwen/qwen3.6-35b-a3b", "Qwen 3.6 (35B-A3B)", "lmstudio", kLmStudioQwen36, 22069769172, 8192,
              1200, 600),
        entry(proven, "qwen/qwen3.8-27b", "Qwen 3.8 (27B)", "lmstudio", kLmStudioQwen38, 17742040464, 8192, 1200,
              600),
        entry(proven, "meta/muse-glimmer", "Muse Glimmer (28B)", "lmstudio", kLmStudioMuseGlimmer, 18157122004, 8192,
              1200, 600),
        entry(unproven, "prism-ml/bonsai-27b", "Bonsai (27B)", "lmstudio", kBonsai, 4734614604, 8192, 1200, 600),
        entry(unproven, "claude-opus-5", "Claude Opus 5", "anthropic", kClaude, kNoSize, 128000, 600, 0),
        entry(unproven, "claude-sonnet-5", "Claude Sonnet 5", "anthropic", kClaude, kNoSize, 128000, 600, 0),
        entry(unproven, "claude-haiku-4-5-20251001", "Claude Haiku 4.5", "anthropic", kClaudeHaiku, kNoSize, 64000,
              480, 0, {QStringLiteral("thinking")}),
        entry(unproven, "gpt-5", "GPT-5", "openai", kOpenAi, kNoSize, 128000, 600, 0,
              {QStringLiteral("reasoning_effort")}),
        entry(unproven, "gpt-5-mini", "GPT-5 mini", "openai", kOpenAi, kNoSize, 128000, 480, 0,
              {QStringLiteral("reasoning_effort")}),
        entry(unproven, "gpt-4.1", "GPT-4.1", "openai", kOpenAi, kNoSize, 32768, 480, 0,
              {QStringLiteral("reasoning_effort")}),
    };
    return catalogue;
}

// Returns copies of the rows, whose profile pointers still lead to the shared constants. An
// unknown id gives an empty list.
QList<CatalogueModel> modelCatalogueFor(const QString& runtimeId) {
    QList<CatalogueModel> result;
    for (const CatalogueModel& model : modelCatalogue())
        if (model.runtime == runtimeId) result.append(model);
    return result;
}

// Returns a pointer into the catalogue that the caller must not delete, or null when no row
// matches both values.
const CatalogueModel* catalogueEntryFor(const QString& runtimeId, const QString& tag) {
    for (const CatalogueModel& model : modelCatalogue())
        if (model.runtime == runtimeId && model.tag == tag) return &model;
    return nullptr;
}

// Callers need no null check, as a missing entry yields kBase.
const ModelProfile& budgetProfileFor(const AiSettings& settings) {
    const CatalogueModel* entry = catalogueEntryFor(settings.providerId, settings.model);
    return entry ? *entry->profile : kBase;
}

// Refused keys are removed after the body is built, so a profile can be shared by models whose
// servers differ. For "gpt-5" on an extend feature, the profile gives "reasoning_effort": "medium"
// and the result is an empty object.
OrderedJson extraBodyFor(const AiSettings& settings, AiFeature feature) {
    OrderedJson body = budgetProfileFor(settings).extraBody(feature);
    if (const CatalogueModel* entry = catalogueEntryFor(settings.providerId, settings.model))
        for (const QString& key : entry->refusedExtraKeys) body.erase(toUtf8(key));
    return body;
}

// For "qwen2.5:7b" this is 480 + 240 = 720 s, returned as 720000 ms. The load part covers a local
// runtime that must first read the model into memory; the cloud rows set it to 0.
std::chrono::milliseconds receiveTimeoutFor(const AiSettings& settings) {
    const CatalogueModel* entry = catalogueEntryFor(settings.providerId, settings.model);
    return entry ? entry->replyTimeout + entry->loadTimeout : std::chrono::milliseconds(seconds(300));
}

// Null is accepted and gives false. The tags are compared as literals, so renaming one in the
// catalogue without changing it here silently ends the recommendation.
bool isRecommendedLocalModel(const CatalogueModel* entry) {
    if (!entry || entry->toolCalling != ToolCallingSupport::proven) return false;
    return (entry->runtime == QLatin1String("ollama") && entry->tag == QLatin1String("qwen3.8:27b")) ||
           (entry->runtime == QLatin1String("lmstudio") && entry->tag == QLatin1String("qwen/qwen3.8-27b"));
}

// Reads the model remembered for this runtime, not settings.model, which may belong to another
// provider. With nothing usable remembered, "lmstudio" gives "qwen/qwen2.5-7b"; a runtime without
// rows gives a null string.
QString localModelFor(const AiSettings& settings, const QString& runtimeId) {
    const QString remembered = settings.modelsByProvider.value(runtimeId);
    if (catalogueEntryFor(runtimeId, remembered)) return remembered;
    const QList<CatalogueModel> models = modelCatalogueFor(runtimeId);
    return models.isEmpty() ? QString() : models.first().tag;
}

// Units are decimal, not powers of 1024: 4683087332 bytes is divided by 1e9 to 4.683 and shown as
// "4.7 GB".
std::optional<QString> formatDownloadSize(std::optional<qint64> bytes) {
    if (!bytes || *bytes <= 0) return std::nullopt;
    if (*bytes < 1'000'000'000) return QString::number(std::llround(double(*bytes) / 1e6)) + QStringLiteral(" MB");
    return QString::number(double(*bytes) / 1e9, 'f', 1) + QStringLiteral(" GB");
}

}  // namespace tarnwell
