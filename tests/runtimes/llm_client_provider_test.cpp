// The provider-dependent hooks of the active client.

#include "app/runtimes/llm_client_provider.h"
#include "tests/support/memory_settings.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::MemorySettings;
using test::runTask;

// Only the provider varies between tests; the fixed base URL and model also feed the limit key, so
// both must stay the same between recording and lookup.
AiSettings settingsFor(const char* provider) {
    AiSettings settings = AiSettings::defaults();
    settings.providerId = QString::fromLatin1(provider);
    settings.baseUrl = QStringLiteral("https://api.example.test");
    settings.model = QStringLiteral("m");
    return settings;
}

TEST(ProviderHooks, CloudClientsReadAndForgetTheMeasuredCeiling) {
    MemorySettings memory;
    auto limits = std::make_shared<OutputLimitsNotifier>(memory.access());
    runTask(limits->load());
    const AiSettings settings = settingsFor("anthropic");
    // Stored under the key of the same settings the hooks get below, so the lookup finds 64000.
    runTask(limits->recordMeasured(modelLimitKey(settings.providerId, settings.baseUrl, settings.model), 64000));
    LlmClient client;

    // A real activities object is passed so that the null check below proves the provider decided,
    // not a missing argument.
    attachProviderHooks(client, settings, std::make_shared<ModelMemoryActivities>(), limits);

    // ASSERT ends the test here if a hook is unset, before the calls below use it.
    ASSERT_TRUE(client.learnedOutputCeiling && client.onOutputCapHit);
    EXPECT_FALSE(client.memoryActivities);
    EXPECT_EQ(client.learnedOutputCeiling(settings), 64000);
    client.onOutputCapHit(settings);
    EXPECT_EQ(client.learnedOutputCeiling(settings), std::nullopt);
    // The cap hit must clear the stored setting too, not just the answer the hook gives.
    EXPECT_TRUE(memory.map["ai_output_limits"].empty());
}

TEST(ProviderHooks, LocalAndCustomClientsGetOnlyTheirOwnHooks) {
    const auto activities = std::make_shared<ModelMemoryActivities>();
    const auto limits = std::make_shared<OutputLimitsNotifier>();
    for (const char* provider : {"ollama", "lmstudio", "custom"}) {
        SCOPED_TRACE(provider);
        LlmClient client;
        attachProviderHooks(client, settingsFor(provider), activities, limits);
        EXPECT_FALSE(client.learnedOutputCeiling);
        EXPECT_FALSE(client.onOutputCapHit);
        // True is expected for "ollama" alone; "lmstudio" and "custom" must leave the pointer
        // null.
        EXPECT_EQ(client.memoryActivities != nullptr, std::string(provider) == "ollama");
    }
}

}  // namespace
}  // namespace tarnwell
