#pragma once
// The prompts and small helpers between the agent loop and the features that run it with tools.

#include "app/core/json.h"
#include "app/llm/paper_source.h"
#include "app/llm/wire_message.h"
#include "app/settings/ai_settings.h"

#include <QString>

namespace tarnwell {

struct ToolCallingPrompt {
    QString instructions;
};

// The fixed preamble, a blank line, then the feature's instructions.
QString toolUsePreamble(const ToolCallingPrompt& prompt);
// The chat prompt for a turn that may call the paper tools.
QString articleToolSystemPrompt(const QString& basePrompt);
// Whether a reply leans on papers: arxiv, an arXiv id, "et al." or the word paper(s).
bool mentionsPapers(const QString& reply);
// "Reading arXiv: " + the tool name in words + "…".
QString toolProgressLabel(const QString& toolName);
// The configured model name, or "unknown" when it is blank.
QString modelNameOrUnknown(const AiSettings& settings);

// A paper entry of a tool result; members that are not texts read as empty.
PaperSource paperSourceFromJson(const OrderedJson& map);

// The pending reply as a successful paper-tool turn stores it: the prepared answer as text and raw
// response, the research papers as sources (absent when there are none), no longer pending.
ChatMessage completeToolTurnReply(const ChatMessage& pending, const QString& preparedAnswer,
                                  const QList<PaperSource>& papers);

}  // namespace tarnwell
