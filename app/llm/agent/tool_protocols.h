#pragma once
// The two ways a model calls tools: native tool calls of the wire dialect, and "<tool_call>" blocks
// written into the reply text. Model replies are outside bytes: nothing here throws on them.

#include "app/llm/agent/agent_tools.h"
#include "app/llm/llm_types.h"
#include "app/llm/model_catalogue.h"
#include "app/llm/wire_message.h"

#include <QList>
#include <QString>

#include <memory>

namespace tarnwell {

OrderedJson toolSchemaFor(const AgentTool& tool, WireDialect dialect);
QString textProtocolInstructions(const QList<AgentTool>& tools);

// Hides "<tool_call>" blocks from a streamed text-protocol reply.
class ToolCallTextFilter {
public:
    QString filter(const QString& piece);
    QString flush();

private:
    QString held_;
    bool insideBlock_ = false;
};

struct TextToolCalls {
    QList<ToolCall> calls;
    QString visibleText;
};
TextToolCalls parseTextToolCalls(const QString& reply);
QString renderTextToolCalls(const QString& text, const QList<ToolCall>& calls);

// Assembles the native tool-call deltas of one streamed reply.
class ToolCallAccumulator {
public:
    void add(const ToolCallDelta& delta);
    QList<ToolCall> calls() const;
    QList<ThinkingBlock> thinkingBlocks() const;

private:
    struct Slot {
        std::optional<QString> id;
        std::optional<QString> name;
        QString text;
    };
    std::shared_ptr<Slot> open(const ToolCallDelta& delta);

    QList<std::shared_ptr<Slot>> callSlots_;
    QList<std::shared_ptr<Slot>> thinkingSlots_;
    std::shared_ptr<Slot> lastOpened_;
    QHash<int, std::shared_ptr<Slot>> byIndex_;
};

std::shared_ptr<const WireMessage> assistantCallMessage(AgentProtocol protocol, const QString& text,
                                                        const QList<ToolCall>& calls,
                                                        const QList<ThinkingBlock>& thinking,
                                                        const Clock* clock = nullptr);
WireMessages resultMessagesFor(AgentProtocol protocol, const QList<ToolResultMessage>& results);

}  // namespace tarnwell
