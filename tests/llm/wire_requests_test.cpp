// Paths, headers and bodies of each wire dialect.

#include "app/llm/model_catalogue.h"
#include "app/llm/wire_requests.h"
#include "app/settings/ai_settings.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Starts from the defaults and sets only what picks the dialect, the model and the endpoint. The
// default base URL already ends in /v1, which matters to tests that look at paths.
AiSettings settingsFor(const char* provider, const char* model, const char* baseUrl = "http://localhost:1234/v1") {
    AiSettings settings = AiSettings::defaults();
    settings.providerId = QString::fromLatin1(provider);
    settings.model = QString::fromLatin1(model);
    settings.baseUrl = QString::fromLatin1(baseUrl);
    return settings;
}

// Takes UTF-8 text and leaves the other fields of the message at their defaults.
ChatMessage message(MessageRole role, const char* text) {
    ChatMessage chat;
    chat.role = role;
    chat.text = QString::fromUtf8(text);
    return chat;
}

// The chat and model paths are relative to the base URL and add /v1 only if the base lacks it as a
// whole segment, in either case. So /V1 and /v1/extra count as having it, while /v10 does not. The
// Ollama URL is absolute and drops /v1 only at the very end: /v1/extra and /v10 stay in front of
// /api/chat.
TEST(WireRequests, EndpointsFollowTheBaseUrlForm) {
    struct Case {
        const char* baseUrl;
        const char* chat;
        const char* models;
        const char* ollama;
    };
    // The first row also carries a trailing slash and spaces, which must not reach the joined URL.
    const Case cases[] = {
        {"http://host:1/v1/  ", "/chat/completions", "/models", "http://host:1/api/chat"},
        {"http://host:1", "/v1/chat/completions", "/v1/models", "http://host:1/api/chat"},
        {"http://host:1/V1", "/chat/completions", "/models", "http://host:1/api/chat"},
        {"http://host:1/v1/extra", "/chat/completions", "/models", "http://host:1/v1/extra/api/chat"},
        {"http://host:1/v10", "/v1/chat/completions", "/v1/models", "http://host:1/v10/api/chat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baseUrl);
        const QString base = QString::fromLatin1(c.baseUrl);
        EXPECT_EQ(chatCompletionsPath(base), QString::fromLatin1(c.chat));
        EXPECT_EQ(modelListPath(base), QString::fromLatin1(c.models));
        EXPECT_EQ(ollamaChatUrl(base), QString::fromLatin1(c.ollama));
    }
    // Outer spaces and repeated slashes are removed before joining, and the /v1 already in the
    // base is not doubled.
    EXPECT_EQ(anthropicMessagesUrl(QStringLiteral(" https://api.anthropic.com/v1// ")),
              QStringLiteral("https://api.anthropic.com/v1/messages"));
}

TEST(WireRequests, DialectFollowsTheProvider) {
    EXPECT_EQ(wireDialectFor(settingsFor("ollama", "m")), WireDialect::ollamaNative);
    EXPECT_EQ(wireDialectFor(settingsFor("anthropic", "m")), WireDialect::anthropicMessages);
    // The chat dialect is the fallback, so an unknown or empty provider id ends up there too.
    for (const char* other : {"lmstudio", "openai", "custom", ""})
        EXPECT_EQ(wireDialectFor(settingsFor(other, "m")), WireDialect::openAiChat) << other;
}

// A key made only of spaces counts as no key, so its header is left out instead of being sent
// blank. A real key is trimmed: " k " goes out as "k". The version header is sent with or without
// a key.
TEST(WireRequests, HeadersLeaveOutBlankKeysAndWorkspaces) {
    AiSettings anthropic = settingsFor("anthropic", "m");
    anthropic.apiKey = QStringLiteral("   ");
    EXPECT_EQ(requestHeaders(anthropic),
              (HttpHeaders{{"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"}}));
    anthropic.apiKey = QStringLiteral(" k ");
    anthropic.workspaceId = QStringLiteral("w");
    EXPECT_EQ(requestHeaders(anthropic), (HttpHeaders{{"Content-Type", "application/json"},
                                                      {"anthropic-version", "2023-06-01"},
                                                      {"x-api-key", "k"},
                                                      {"anthropic-workspace-id", "w"}}));
    // With a blank key no authorization header is built either, leaving only the content type.
    AiSettings openAi = settingsFor("openai", "m");
    openAi.apiKey = QStringLiteral(" ");
    EXPECT_EQ(requestHeaders(openAi), (HttpHeaders{{"Content-Type", "application/json"}}));
}

TEST(WireRequests, OpenAiBodyCarriesLocalCapsAndToolsOnlyWhereTheyApply) {
    const WireMessages messages{wire(message(MessageRole::user, "hi"))};
    // The empty tool array adds neither "tools" nor "tool_choice" to the body. This local model
    // gets both a reasoning effort and a cap of 16384 output tokens for mapExtend.
    const OrderedJson local = openAiChatBody(AiFeature::mapExtend, messages, settingsFor("lmstudio", "qwen/qwen3.8-27b"),
                                             true, OrderedJson::array());
    EXPECT_EQ(compactJson(local), R"({"reasoning_effort":"medium","model":"qwen/qwen3.8-27b","stream":true,)"
                                  R"("messages":[{"role":"user","content":"hi"}],"max_tokens":16384})");
    // Search terms want a short, repeatable answer: temperature 0 and reasoning off. No max_tokens
    // is written for this feature and model.
    const OrderedJson terms =
        openAiChatBody(AiFeature::searchTerms, messages, settingsFor("lmstudio", "other"), false, std::nullopt);
    EXPECT_EQ(compactJson(terms), R"({"reasoning_effort":"none","model":"other","stream":false,)"
                                  R"("messages":[{"role":"user","content":"hi"}],"temperature":0.0})");
    // For the cloud provider the same feature carries neither max_tokens nor reasoning_effort. A
    // non-empty tool list brings "tool_choice" with it.
    const OrderedJson cloud = openAiChatBody(AiFeature::mapExtend, messages, settingsFor("openai", "gpt-5"), true,
                                             OrderedJson::array({{{"type", "function"}}}));
    EXPECT_EQ(compactJson(cloud), R"({"model":"gpt-5","stream":true,"messages":[{"role":"user","content":"hi"}],)"
                                  R"("tools":[{"type":"function"}],"tool_choice":"auto"})");
}

// The last argument is an optional ceiling. Without it the chat feature gets 4096, but a ceiling
// of 3000 wins over that floor and gives 3000. Features with a larger budget keep it, such as 8192
// for mapExtend, and a known model can raise the value much further.
TEST(WireRequests, AnthropicMaxTokensRisesTo4096AndStaysUnderTheCeiling) {
    const AiSettings unknown = settingsFor("anthropic", "claude-unknown");
    EXPECT_EQ(anthropicMaxTokens(unknown, AiFeature::chat, std::nullopt), 4096);
    EXPECT_EQ(anthropicMaxTokens(unknown, AiFeature::chat, 3000), 3000);
    EXPECT_EQ(anthropicMaxTokens(unknown, AiFeature::mapExtend, std::nullopt), 8192);
    EXPECT_EQ(anthropicMaxTokens(settingsFor("anthropic", "claude-opus-5"), AiFeature::agent, std::nullopt), 128000);
}

TEST(WireRequests, AnthropicBodyLiftsSystemTextMergesRolesAndKeepsAnEmptyToolList) {
    AssistantToolCallMessage call;
    call.calls = {ToolCall{QStringLiteral("t1"), QStringLiteral("code_search"), OrderedJson{{"q", "x"}}, std::nullopt}};
    ToolResultMessage result;
    result.callId = QStringLiteral("t1");
    result.content = QStringLiteral("found");
    // The order of these messages is the test. The leading assistant message is dropped, so the
    // list starts with a user turn. The two system texts are trimmed, joined by a blank line and
    // moved out of the list, even though one stands in the middle. Neighbours with the same role
    // are merged.
    const WireMessages messages{wire(message(MessageRole::assistant, "ignored")),
                                wire(message(MessageRole::system, " Rules. ")),
                                wire(message(MessageRole::user, "one")),
                                wire(message(MessageRole::user, "two")),
                                wire(message(MessageRole::system, "More.")),
                                wire(call),
                                wire(result),
                                wire(TextToolResult(QStringLiteral("n"), QStringLiteral("r")))};
    // Merging has two forms: "one" and "two" are plain strings and become one string, while the
    // tool result is a block list, so the text result after it is added as a text block. Unlike
    // the other two dialects, this one keeps an empty tool list and its "tool_choice".
    const OrderedJson body = anthropicBody(AiFeature::agent, std::nullopt, messages,
                                           settingsFor("anthropic", "claude-sonnet-5"), true, OrderedJson::array());
    EXPECT_EQ(
        compactJson(body),
        R"({"thinking":{"type":"adaptive","display":"summarized"},"model":"claude-sonnet-5","max_tokens":128000,)"
        R"("stream":true,"system":"Rules.\n\nMore.","messages":[{"role":"user","content":"one\n\ntwo"},)"
        R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"code_search","input":{"q":"x"}}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"found","is_error":false},)"
        R"({"type":"text","text":"Result of n:\nr"}]}],"tools":[],"tool_choice":{"type":"auto"}})");
}

