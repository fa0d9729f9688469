#pragma once
// Every message sent to a model, and its JSON form in each wire dialect.

#include "app/core/json.h"
#include "app/core/timestamp.h"
#include "app/llm/llm_types.h"
#include "app/llm/paper_source.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace tarnwell {

class WireMessage {
public:
    virtual ~WireMessage() = default;
    virtual OrderedJson toWire(WireDialect dialect) const = 0;
    // The text the estimates measure and the logs count.
    virtual QString plainText() const = 0;
};

using WireMessages = QList<std::shared_ptr<const WireMessage>>;

enum class MessageRole { system, user, assistant };
QString name(MessageRole role);

struct ChatMessageChanges;

// A message of a conversation with a model.
struct ChatMessage final : WireMessage {
    QString id;
    MessageRole role = MessageRole::user;
    QString text;
    std::optional<QString> contentHtml;
    Timestamp createdAt;
    bool pending = false;
    QString modelName;
    std::optional<QString> rawPrompt;
    QString rawResponse;
    QString reasoning;
    QString statusLine;
    // Absent rather than empty.
    std::optional<QList<PaperSource>> sources;
    // Produced without paper data although paper data was in use.
    bool answeredWithoutArticleData = false;

    // A new user message with a fresh id, created now (by the system clock when none is given).
    static ChatMessage user(const QString& text, std::optional<QString> rawPrompt = std::nullopt,
                            const Clock* clock = nullptr);
    // A new assistant message with a fresh id, created now.
    static ChatMessage assistant(const QString& text = {}, const Clock* clock = nullptr);

    // Replaces the given fields only, so a copy never clears one; id, role, contentHtml, createdAt
    // and modelName are always kept.
    ChatMessage copyWith(const ChatMessageChanges& changes) const;

    OrderedJson toWire(WireDialect dialect) const override;
    QString plainText() const override { return text; }
    bool operator==(const ChatMessage& other) const;
};

struct ChatMessageChanges {
    std::optional<QString> text{};
    std::optional<bool> pending{};
    std::optional<QString> rawPrompt{};
    std::optional<QString> rawResponse{};
    std::optional<QString> reasoning{};
    std::optional<QString> statusLine{};
    std::optional<QList<PaperSource>> sources{};
    std::optional<bool> answeredWithoutArticleData{};
};

struct ToolCall {
    QString id;
    QString name;
    OrderedJson arguments = OrderedJson::object();
    // The argument text as the model wrote it, when it was text.
    std::optional<QString> rawArguments;
};

struct ThinkingBlock {
    QString text;
    QString signature;
    std::optional<QString> redactedData;
};

// An assistant turn that asked for tools.
struct AssistantToolCallMessage final : WireMessage {
    QString text;
    QList<ToolCall> calls;
    QList<ThinkingBlock> thinking;

    OrderedJson toWire(WireDialect dialect) const override;
    QString plainText() const override;
};

// The result of one native tool call.
struct ToolResultMessage final : WireMessage {
    QString callId;
    QString toolName;
    QString content;
    bool isError = false;

    OrderedJson toWire(WireDialect dialect) const override;
    QString plainText() const override { return content; }
};

// The result of one call under the text tool protocol.
struct TextToolResult final : WireMessage {
    QString toolName;
    QString resultText;

    TextToolResult() = default;
    TextToolResult(QString toolName, QString resultText)
        : toolName(std::move(toolName)), resultText(std::move(resultText)) {}
    OrderedJson toWire(WireDialect dialect) const override;
    QString plainText() const override;
};

struct TextToolResultBatch final : WireMessage {
    QList<TextToolResult> results;

    OrderedJson toWire(WireDialect dialect) const override;
    QString plainText() const override;
};

// "Result of " + tool name + ":\n" + result text.
QString textToolResultText(const TextToolResult& result);

template <class Message>
std::shared_ptr<const WireMessage> wire(Message message) {
    return std::make_shared<const Message>(std::move(message));
}

}  // namespace tarnwell
