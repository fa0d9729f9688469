#pragma once
// What one chat turn sends: the system prompt (the map's outline, or a node and its surroundings,
// and the related papers), the history trimmed to the model's window, and the texts derived from
// note HTML. Pure functions of their inputs.

#include "app/llm/learned_limits.h"
#include "app/llm/wire_message.h"
#include "app/model/map_document.h"
#include "app/papers/paper_services.h"
#include "app/settings/ai_settings.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace tarnwell {

struct ChatPromptContext {
    AiSettings settings;
    MapDocument map;
    std::optional<MapNode> selectedNode;  // absent for a map chat
    QList<MapNode> nodes;                 // as the editor holds them; may be empty
    std::optional<QString> groundingBlock;
};

QString buildChatSystemPrompt(const ChatPromptContext& context);
// The sheet's tree from its root, depth first in node order; a collapsed node's children are left out.
void walkSheetTree(const MapDocument& map, const MapSheet& sheet,
                   const std::function<void(const MapNode& node, int depth)>& visit);
QString buildMapOutlineContext(const MapDocument& map);
QString buildConnectedContext(const MapNode& selected, const QList<MapNode>& nodes,
                              const QString& heading = QStringLiteral("## Connected context (root -> selected node)"));
// The selected node first in the list's order from the root; stops at a missing parent or a cycle.
QList<MapNode> pathFromRoot(const MapNode& selected, const QList<MapNode>& nodes);

// White space runs to one blank, trimmed, cut to 220 characters and "…".
QString clipPromptText(const QString& text);
QString htmlToPromptText(const QString& html);
QString htmlToPlainText(const QString& html);

// The kept tail of the history; it always holds the last question and starts with a question.
QList<ChatMessage> trimHistory(const QList<ChatMessage>& history, qint64 budget);
// The window the history is planned against, or none (never trimmed).
std::optional<qint64> chatContextWindow(const AiSettings& settings, const ContextLimitStore* limits);
// The history budget: the window less the system prompt, the question and the reply's budget.
qint64 historyBudget(qint64 window, const AiSettings& settings, const QString& systemPrompt, const QString& question);

// A missing node list means the map's own nodes.
QList<GroundingQuery> groundingQueriesFor(const MapDocument& map, const std::optional<MapNode>& selected,
                                          const std::optional<QList<MapNode>>& nodes);
QList<GroundingQuery> pathSearchQueries(const MapNode& selected, const QList<MapNode>& nodes);

QString promptTranscript(const QList<ChatMessage>& messages);
ChatMessage systemPromptMessage(const QString& text);

// The start of a research question about a node: the question field's text, the early lookup's
// arguments and the existing note.
struct ResearchQuestionStart {
    QString question;
    QList<GroundingQuery> queries;
    QuestionPair pair;
    std::optional<QString> noteHtml;
    QString notePlainText;
};
ResearchQuestionStart startResearchQuestion(const MapNode& node, const QList<MapNode>& nodes);

}  // namespace tarnwell