// Ollama has no reasoning_effort field in this body; the effort is turned into the boolean
// "think". The window and the output cap go under "options" as num_ctx and num_predict.
TEST(WireRequests, OllamaBodyTurnsReasoningEffortIntoThinkAndSizesTheWindow) {
    const WireMessages messages{wire(message(MessageRole::user, "hi"))};
    const OrderedJson extend = ollamaBody(AiFeature::nodeExtend, messages, std::nullopt,
                                          settingsFor("ollama", "qwen3.8:27b"), true, std::nullopt);
    EXPECT_EQ(compactJson(extend), R"({"think":true,"model":"qwen3.8:27b","stream":true,)"
                                   R"("messages":[{"role":"user","content":"hi"}],)"
                                   R"("options":{"num_ctx":12288,"num_predict":16384}})");
    const OrderedJson chat =
        ollamaBody(AiFeature::chat, messages, 6000, settingsFor("ollama", "qwen3.8:27b"), false, OrderedJson::array());
    // Chat turns thinking off with an explicit false instead of leaving the key out. The key it
    // was derived from must not remain in the body.
    EXPECT_EQ(chat["think"], false);
    EXPECT_FALSE(chat.contains("reasoning_effort"));
    EXPECT_FALSE(chat.contains("tools"));
    // A window passed by the caller is used as it stands: 6000 is not rounded up to a multiple of
    // 4096.
    EXPECT_EQ(chat["options"]["num_ctx"], 6000);
}

TEST(WireRequests, OllamaWindowRoundsTheEstimateUpToWholeBlocks) {
    const AiSettings settings = settingsFor("ollama", "unknown");  // chat budget 2048
    // Measures the window for a single user message of the given length. The temporary string
    // lives until the full expression ends, by which time message() has copied the text.
    auto window = [&settings](int chars) {
        const WireMessages messages{wire(message(MessageRole::user, std::string(chars, 'x').c_str()))};
        return ollamaContextWindow(std::nullopt, messages, settings, AiFeature::chat);
    };
    // The estimate is the prompt at three characters per token plus the 2048 budget, rounded up to
    // blocks of 4096. An empty prompt needs 2048 and gets one block. 6144 characters are 2048
    // tokens, and 4096 in all still fits exactly. Three more characters make 4097, which takes a
    // second block.
    EXPECT_EQ(window(0), 4096);
    EXPECT_EQ(window(3 * 2048), 4096);
    EXPECT_EQ(window(3 * 2049), 8192);
}

}  // namespace
}  // namespace tarnwell
