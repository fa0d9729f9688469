#pragma once
// The small value types every part of the model client shares.

#include <QList>
#include <QString>

#include <optional>

namespace tarnwell {

// The purpose of a model request; selects output budgets and request options.
enum class AiFeature { nodeExtend, mapExtend, research, agent, chat, searchTerms };
QString name(AiFeature feature);
// nodeExtend, mapExtend, research and agent.
bool isLongFeature(AiFeature feature);

enum class WireDialect { openAiChat, ollamaNative, anthropicMessages };
QString name(WireDialect dialect);

// The context window chosen for a request, and whether the model runs partly off the GPU.
struct ContextFit {
    bool spills = false;
    std::optional<int> window;
};

// A fragment of one indexed block of a reply: mostly tool calls; Anthropic thinking blocks use the
// names "#thinking" and "#redacted_thinking" with the signature as id.
struct ToolCallDelta {
    QString argumentsFragment;
    std::optional<QString> id;
    int index = -1;
    std::optional<QString> name;

    bool operator==(const ToolCallDelta&) const = default;
};

struct StreamPiece {
    QString text;
    QString reasoning;
    QList<ToolCallDelta> deltas;

    bool isEmpty() const { return text.isEmpty() && reasoning.isEmpty() && deltas.isEmpty(); }
    bool operator==(const StreamPiece&) const = default;
};

inline constexpr char kThinkingBlockName[] = "#thinking";
inline constexpr char kRedactedThinkingBlockName[] = "#redacted_thinking";

}  // namespace tarnwell
