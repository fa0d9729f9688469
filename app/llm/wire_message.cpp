/*
 * Builds conversation messages and encodes each kind of message as JSON for the chosen wire
 * dialect. toWire makes the request form, while plainText gives the text that token estimates
 * measure, so the two should change together when a message gains content. Plain chat messages and
 * text protocol results look the same in every dialect; native tool calls and their results differ
 * in shape, in how a result is tied to its call, and in where errors show.
 */
#include "app/llm/wire_message.h"

#include "app/core/uuid.h"

#include <QStringList>

namespace tarnwell {

QString name(MessageRole role) {
    switch (role) {
        case MessageRole::system: return QStringLiteral("system");
        case MessageRole::user: return QStringLiteral("user");
        case MessageRole::assistant: return QStringLiteral("assistant");
    }
    // Reached only by a value outside the enum, which gives an empty string.
    return {};
}

ChatMessage ChatMessage::user(const QString& text, std::optional<QString> rawPrompt, const Clock* clock) {
    // One shared clock serves every call that passes none; a given clock is read during the call
    // and not kept.
    static const SystemClock systemClock;
    ChatMessage message;
    message.id = uuidV4();
    message.role = MessageRole::user;
    message.text = text;
    message.createdAt = Timestamp::now(clock ? *clock : systemClock);
    message.rawPrompt = std::move(rawPrompt);
    return message;
}

ChatMessage ChatMessage::assistant(const QString& text, const Clock* clock) {
    // Goes through user() so that id and creation time are set in one place; only the role is then
    // changed.
    ChatMessage message = user(text, std::nullopt, clock);
    message.role = MessageRole::assistant;
    return message;
}

ChatMessage ChatMessage::copyWith(const ChatMessageChanges& changes) const {
    ChatMessage copy = *this;
    if (changes.text) copy.text = *changes.text;
    if (changes.pending) copy.pending = *changes.pending;
    if (changes.rawPrompt) copy.rawPrompt = *changes.rawPrompt;
    if (changes.rawResponse) copy.rawResponse = *changes.rawResponse;
    if (changes.reasoning) copy.reasoning = *changes.reasoning;
    if (changes.statusLine) copy.statusLine = *changes.statusLine;
    if (changes.sources) copy.sources = *changes.sources;
    if (changes.answeredWithoutArticleData) copy.answeredWithoutArticleData = *changes.answeredWithoutArticleData;
    return copy;
}

// Compares every field, id and createdAt included, so two messages made from the same text are
// unequal. A new field has to be added here too.
bool ChatMessage::operator==(const ChatMessage& other) const {
    return id == other.id && role == other.role && text == other.text && contentHtml == other.contentHtml &&
           createdAt == other.createdAt && pending == other.pending && modelName == other.modelName &&
           rawPrompt == other.rawPrompt && rawResponse == other.rawResponse && reasoning == other.reasoning &&
           statusLine == other.statusLine && sources == other.sources &&
           answeredWithoutArticleData == other.answeredWithoutArticleData;
}

// The dialect is ignored, and a system message keeps its role here. For Anthropic,
// anthropicConversation reads chat messages directly instead, since there the system text travels
// outside the message list.
OrderedJson ChatMessage::toWire(WireDialect) const {
    OrderedJson wire = OrderedJson::object();
    wire["role"] = toUtf8(name(role));
    wire["content"] = toUtf8(text);
    return wire;
}

OrderedJson AssistantToolCallMessage::toWire(WireDialect dialect) const {
    OrderedJson wire = OrderedJson::object();
    wire["role"] = "assistant";
    switch (dialect) {
        case WireDialect::openAiChat: {
            wire["content"] = toUtf8(text);
            OrderedJson list = OrderedJson::array();
            for (const ToolCall& call : calls) {
                // This dialect takes the arguments as a string holding JSON, so they are
                // serialized here; the other two embed the object itself.
                OrderedJson function = {{"name", toUtf8(call.name)}, {"arguments", compactJson(call.arguments)}};
                list.push_back({{"id", toUtf8(call.id)}, {"type", "function"}, {"function", std::move(function)}});
            }
            wire["tool_calls"] = std::move(list);
            break;
        }
        case WireDialect::ollamaNative: {
            wire["content"] = toUtf8(text);
            OrderedJson list = OrderedJson::array();
            // No call id is sent in this dialect; ToolResultMessage names the tool instead.
            for (const ToolCall& call : calls)
                list.push_back({{"function", {{"name", toUtf8(call.name)}, {"arguments", call.arguments}}}});
            wire["tool_calls"] = std::move(list);
            break;
        }
        case WireDialect::anthropicMessages: {
            OrderedJson blocks = OrderedJson::array();
            // The order matters: the Anthropic API expects thinking blocks ahead of the tool calls
            // they led to, with their signatures unchanged. A block with redactedData is sent back
            // as that data alone.
            for (const ThinkingBlock& block : thinking) {
                if (block.redactedData)
                    blocks.push_back({{"type", "redacted_thinking"}, {"data", toUtf8(*block.redactedData)}});
                else
                    blocks.push_back({{"type", "thinking"},
                                      {"thinking", toUtf8(block.text)},
                                      {"signature", toUtf8(block.signature)}});
            }
            // The Anthropic API rejects empty text blocks, so a turn with calls but no text gets
            // none.
            if (!text.isEmpty()) blocks.push_back({{"type", "text"}, {"text", toUtf8(text)}});
            for (const ToolCall& call : calls)
                blocks.push_back(
                    {{"type", "tool_use"}, {"id", toUtf8(call.id)}, {"name", toUtf8(call.name)}, {"input", call.arguments}});
            wire["content"] = std::move(blocks);
            break;
        }
    }
    return wire;
}

// One line for the text and one per call: text "Looking" and a call of "find" with q = 1 give
// "Looking", then "find {"q":1}". Thinking blocks and call ids are left out, so estimates don't
// count them.
QString AssistantToolCallMessage::plainText() const {
    QStringList parts;
    if (!text.isEmpty()) parts << text;
    for (const ToolCall& call : calls) parts << call.name + QLatin1Char(' ') + fromUtf8(compactJson(call.arguments));
    return parts.join(QLatin1Char('\n'));
}

OrderedJson ToolResultMessage::toWire(WireDialect dialect) const {
    OrderedJson wire = OrderedJson::object();
    switch (dialect) {
        case WireDialect::openAiChat:
            wire["role"] = "tool";
            wire["tool_call_id"] = toUtf8(callId);
            wire["content"] = toUtf8(content);
            break;
        // There is no error flag in this form or the OpenAI one; a failure shows only in what
        // content says.
        case WireDialect::ollamaNative:
            wire["role"] = "tool";
            wire["tool_name"] = toUtf8(toolName);
            wire["content"] = toUtf8(content);
            break;
        case WireDialect::anthropicMessages: {
            // Anthropic has no tool role: results are blocks in a user message. The array form
            // lets anthropicConversation append the results of further calls to the same message.
            wire["role"] = "user";
            OrderedJson block = {{"type", "tool_result"},
                                 {"tool_use_id", toUtf8(callId)},
                                 {"content", toUtf8(content)},
                                 {"is_error", isError}};
            wire["content"] = OrderedJson::array({std::move(block)});
            break;
        }
    }
    return wire;
}

QString textToolResultText(const TextToolResult& result) {
    return QStringLiteral("Result of ") + result.toolName + QStringLiteral(":\n") + result.resultText;
}

// The text protocol uses no native tool fields, so the result goes out as an ordinary user message
// in every dialect.
OrderedJson TextToolResult::toWire(WireDialect) const {
    return {{"role", "user"}, {"content", toUtf8(textToolResultText(*this))}};
}

QString TextToolResult::plainText() const { return textToolResultText(*this); }

OrderedJson TextToolResultBatch::toWire(WireDialect) const {
    return {{"role", "user"}, {"content", toUtf8(plainText())}};
}

// Results keep their order with a blank line between them, and toWire sends this same text as one
// user message. An empty batch gives empty text.
QString TextToolResultBatch::plainText() const {
    QStringList texts;
    for (const TextToolResult& result : results) texts << textToolResultText(result);
    return texts.join(QStringLiteral("\n\n"));
}

}  // namespace tarnwell
