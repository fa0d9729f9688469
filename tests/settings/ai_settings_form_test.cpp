#include "app/settings/screen/ai_settings_form.h"
#include "app/settings/screen/settings_launch.h"

#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

struct BaseUrlCase {
    const char* name;
    const char* providerId;
    QMap<QString, QString> remembered;
    std::optional<QString> previous;
    const char* expected;
};

class BaseUrlTextForTest : public testing::TestWithParam<BaseUrlCase> {};

TEST_P(BaseUrlTextForTest, ChoosesTheAddressShownAfterASwitch) {
    const BaseUrlCase& c = GetParam();
    EXPECT_EQ(baseUrlTextFor(QString::fromLatin1(c.providerId), c.remembered, c.previous), QString::fromLatin1(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseUrlTextForTest,
    testing::Values(
        BaseUrlCase{"LanOllamaToLmStudioKeepsTheMachine", "lmstudio", {}, QStringLiteral("http://192.168.1.20:11434/v1"),
                    "http://192.168.1.20:1234/v1"},
        BaseUrlCase{"LoopbackGivesWayToTheDefault", "lmstudio", {}, QStringLiteral("http://localhost:11434/v1"),
                    "http://localhost:1234/v1"},
        BaseUrlCase{"RememberedOnTheOtherRuntimesPortMovesBack", "ollama",
                    {{QStringLiteral("ollama"), QStringLiteral("http://10.0.0.7:1234/v1")}}, std::nullopt,
                    "http://10.0.0.7:11434/v1"},
        BaseUrlCase{"RememberedOnAnyOtherPortStays", "ollama",
                    {{QStringLiteral("ollama"), QStringLiteral("http://10.0.0.7:8080/v1")}}, std::nullopt,
                    "http://10.0.0.7:8080/v1"},
        BaseUrlCase{"RememberedCloudHostIsIgnored", "ollama",
                    {{QStringLiteral("ollama"), QStringLiteral("https://api.openai.com/v1")}}, std::nullopt,
                    "http://localhost:11434/v1"},
        BaseUrlCase{"CloudHostGivesWayToCarriedLanAddress", "ollama",
                    {{QStringLiteral("ollama"), QStringLiteral("https://API.OPENAI.COM/v1")}},
                    QStringLiteral("http://192.168.1.20:1234/v1"), "http://192.168.1.20:11434/v1"},
        BaseUrlCase{"CloudProviderKeepsWhatItRemembers", "openai",
                    {{QStringLiteral("openai"), QStringLiteral("https://proxy.example.com/v1")}},
                    QStringLiteral("http://192.168.1.20:1234/v1"), "https://proxy.example.com/v1"},
        BaseUrlCase{"PublicPreviousAddressIsNotCarried", "lmstudio", {}, QStringLiteral("https://llm.example.com:11434/v1"),
                    "http://localhost:1234/v1"}),
    [](const testing::TestParamInfo<BaseUrlCase>& info) { return std::string(info.param.name); });

TEST(AiSettingsFormTest, SwitchingAwayAndBackBringsBackTheTypedKeyAddressAndModel) {
    AiSettings record = AiSettings::defaults();
    record.model = QStringLiteral("llama3:8b");
    record.baseUrl = QStringLiteral("http://192.168.1.20:11434/v1");
    AiSettingsForm form;
    applyRecordToForm(record, form);
    EXPECT_EQ(form.baseUrlField, record.baseUrl);

    applyProviderSwitch(form, QStringLiteral("anthropic"));
    EXPECT_TRUE(form.selectedModel.isEmpty());
    EXPECT_TRUE(form.apiKeyField.isEmpty());
    form.apiKeyField = QStringLiteral("sk-ant-typed");
    form.keysByProvider[form.providerId] = form.apiKeyField;
    form.selectedModel = QStringLiteral("claude-x");
    form.cloudConsent << QStringLiteral("anthropic");
    AiSettings edited = editedAiSettings(form);
    EXPECT_EQ(edited.baseUrl, QStringLiteral("https://api.anthropic.com/v1"));
    EXPECT_EQ(edited.apiKey, QStringLiteral("sk-ant-typed"));
    EXPECT_TRUE(edited.isUsable());

    applyProviderSwitch(form, QStringLiteral("ollama"));
    EXPECT_EQ(form.baseUrlField, QStringLiteral("http://192.168.1.20:11434/v1"));
    EXPECT_EQ(form.selectedModel, QStringLiteral("llama3:8b"));
    EXPECT_TRUE(editedApiKey(form).isEmpty()) << "a local runtime takes no key";

    applyProviderSwitch(form, QStringLiteral("anthropic"));
    EXPECT_EQ(form.apiKeyField, QStringLiteral("sk-ant-typed"));
    EXPECT_EQ(form.selectedModel, QStringLiteral("claude-x"));
    EXPECT_EQ(editedAiSettings(form).baseUrlsByProvider.value(QStringLiteral("ollama")),
              QStringLiteral("http://192.168.1.20:11434/v1"));
}

TEST(AiSettingsFormTest, FieldErrorsFollowTheProvider) {
    AiSettingsForm form;
    form.selectedModel = QStringLiteral("m");
    form.baseUrlField = QStringLiteral("  ");
    EXPECT_EQ(firstFormError(form), QStringLiteral("Required"));
    form.baseUrlField = QStringLiteral("localhost");
    EXPECT_EQ(firstFormError(form), QStringLiteral("Enter a valid URL"));
    form.baseUrlField = QStringLiteral("http://localhost:11434/v1");
    EXPECT_EQ(firstFormError(form), std::nullopt);

    form.providerId = QStringLiteral("openai");
    form.baseUrlField.clear();  // not shown for a cloud provider
    form.apiKeyField = QStringLiteral("   ");
    EXPECT_EQ(firstFormError(form), QStringLiteral("API key is required for OpenAI"));
    form.apiKeyField = QStringLiteral("sk-1");
    form.selectedModel = QStringLiteral(" ");
    EXPECT_EQ(firstFormError(form), QStringLiteral("Required"));
}

TEST(AiSettingsFormTest, PromptLimitOutsideTheChoicesIsOfferedAsItself) {
    const auto labels = [](qint64 current) {
        QStringList out;
        for (const auto& choice : promptLimitChoices(current)) out << choice.label;
        return out;
    };
    const QStringList standard{QStringLiteral("16k tokens"), QStringLiteral("32k tokens"), QStringLiteral("64k tokens"),
                               QStringLiteral("128k tokens"), QStringLiteral("No limit")};
    EXPECT_EQ(labels(32768), standard);
    EXPECT_EQ(labels(0), standard);
    EXPECT_EQ(labels(-5), standard);
    EXPECT_EQ(labels(40000), standard + QStringList{QStringLiteral("39k tokens")});
    EXPECT_EQ(promptLimitChoices(40000).last().value, 40000);
}

// The model choice lists what the server named: a newline or an override in an id is shown escaped.
TEST(AiSettingsFormTest, AModelIdOutsideTheCatalogueIsShownEscaped) {
    EXPECT_EQ(modelDisplayName(QStringLiteral("custom"), QStringLiteral("evil\nINJECTED \u202Eexe")),
              QStringLiteral("evil\\u000AINJECTED \\u202Eexe"));
    EXPECT_EQ(modelDisplayName(QStringLiteral("custom"), QStringLiteral("qwen2.5:7b")), QStringLiteral("qwen2.5:7b"));
}

TEST(SettingsLaunchTest, TextScaleBetweenStepsSelectsNone) {
    EXPECT_EQ(textScaleStepIndex(1.2), -1);
    EXPECT_EQ(textScaleStepIndex(1.15), 2);
    EXPECT_EQ(textScaleStepIndex(0.85), 0);
}

}  // namespace
}  // namespace tarnwell
