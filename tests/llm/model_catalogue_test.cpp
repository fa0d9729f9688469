// The catalogue's lookups and the profile choices that requests read from it.

#include "app/llm/model_catalogue.h"
#include "app/settings/ai_settings.h"

#include <QSet>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Everything except the provider and the model keeps its default, so a difference between two
// results comes from that pair alone. Both strings go through fromLatin1, so ids given here must
// stay within Latin-1.
AiSettings settingsFor(const char* provider, const char* model) {
    AiSettings settings = AiSettings::defaults();
    settings.providerId = QString::fromLatin1(provider);
    settings.model = QString::fromLatin1(model);
    return settings;
}

// Keeps the list's order, so comparing the result with an expected list checks the order as well
// as the contents.
QStringList tags(const QList<CatalogueModel>& models) {
    QStringList result;
    for (const auto& model : models) result << model.tag;
    return result;
}

TEST(ModelCatalogue, ListsEachRuntimesModelsInTableOrder) {
    // This total and the counts per provider move together: a model added for ollama has to raise
    // both the 23 and the 8.
    EXPECT_EQ(modelCatalogue().size(), 23);
    EXPECT_EQ(modelCatalogueFor(QStringLiteral("ollama")).size(), 8);
    EXPECT_EQ(modelCatalogueFor(QStringLiteral("lmstudio")).size(), 9);
    EXPECT_EQ(tags(modelCatalogueFor(QStringLiteral("anthropic"))),
              (QStringList{QStringLiteral("claude-opus-5"), QStringLiteral("claude-sonnet-5"),
                           QStringLiteral("claude-haiku-4-5-20251001")}));
    EXPECT_TRUE(modelCatalogueFor(QStringLiteral("custom")).isEmpty());
    QSet<QString> profiles;
    // The set drops repeats, so the 23 entries share 16 profile names between them. The profile
    // pointer is followed without a check, which requires each entry to have one.
    for (const auto& model : modelCatalogue()) profiles.insert(model.profile->name);
    EXPECT_EQ(profiles.size(), 16);
}

TEST(ModelCatalogue, LookupIsExactPerRuntime) {
    // The same tag is found under lmstudio below, so a null result here shows that the provider is
    // part of the key.
    EXPECT_EQ(catalogueEntryFor(QStringLiteral("ollama"), QStringLiteral("qwen/qwen2.5-7b")), nullptr);
    // Differs from the entry found below only in letter case, which is enough to miss it.
    EXPECT_EQ(catalogueEntryFor(QStringLiteral("lmstudio"), QStringLiteral("QWEN/qwen2.5-7b")), nullptr);
    const CatalogueModel* entry = catalogueEntryFor(QStringLiteral("lmstudio"), QStringLiteral("qwen/qwen2.5-7b"));
    ASSERT_NE(entry, nullptr);
    // The size is above 4294967295, the largest unsigned 32-bit value, so the field needs a 64-bit
    // type.
    EXPECT_EQ(entry->sizeBytes, 4683251727);
    EXPECT_EQ(entry->runtimeTag, entry->tag);
    EXPECT_EQ(catalogueEntryFor(QStringLiteral("openai"), QStringLiteral("gpt-4.1"))->maxOutputTokens, 32768);
    // An entry with no size reads as nullopt rather than 0, so callers have to handle its absence.
    EXPECT_EQ(catalogueEntryFor(QStringLiteral("anthropic"), QStringLiteral("claude-opus-5"))->sizeBytes, std::nullopt);
}

TEST(ModelCatalogue, ReceiveTimeOutIsReplyPlusLoadTimeOr300Seconds) {
    using std::chrono::seconds;
    EXPECT_EQ(receiveTimeoutFor(settingsFor("ollama", "qwen2.5:7b")), seconds(720));
    EXPECT_EQ(receiveTimeoutFor(settingsFor("lmstudio", "prism-ml/bonsai-27b")), seconds(1800));
    EXPECT_EQ(receiveTimeoutFor(settingsFor("anthropic", "claude-haiku-4-5-20251001")), seconds(480));
    // A tag the catalogue does not hold still gets a usable limit, the 300-second fallback,
    // instead of an error.
    EXPECT_EQ(receiveTimeoutFor(settingsFor("ollama", "unknown:1b")), seconds(300));
}

