#include "app/chat/chat_prompt.h"

#include "app/chat/chat_messages.h"
#include "app/llm/model_catalogue.h"
#include "app/llm/token_estimate.h"
#include "app/model/reserved_attributes.h"
#include "app/settings/provider_presets.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <utility>

namespace tarnwell {
namespace {

QString quotedText(const QString& text) { return u'"' + text + u'"'; }

// Children in the list's order, by parent id.
QHash<QString, QList<const MapNode*>> childrenByParent(const QList<MapNode>& nodes) {
    QHash<QString, QList<const MapNode*>> children;
    for (const MapNode& node : nodes)
        if (node.parentId) children[*node.parentId] << &node;
    return children;
}

void writeNodeDetails(QString& out, const MapNode& node, const QString& indent) {
    out += indent + QStringLiteral("Node ID: [") + node.id.left(8) + QStringLiteral("]\n");
    if (node.noteHtml && isNotBlank(*node.noteHtml))
        out += indent + QStringLiteral("Note: ") + clipPromptText(htmlToPromptText(*node.noteHtml)) + u'\n';
    if (node.detailHtml && isNotBlank(*node.detailHtml))
        out += indent + QStringLiteral("Details: ") + clipPromptText(htmlToPromptText(*node.detailHtml)) + u'\n';
    if (!node.tags.isEmpty()) out += indent + QStringLiteral("Tags: ") + node.tags.join(QStringLiteral(", ")) + u'\n';
    const QList<NodeAttribute> attributes = userAttributes(node.attributes);
    if (!attributes.isEmpty()) {
        QStringList pairs;
        for (const NodeAttribute& attribute : attributes) pairs << attribute.key + u'=' + attribute.value;
        out += indent + QStringLiteral("Attributes: ") + clipPromptText(pairs.join(QStringLiteral(", "))) + u'\n';
    }
    if (node.link && !node.link->trimmed().isEmpty())
        out += indent + QStringLiteral("Link: ") + clipPromptText(node.link->trimmed()) + u'\n';
    if (!node.icons.isEmpty())
        out += indent + QStringLiteral("Icons: ") + node.icons.join(QStringLiteral(", ")) + u'\n';
}

QString trimmedEnd(QString text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) --end;
    text.truncate(end);
    return text;
}

void writeSheetTree(QString& out, const MapDocument& map, const MapSheet& sheet) {
    walkSheetTree(map, sheet, [&out](const MapNode& node, int depth) {
        const QString indent(depth * 2, u' ');
        const QString label = depth == 0 ? QStringLiteral("Root: ") : depth == 1 ? QStringLiteral("Branch: ") : QString();
        out += indent + QStringLiteral("- ") + label + quotedText(node.text) + u'\n';
        writeNodeDetails(out, node, indent + QStringLiteral("  "));
    });
}

}  // namespace

void walkSheetTree(const MapDocument& map, const MapSheet& sheet,
                   const std::function<void(const MapNode& node, int depth)>& visit) {
    QHash<QString, const MapNode*> byId;
    QHash<QString, QList<const MapNode*>> children;
    for (const MapNode& node : map.nodes) {
        if (node.sheetId != sheet.id) continue;
        byId.insert(node.id, &node);
        if (node.parentId) children[*node.parentId] << &node;
    }
    const auto root = byId.constFind(sheet.rootNodeId);
    if (root == byId.cend()) return;
    QSet<QString> written;
    // Depth first without recursion: a long chain of nodes must not exhaust the stack.
    QList<std::pair<const MapNode*, int>> stack{{*root, 0}};
    while (!stack.isEmpty()) {
        const auto [node, depth] = stack.takeLast();
        if (written.contains(node->id)) continue;
        written.insert(node->id);
        visit(*node, depth);
        if (node->collapsed) continue;
        const auto kids = children.value(node->id);
        for (auto it = kids.crbegin(); it != kids.crend(); ++it) stack.append({*it, depth + 1});
    }
}

QString buildMapOutlineContext(const MapDocument& map) {
    QString out = QStringLiteral("## Map context: ") + quotedText(map.title) + u'\n';
    const bool several = map.sheets.size() >= 2;
    if (several) {
        QStringList titles;
        for (const MapSheet& sheet : map.sheets) titles << sheet.title;
        out += QStringLiteral("Sheets: ") + titles.join(QStringLiteral(", ")) + u'\n';
    }
    for (const MapSheet& sheet : map.sheets) {
        if (several) out += QStringLiteral("\n### ") + sheet.title + u'\n';
        writeSheetTree(out, map, sheet);
    }
    return trimmedEnd(std::move(out));
}

