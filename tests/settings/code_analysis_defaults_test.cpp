/*
 * Tests the defaults behind code analysis by calling each function directly with literal input:
 * the language a locale selects, the pace read from JSON, the model suggested for a runtime, and
 * the changes of settings that call for a refresh.
 */
#include "app/settings/code_analysis_defaults.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(CodeAnalysisDefaultsTest, LanguageNames) {
    // The language part alone decides, trimmed and in any case: "  ZH_tw " gives Chinese. An empty
    // locale, "C" and a language without an entry, such as "sr", give English.
    const std::pair<const char*, const char*> cases[] = {
        {"de_DE.UTF-8", "German"}, {"pt-BR", "Portuguese"}, {"  ZH_tw ", "Chinese"}, {"sr@latin", "English"},
        {"uk_UA", "Ukrainian"},    {"", "English"},         {"C", "English"},        {"fr.UTF-8", "French"},
    };
    for (const auto& [locale, name] : cases)
        EXPECT_EQ(languageNameForLocale(QString::fromLatin1(locale)), QString::fromLatin1(name)) << locale;
}

TEST(CodeAnalysisDefaultsTest, TheLanguagesAMapCanBeWrittenInAreListedEnglishFirst) {
    EXPECT_EQ(mapLanguageNames(),
              (QStringList{"English", "Arabic", "Chinese", "Czech", "Dutch", "French", "German", "Greek",
                           "Hebrew", "Hindi", "Indonesian", "Italian", "Japanese", "Korean", "Polish", "Portuguese",
                           "Russian", "Spanish", "Swedish", "Turkish", "Ukrainian", "Vietnamese"}));
}

TEST(CodeAnalysisDefaultsTest, PaceFromJson) {
    EXPECT_EQ(paceFromJson(OrderedJson::parse(R"({"seconds": 12.5, "samples": 3})")), (AnalysisPace{12.5, 3}));
    // Both numbers must be above zero and the sample count whole. Anything else gives no pace at
    // all, not a partly filled one.
    for (const char* text :
         {R"({"seconds": 0, "samples": 3})", R"({"seconds": 4, "samples": 0})", R"({"seconds": 4, "samples": 2.5})",
          R"({"seconds": "4", "samples": 2})", R"({"samples": 2})", R"([4, 2])", "null"})
        EXPECT_EQ(paceFromJson(OrderedJson::parse(text)), std::nullopt) << text;
}

TEST(CodeAnalysisDefaultsTest, ModelsKeysAndRefresh) {
    EXPECT_EQ(defaultAnalysisModel(QStringLiteral("ollama")), QStringLiteral("qwen3.8:27b"));
    EXPECT_EQ(defaultAnalysisModel(QStringLiteral("lmstudio")), QStringLiteral("qwen/qwen3.8-27b"));
    EXPECT_EQ(defaultAnalysisModel(QStringLiteral("anthropic")), std::nullopt);
    // The model is passed first but the key starts with the provider; both are trimmed.
    EXPECT_EQ(paceKey(QStringLiteral(" qwen3.8:27b "), QStringLiteral(" ollama")),
              QStringLiteral("ollama|qwen3.8:27b"));

    AiSettings previous = AiSettings::defaults();
    AiSettings next = previous;
    EXPECT_TRUE(analysisSetupNeedsRefresh(std::nullopt, next));
    // A new key or model needs no refresh; a new address or a finished load does.
    next.apiKey = QStringLiteral("k");
    next.model = QStringLiteral("other");
    EXPECT_FALSE(analysisSetupNeedsRefresh(previous, next));
    next.baseUrl = QStringLiteral("http://box:11434/v1");
    EXPECT_TRUE(analysisSetupNeedsRefresh(previous, next));
    next = previous;
    next.loaded = true;
    EXPECT_TRUE(analysisSetupNeedsRefresh(previous, next));
}

}  // namespace
}  // namespace tarnwell