TEST(ModelProfiles, EachProfileAnswersFromOneTable) {
    struct Case {
        const char* provider;
        const char* model;
        // Checked against the budget for AiFeature::research, while extendExtras below is checked
        // against nodeExtend.
        int extendBudget;
        AgentProtocol protocol;
        const char* extendExtras;
        const char* chatExtras;
    };
    const Case cases[] = {
        {"custom", "anything", 2048, AgentProtocol::toolCalls, "{}", R"({"reasoning_effort":"none"})"},
        {"ollama", "qwen2.5:32b", 2048, AgentProtocol::toolCalls, "{}", R"({"reasoning_effort":"none"})"},
        {"ollama", "mistral:7b", 2048, AgentProtocol::textProtocol, "{}", R"({"reasoning_effort":"none"})"},
        {"lmstudio", "google/gemma-4-e4b", 2048, AgentProtocol::textProtocol, "{}", R"({"reasoning_effort":"none"})"},
        {"ollama", "qwen3.6:35b-a3b", 8192, AgentProtocol::toolCalls, R"({"reasoning_effort":"medium"})",
         R"({"reasoning_effort":"none"})"},
        {"lmstudio", "meta/muse-glimmer", 8192, AgentProtocol::toolCalls, R"({"reasoning_effort":"medium"})",
         R"({"reasoning_effort":"none"})"},
        {"lmstudio", "prism-ml/bonsai-27b", 8192, AgentProtocol::textProtocol, R"({"reasoning_effort":"medium"})",
         R"({"reasoning_effort":"none"})"},
        {"anthropic", "claude-opus-5", 8192, AgentProtocol::toolCalls,
         R"({"thinking":{"type":"adaptive","display":"summarized"}})", "{}"},
        // Servers refuse these keys for these models, so they are never sent.
        {"anthropic", "claude-haiku-4-5-20251001", 2048, AgentProtocol::toolCalls, "{}", "{}"},
        {"openai", "gpt-5-mini", 8192, AgentProtocol::toolCalls, "{}", "{}"},
        {"openai", "gpt-4.1", 8192, AgentProtocol::toolCalls, "{}", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.model);
        const AiSettings settings = settingsFor(c.provider, c.model);
        const ModelProfile& profile = budgetProfileFor(settings);
        EXPECT_EQ(profile.outputBudget(AiFeature::research), c.extendBudget);
        // The agent and chat budgets are the same for all rows, so only the research budget needs
        // a column in the table.
        EXPECT_EQ(profile.outputBudget(AiFeature::agent), 8192);
        EXPECT_EQ(profile.outputBudget(AiFeature::chat), 2048);
        EXPECT_EQ(profile.agentProtocol, c.protocol);
        // The body is compared as compact JSON text, so the order of keys and the nesting count,
        // not just the values.
        EXPECT_EQ(compactJson(extraBodyFor(settings, AiFeature::nodeExtend)), c.extendExtras);
        EXPECT_EQ(compactJson(extraBodyFor(settings, AiFeature::chat)), c.chatExtras);
    }
    // Asks a profile directly, without going through extraBodyFor and the settings as the table
    // rows do.
    EXPECT_EQ(compactJson(baseModelProfile().extraBody(AiFeature::agent)), R"({"reasoning_effort":"none"})");
    EXPECT_EQ(compactJson(budgetProfileFor(settingsFor("openai", "gpt-5")).extraBody(AiFeature::mapExtend)),
              R"({"reasoning_effort":"medium"})");
}

TEST(ModelCatalogue, RecommendedAndDefaultLocalModels) {
    EXPECT_TRUE(isRecommendedLocalModel(catalogueEntryFor(QStringLiteral("ollama"), QStringLiteral("qwen3.8:27b"))));
    EXPECT_TRUE(
        isRecommendedLocalModel(catalogueEntryFor(QStringLiteral("lmstudio"), QStringLiteral("qwen/qwen3.8-27b"))));
    EXPECT_FALSE(isRecommendedLocalModel(catalogueEntryFor(QStringLiteral("ollama"), QStringLiteral("qwen2.5:7b"))));
    // Null is accepted and counts as not recommended, so the result of a failed lookup can be
    // passed straight in.
    EXPECT_FALSE(isRecommendedLocalModel(nullptr));

    AiSettings settings = AiSettings::defaults();
    // One saved choice is in the catalogue and one is not. The first is returned as saved; the
    // second gives way to qwen2.5:7b, which is the default although the check above shows it is
    // not a recommended model.
    settings.modelsByProvider = {{QStringLiteral("lmstudio"), QStringLiteral("meta/muse-glimmer")},
                                 {QStringLiteral("ollama"), QStringLiteral("not-in-catalogue")}};
    EXPECT_EQ(localModelFor(settings, QStringLiteral("lmstudio")), QStringLiteral("meta/muse-glimmer"));
    EXPECT_EQ(localModelFor(settings, QStringLiteral("ollama")), QStringLiteral("qwen2.5:7b"));
}

}  // namespace
}  // namespace tarnwell