QList<MapNode> pathFromRoot(const MapNode& selected, const QList<MapNode>& nodes) {
    QHash<QString, const MapNode*> byId;
    for (const MapNode& node : nodes) byId.insert(node.id, &node);
    QList<MapNode> path{selected};
    QSet<QString> met{selected.id};
    std::optional<QString> parent = selected.parentId;
    while (parent) {
        const auto found = byId.constFind(*parent);
        if (found == byId.cend() || met.contains(*parent)) break;
        met.insert(*parent);
        path.prepend(**found);
        parent = (*found)->parentId;
    }
    return path;
}

QString buildConnectedContext(const MapNode& selected, const QList<MapNode>& nodes, const QString& heading) {
    const auto children = childrenByParent(nodes);
    const QList<MapNode> path = pathFromRoot(selected, nodes);
    QString out = heading + u'\n';
    QStringList texts;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const MapNode& node = path[i];
        texts << node.text;
        const QString label = i == path.size() - 1 ? QStringLiteral("Selected")
                              : i == 0             ? QStringLiteral("Root")
                                                   : QStringLiteral("Ancestor");
        out += QStringLiteral("- ") + label + QStringLiteral(": ") + quotedText(node.text) + u'\n';
        writeNodeDetails(out, node, QStringLiteral("  "));
        if (!node.parentId) continue;
        QStringList siblings;
        int count = 0;
        for (const MapNode* sibling : children.value(*node.parentId)) {
            if (sibling->id == node.id) continue;
            if (++count <= 10) siblings << quotedText(sibling->text);
        }
        if (count == 0) continue;
        out += QStringLiteral("  Siblings: ") + siblings.join(QStringLiteral(", ")) +
               (count > 10 ? QStringLiteral(", …") : QString()) + u'\n';
    }
    out += QStringLiteral("Path from root: ") + texts.join(QStringLiteral(" > ")) + u'\n';
    out += QStringLiteral("\nImmediate children:\n");
    const auto kids = children.value(selected.id);
    for (const MapNode* child : kids) {
        out += QStringLiteral("- ") + quotedText(child->text) + u'\n';
        writeNodeDetails(out, *child, QStringLiteral("  "));
    }
    if (kids.isEmpty()) out += QStringLiteral("- none\n");
    return trimmedEnd(std::move(out));
}

QString buildChatSystemPrompt(const ChatPromptContext& context) {
    (void)budgetProfileFor(context.settings);  // the profile does not change the text
    QString prompt;
    if (!context.selectedNode) {
        prompt = QStringLiteral("You are an expert assistant focused on the mind map ") + quotedText(context.map.title) +
                 QStringLiteral(". Your goal is to help the user understand, research, and expand the knowledge in "
                                "this mind map.");
        if (context.settings.useMapContext)
            prompt += QStringLiteral("\n\n") + buildMapOutlineContext(context.map) + u'\n';
        prompt += QStringLiteral("\n\n");
    } else {
        prompt = QStringLiteral("You are an expert assistant focused on the node ") +
                 quotedText(context.selectedNode->text) + QStringLiteral(" within the mind map ") +
                 quotedText(context.map.title) +
                 QStringLiteral(". Your goal is to help the user understand, research, and expand the knowledge "
                                "related to this specific node.");
        prompt += QStringLiteral("\n\n") + buildConnectedContext(*context.selectedNode, context.nodes) + u'\n';
        prompt += u'\n';
    }
    if (context.groundingBlock) prompt += *context.groundingBlock + QStringLiteral("\n\n");
    prompt += QStringLiteral(
        "Write every formula, equation and mathematical symbol as LaTeX: inline between $ and $, a displayed "
        "equation on its own line between $$ and $$. Never write mathematics as ASCII and never put a formula in "
        "backticks (no m_i, sqrt(x), x^2, <=).");
    return prompt;
}

QString clipPromptText(const QString& text) {
    const QString simple = text.simplified();
    return simple.size() > 220 ? simple.left(220) + QChar(0x2026) : simple;
}

namespace {

// In this order, so "&amp;lt;" ends as "<".
QString decodeEntities(QString text) {
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    text.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    text.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    return text;
}

const QRegularExpression& anyTag() {
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    return tag;
}

}  // namespace

