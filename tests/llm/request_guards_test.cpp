// The guards a request passes before anything is logged or sent.

#include "app/llm/llm_errors.h"
#include "app/llm/request_guards.h"
#include "app/llm/token_estimate.h"
#include "app/settings/ai_settings.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

AiSettings settingsFor(const char* provider, const char* baseUrl) {
    AiSettings settings = AiSettings::defaults();
    settings.providerId = QString::fromLatin1(provider);
    settings.baseUrl = QString::fromLatin1(baseUrl);
    return settings;
}

TEST(RequestGuards, PlainHttpToAPublicHostIsRefusedWithTheUrlAsGiven) {
    try {
        requireTransportAllowed(QStringLiteral("http://me:pw@api.example.com/v1"));
        FAIL() << "not refused";
    } catch (const CleartextRefused& refused) {
        EXPECT_EQ(refused.address(), QStringLiteral("http://me:pw@api.example.com/v1"));
        EXPECT_FALSE(refused.message().contains(QStringLiteral("me:pw")));
    }
    EXPECT_NO_THROW(requireTransportAllowed(QStringLiteral("https://api.example.com/v1")));
    EXPECT_NO_THROW(requireTransportAllowed(QStringLiteral("http://10.0.0.4:11434")));
}

TEST(RequestGuards, TokenEstimateRoundsUpThirdsOfUtf16Units) {
    EXPECT_EQ(estimateTokens(QString()), 0);
    EXPECT_EQ(estimateTokens(QStringLiteral("1234567")), 3);
    EXPECT_EQ(estimateTokens(QStringLiteral("123456")), 2);
    EXPECT_EQ(estimateTokens(QString::fromUtf8("\xF0\x9F\x98\x80")), 1);  // one emoji, two UTF-16 units
}

// 32768 tokens: the feature's output budget (2048 for chat) plus the text.
WireMessages messagesOfTokens(qint64 tokens) {
    return {wire(ChatMessage::user(QString(int(tokens * 3), QLatin1Char('x'))))};
}

TEST(RequestGuards, CloudPromptLimitAppliesToRequestsThatReachThePublicInternet) {
    const struct {
        const char* provider;
        const char* baseUrl;
        qint64 limit;
        qint64 textTokens;
        bool refused;
    } cases[] = {
        {"openai", "https://api.openai.com/v1", 32768, 32768 - 2048, false},
        {"openai", "https://api.openai.com/v1", 32768, 32768 - 2048 + 1, true},
        {"anthropic", "", 32768, 40000, true},
        {"openai", "https://api.openai.com/v1", 0, 1000000, false},
        {"ollama", "http://localhost:11434/v1", 32768, 1000000, false},
        {"custom", "http://192.168.1.5:8080/v1", 32768, 1000000, false},
        {"custom", "https://llm.example.com/v1", 32768, 1000000, true},
    };
    for (const auto& c : cases) {
        AiSettings settings = settingsFor(c.provider, c.baseUrl);
        settings.cloudPromptLimit = c.limit;
        const WireMessages messages = messagesOfTokens(c.textTokens);
        if (!c.refused) {
            EXPECT_NO_THROW(checkCloudPromptLimit(AiFeature::chat, messages, settings)) << c.provider << c.textTokens;
            continue;
        }
        try {
            checkCloudPromptLimit(AiFeature::chat, messages, settings);
            ADD_FAILURE() << "not refused: " << c.provider << " " << c.textTokens;
        } catch (const CloudPromptLimitExceeded& exceeded) {
            EXPECT_EQ(exceeded.estimatedTokens(), c.textTokens + 2048);
            EXPECT_EQ(exceeded.limit(), c.limit);
        }
    }
}

TEST(RequestGuards, EachRedactionRuleReplacesItsMatchesAndKeepsNearMisses) {
    const struct {
        const char* text;
        const char* redacted;
    } cases[] = {
        {"see https://bob:hunter2@git.example.com/repo now", "see <URL_CRED> now"},
        {"mail jane.doe+x@mail.example.org.", "mail <EMAIL>."},
        {"Authorization: Bearer abcdefghijkl", "Authorization: <SECRET>"},
        {"API_KEY=abcdefghijkl", "<SECRET>"},
        {"Api-Key: abcdefghijkl;", "<SECRET>;"},
        {"api_key=abcdefghijk", "api_key=abcdefghijk"},  // 11 characters stay
        {"password = correcthorse12", "<SECRET>"},
        {"nic 00:1A:2b:3C:4d:5E up", "nic <MAC> up"},
        {"id 123e4567-e89b-12d3-a456-426614174000.", "id <GUID>."},
        {"host 192.168.10.254 up", "host <IP> up"},
        {"v6 fe80:0:0:0:202:b3ff:fe1e:8329 up", "v6 <IPV6> up"},
        {R"(open C:\Users\jane\secret.txt now)", "open <PATH> now"},
        {R"(share \\server\share\x now)", "share <PATH> now"},
        {"file /home/jane/notes.md here", "file <PATH> here"},
        {"root /etc alone", "root /etc alone"},  // one segment is no path
        {"blob QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3 end", "blob <SECRET> end"},
        {"short QUJDREVGR0hJSktMTU5PUFFSU1RVVld end", "short QUJDREVGR0hJSktMTU5PUFFSU1RVVld end"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redactText(QString::fromUtf8(c.text)), QString::fromUtf8(c.redacted)) << c.text;
}

TEST(RequestGuards, RedactionTouchesOnlyChatMessagesOfPublicRequestsWhenAskedFor) {
    const QString text = QStringLiteral(R"(mail jane@example.com about C:\work\plan.txt)");
    ToolResultMessage tool;
    tool.content = QStringLiteral("jane@example.com");
    const WireMessages messages{wire(ChatMessage::user(text)), wire(tool)};
    auto sentText = [&](const char* provider, const char* baseUrl, bool redact) {
        AiSettings settings = settingsFor(provider, baseUrl);
        settings.redactBeforeCloud = redact;
        const WireMessages sent = redactForCloud(messages, settings);
        EXPECT_EQ(sent[1]->plainText(), tool.content) << "a tool result is never redacted";
        return sent[0]->plainText();
    };
    EXPECT_EQ(sentText("openai", "https://api.openai.com/v1", true), QStringLiteral("mail <EMAIL> about <PATH>"));
    EXPECT_EQ(sentText("custom", "https://llm.example.com/v1", true), QStringLiteral("mail <EMAIL> about <PATH>"));
    EXPECT_EQ(sentText("ollama", "http://localhost:11434/v1", true), text);
    EXPECT_EQ(sentText("openai", "https://api.openai.com/v1", false), text);
}

}  // namespace
}  // namespace tarnwell
