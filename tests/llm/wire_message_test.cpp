// The wire form of each message kind per dialect, and the error records' texts.

#include "app/llm/llm_errors.h"
#include "app/llm/wire_message.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Comparing the compact text, not the JSON value, also fixes the order of the keys.
std::string form(const WireMessage& message, WireDialect dialect) { return compactJson(message.toWire(dialect)); }

// One turn is rendered three times, so the differences below come from the dialect alone.
TEST(WireMessage, AssistantToolCallTurnPerDialect) {
    AssistantToolCallMessage turn;
    turn.calls = {ToolCall{QStringLiteral("c1"), QStringLiteral("f"), OrderedJson{{"a", 1}}, std::nullopt},
                  ToolCall{QStringLiteral("c2"), QStringLiteral("g"), OrderedJson::object(), std::nullopt}};
    // Filling the third field, the redacted data, is what makes the second block a redacted one.
    // Its text and signature stay empty.
    turn.thinking = {ThinkingBlock{QStringLiteral("plan"), QStringLiteral("sig"), std::nullopt},
                     ThinkingBlock{QString(), QString(), QStringLiteral("opaque")}};
    // Arguments travel as a JSON string here, so their quotes are escaped and an empty object
    // becomes "{}". Thinking blocks are left out, and "content" is present even though the turn
    // has no text.
    EXPECT_EQ(form(turn, WireDialect::openAiChat),
              R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"f",)"
              R"("arguments":"{\"a\":1}"}},{"id":"c2","type":"function","function":{"name":"g","arguments":"{}"}}]})");
    // Arguments stay a real object in this dialect, and the call ids are not sent.
    EXPECT_EQ(form(turn, WireDialect::ollamaNative),
              R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":{"a":1}}},)"
              R"({"function":{"name":"g","arguments":{}}}]})");
    // Thinking blocks go back with their signature and stand before the tool_use blocks.
    EXPECT_EQ(form(turn, WireDialect::anthropicMessages),
              R"({"role":"assistant","content":[{"type":"thinking","thinking":"plan","signature":"sig"},)"
              R"({"type":"redacted_thinking","data":"opaque"},{"type":"tool_use","id":"c1","name":"f","input":{"a":1}},)"
              R"({"type":"tool_use","id":"c2","name":"g","input":{}}]})");
}

// The result is tied to its call by id in the OpenAI and Anthropic forms, but by tool name in the
// Ollama form. Only Anthropic gets the error flag, so elsewhere the content has to tell the model
// that the call failed.
TEST(WireMessage, ToolResultsPerDialect) {
    ToolResultMessage failed;
    failed.callId = QStringLiteral("c1");
    failed.toolName = QStringLiteral("f");
    failed.content = QStringLiteral("{\"error\":\"x\"}");
    failed.isError = true;
    EXPECT_EQ(form(failed, WireDialect::openAiChat), R"({"role":"tool","tool_call_id":"c1","content":"{\"error\":\"x\"}"})");
    EXPECT_EQ(form(failed, WireDialect::ollamaNative), R"({"role":"tool","tool_name":"f","content":"{\"error\":\"x\"}"})");
    EXPECT_EQ(form(failed, WireDialect::anthropicMessages),
              R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"{\"error\":\"x\"}",)"
              R"("is_error":true}]})");
    // Text protocol results share a single user message, each under its own "Result of" line with
    // a blank line between them.
    TextToolResultBatch batch;
    batch.results = {TextToolResult(QStringLiteral("a"), QStringLiteral("1")),
                     TextToolResult(QStringLiteral("b"), QStringLiteral("2"))};
    EXPECT_EQ(form(batch, WireDialect::ollamaNative), R"({"role":"user","content":"Result of a:\n1\n\nResult of b:\n2"})");
    ChatMessage system;
    system.role = MessageRole::system;
    system.text = QStringLiteral("s");
    EXPECT_EQ(form(system, WireDialect::ollamaNative), R"({"role":"system","content":"s"})");
}

TEST(LlmErrors, TextForms) {
    using namespace std::chrono_literals;
    // Minutes are cut off, not rounded: 179 s is one second short of three minutes and reads as 2,
    // and 59 s reads as 0. The flag chooses between the two endings.
    EXPECT_EQ(ReplyStalled(179s, false).message(), QStringLiteral("No completed reply after 2 min (nothing received)."));
    EXPECT_EQ(ReplyStalled(59s, true).message(), QStringLiteral("No completed reply after 0 min (still generating)."));
    // Unset limits are printed as "null", so an unknown limit cannot be mistaken for zero.
    EXPECT_EQ((ContextLimit{8192, std::nullopt, std::nullopt}.toString()),
              QStringLiteral("ContextLimit(proven: 8192, ceiling: null, affordable: null)"));
    EXPECT_EQ(CleartextRefused(QStringLiteral("http://example.com/v1/")).message(),
              QStringLiteral("Refusing to send data over unencrypted HTTP to a public host (http://example.com/v1/). "
                             "Use https:// for public servers, or a local-network address for Ollama."));
    EXPECT_EQ(CloudPromptLimitExceeded(40000, 32768, QStringLiteral("OpenAI")).message(),
              QStringLiteral("About 40000 tokens would be sent to OpenAI, more than the 32768-token limit."));
    EXPECT_EQ(EmptyReply(true).message(), QStringLiteral("The model streamed only reasoning and no answer text."));
    EXPECT_EQ(PromptTooLong(9000, 8192).message(),
              QStringLiteral("The prompt needs about 9000 tokens, more than the 8192 available."));
    EXPECT_EQ((EndpointAddress{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}.toString()),
              QStringLiteral("EndpointAddress(a, b, c)"));
}

}  // namespace
}  // namespace tarnwell