QString htmlToPromptText(const QString& html) {
    static const QRegularExpression breaks(QStringLiteral(R"(<br\s*/?>|</p>|</div>)"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression spaces(QStringLiteral(R"(\s+)"));
    QString text = html;
    text.replace(breaks, QStringLiteral(" "));
    text.remove(anyTag());
    text = decodeEntities(std::move(text));
    text.replace(spaces, QStringLiteral(" "));
    return text.trimmed();
}

QString htmlToPlainText(const QString& html) {
    static const QRegularExpression lineBreak(QStringLiteral(R"(<br\s*/?>)"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression blockEnd(QStringLiteral(R"(</p>|</div>)"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression manyBreaks(QStringLiteral(R"(\n{3,})"));
    QString text = html;
    text.replace(lineBreak, QStringLiteral("\n"));
    text.replace(blockEnd, QStringLiteral("\n\n"));
    text.remove(anyTag());
    text = decodeEntities(std::move(text));
    text.replace(manyBreaks, QStringLiteral("\n\n"));
    return text.trimmed();
}

QList<ChatMessage> trimHistory(const QList<ChatMessage>& history, qint64 budget) {
    const auto cost = [](const ChatMessage& message) { return (qint64(message.text.size()) + 2) / 3; };
    qint64 all = 0;
    for (const ChatMessage& message : history) all += cost(message);
    if (all <= budget || history.isEmpty()) return history;
    qsizetype start = history.size() - 1;
    for (qsizetype i = history.size() - 1; i >= 0; --i)
        if (history[i].role == MessageRole::user) {
            start = i;
            break;
        }
    qint64 total = 0;
    for (qsizetype i = start; i < history.size(); ++i) total += cost(history[i]);
    while (start > 0) {
        total += cost(history[start - 1]);
        if (total > budget) break;
        --start;
    }
    while (history[start].role != MessageRole::user && start < history.size() - 1) ++start;
    return history.mid(start);
}

std::optional<qint64> chatContextWindow(const AiSettings& settings, const ContextLimitStore* limits) {
    if (isCloudProvider(settings.providerId))
        return settings.cloudPromptLimit > 0 ? std::optional(settings.cloudPromptLimit) : std::nullopt;
    if (!limits) return std::nullopt;
    const auto entry = limits->lookup(modelLimitKey(settings.providerId, settings.baseUrl, settings.model));
    if (!entry) return std::nullopt;
    std::optional<qint64> window;
    for (const auto& value : {entry->ceiling, entry->affordable})
        if (value && (!window || *value < *window)) window = *value;
    return window;
}

qint64 historyBudget(qint64 window, const AiSettings& settings, const QString& systemPrompt, const QString& question) {
    return window - estimateTokens(systemPrompt) - estimateTokens(question) -
           budgetProfileFor(settings).outputBudget(AiFeature::chat);
}

QList<GroundingQuery> pathSearchQueries(const MapNode& selected, const QList<MapNode>& nodes) {
    const QList<MapNode> path = pathFromRoot(selected, nodes);
    QList<GroundingQuery> queries;
    for (qsizetype position = 0; position < path.size(); ++position) {
        const QString text = path[path.size() - 1 - position].text.trimmed();
        if (text.isEmpty()) continue;
        queries << GroundingQuery{text, position == 0 ? 1.0 : position == 1 ? 0.5 : 0.25};
    }
    return queries;
}

QList<GroundingQuery> groundingQueriesFor(const MapDocument& map, const std::optional<MapNode>& selected,
                                          const std::optional<QList<MapNode>>& nodes) {
    if (selected) return pathSearchQueries(*selected, nodes ? *nodes : map.nodes);
    QList<GroundingQuery> queries;
    if (const QString title = map.title.trimmed(); !title.isEmpty()) queries << GroundingQuery{title, 1.0};
    for (const MapSheet& sheet : map.sheets)
        for (const MapNode& node : map.nodes)
            if (node.id == sheet.rootNodeId) {
                if (const QString text = node.text.trimmed(); !text.isEmpty()) queries << GroundingQuery{text, 1.0};
                break;
            }
    return queries;
}

QString promptTranscript(const QList<ChatMessage>& messages) {
    QStringList parts;
    for (const ChatMessage& message : messages) parts << QStringLiteral("### ") + name(message.role) + u'\n' + message.text;
    return parts.join(QStringLiteral("\n\n"));
}

ChatMessage systemPromptMessage(const QString& text) {
    ChatMessage message = ChatMessage::user(text);
    message.id = QStringLiteral("sys");
    message.role = MessageRole::system;
    return message;
}

ResearchQuestionStart startResearchQuestion(const MapNode& node, const QList<MapNode>& nodes) {
    ResearchQuestionStart start;
    start.question = QStringLiteral("Tell me about ") + quotedText(node.text);
    start.queries = pathSearchQueries(node, nodes);
    start.pair = QuestionPair{start.question, std::nullopt};
    if (node.noteHtml && !node.noteHtml->isEmpty()) {
        start.noteHtml = node.noteHtml;
        start.notePlainText = htmlToPlainText(*node.noteHtml);
    }
    return start;
}

}  // namespace tarnwell
