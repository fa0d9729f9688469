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

#include <algorithm>
#include <utility>
#include <vector>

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

// Appends to a string through its buffer, grown in large steps: the outline writes several short
// pieces for each node, and an append call for each cost more than the copying. The string holds
// what was written once the writer goes; nothing else may append to it meanwhile.
class PromptWriter {
public:
    explicit PromptWriter(QString& out) : out_(out), end_(out.size()) {}
    ~PromptWriter() { out_.truncate(end_); }
    PromptWriter(const PromptWriter&) = delete;
    PromptWriter& operator=(const PromptWriter&) = delete;

    void add(QStringView text) { std::copy(text.begin(), text.end(), room(text.size())); }
    void add(QChar c) { *room(1) = c; }
    void indent(int width) { std::fill_n(room(width), width, QChar(u' ')); }

private:
    QChar* room(qsizetype count) {
        if (end_ + count > out_.size()) out_.resize(std::max(end_ + count, out_.size() * 2 + 256));
        QChar* at = out_.data() + end_;
        end_ += count;
        return at;
    }

    QString& out_;
    qsizetype end_;
};

void writeNodeDetails(PromptWriter& out, const MapNode& node, int indent) {
    const auto line = [&](QStringView label) {
        out.indent(indent);
        out.add(label);
    };
    line(u"Node ID: [");
    out.add(QStringView(node.id).left(8));
    out.add(u"]\n");
    if (node.noteHtml && isNotBlank(*node.noteHtml)) {
        line(u"Note: ");
        out.add(clipPromptText(htmlToPromptText(*node.noteHtml)));
        out.add(u'\n');
    }
    if (node.detailHtml && isNotBlank(*node.detailHtml)) {
        line(u"Details: ");
        out.add(clipPromptText(htmlToPromptText(*node.detailHtml)));
        out.add(u'\n');
    }
    if (!node.tags.isEmpty()) {
        line(u"Tags: ");
        out.add(node.tags.join(QStringLiteral(", ")));
        out.add(u'\n');
    }
    QString pairs;
    for (const NodeAttribute& attribute : node.attributes) {
        if (isReservedAttributeKey(attribute.key)) continue;
        if (!pairs.isEmpty()) pairs += u", ";
        pairs += attribute.key + u'=' + attribute.value;
    }
    if (!pairs.isEmpty()) {
        line(u"Attributes: ");
        out.add(clipPromptText(pairs));
        out.add(u'\n');
    }
    if (node.link && isNotBlank(*node.link)) {
        line(u"Link: ");
        out.add(clipPromptText(node.link->trimmed()));
        out.add(u'\n');
    }
    if (!node.icons.isEmpty()) {
        line(u"Icons: ");
        out.add(node.icons.join(QStringLiteral(", ")));
        out.add(u'\n');
    }
}

void writeNodeDetails(QString& out, const MapNode& node, int indent) {
    PromptWriter writer(out);
    writeNodeDetails(writer, node, indent);
}

QString trimmedEnd(QString text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) --end;
    text.truncate(end);
    return text;
}

void writeSheetTree(QString& out, const MapDocument& map, const MapSheet& sheet) {
    PromptWriter writer(out);
    walkSheetTree(map, sheet, [&writer](const MapNode& node, int depth) {
        writer.indent(depth * 2);
        writer.add(depth == 0 ? u"- Root: \"" : depth == 1 ? u"- Branch: \"" : u"- \"");
        writer.add(node.text);
        writer.add(u"\"\n");
        writeNodeDetails(writer, node, depth * 2 + 2);
    });
}

}  // namespace

void walkSheetTree(const MapDocument& map, const MapSheet& sheet,
                   const std::function<void(const MapNode& node, int depth)>& visit) {
    // Nodes that share an id count as one: they share their children, and only the first reached
    // is visited. The root is the last node with the root's id.
    std::vector<const MapNode*> nodes;
    std::vector<int> idOf;
    // Id text → 1 + the id's number.
    QHash<QStringView, int> idByText;
    idByText.reserve(map.nodes.size());
    std::vector<const MapNode*> lastWithId;
    for (const MapNode& node : map.nodes) {
        if (node.sheetId != sheet.id) continue;
        int& slot = idByText[QStringView(node.id)];
        if (slot == 0) {
            lastWithId.push_back(&node);
            slot = int(lastWithId.size());
        }
        lastWithId[slot - 1] = &node;
        nodes.push_back(&node);
        idOf.push_back(slot - 1);
    }
    const int rootId = idByText.value(QStringView(sheet.rootNodeId)) - 1;
    if (rootId < 0) return;

    const int ids = int(lastWithId.size());
    std::vector<int> parentOf(nodes.size(), -1);
    std::vector<int> childStart(ids + 1, 0);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i]->parentId) continue;
        const auto parent = idByText.constFind(QStringView(*nodes[i]->parentId));
        if (parent == idByText.cend()) continue;
        parentOf[i] = *parent - 1;
        ++childStart[*parent];
    }
    for (int id = 0; id < ids; ++id) childStart[id + 1] += childStart[id];
    std::vector<int> children(childStart[ids]);
    std::vector<int> fill(childStart.begin(), childStart.end() - 1);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (parentOf[i] >= 0) children[fill[parentOf[i]]++] = int(i);

    std::vector<char> written(ids, 0);
    // Depth first without recursion: a long chain of nodes must not exhaust the stack.
    std::vector<std::pair<const MapNode*, int>> stack{{lastWithId[rootId], 0}};
    std::vector<int> idOfEntry{rootId};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        const int id = idOfEntry.back();
        stack.pop_back();
        idOfEntry.pop_back();
        if (written[id]) continue;
        written[id] = 1;
        visit(*node, depth);
        if (node->collapsed) continue;
        for (int k = childStart[id + 1] - 1; k >= childStart[id]; --k) {
            stack.emplace_back(nodes[children[k]], depth + 1);
            idOfEntry.push_back(idOf[children[k]]);
        }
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
        writeNodeDetails(out, node, 2);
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
        writeNodeDetails(out, *child, 2);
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
    if (!text.contains(u'&')) return text;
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

// The expressions refuse malformed UTF-16 whole; text with any surrogate is left to them so that
// the scans below need not tell well-formed pairs from broken ones.
bool hasSurrogate(QStringView text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSurrogate(); });
}

// The white space of \s in an expression without Unicode properties.
bool isAsciiSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// `<br\s*/?>`, `</p>` or `</div>` in any case at `at` (a '<'): the index past it, or -1.
qsizetype breakTagEnd(QStringView text, qsizetype at) {
    const qsizetype n = text.size();
    const auto letter = [&](qsizetype k, char16_t lower) { return k < n && (text[k].unicode() | 0x20) == lower; };
    const auto is = [&](qsizetype k, char16_t c) { return k < n && text[k].unicode() == c; };
    if (letter(at + 1, u'b') && letter(at + 2, u'r')) {
        qsizetype k = at + 3;
        while (k < n && isAsciiSpace(text[k].unicode())) ++k;
        if (is(k, u'/')) ++k;
        return is(k, u'>') ? k + 1 : -1;
    }
    if (!is(at + 1, u'/')) return -1;
    if (letter(at + 2, u'p') && is(at + 3, u'>')) return at + 4;
    if (letter(at + 2, u'd') && letter(at + 3, u'i') && letter(at + 4, u'v') && is(at + 5, u'>')) return at + 6;
    return -1;
}

// As replacing `<br\s*/?>|</p>|</div>` (any case) with `with`, one scan.
QString replaceBreakTags(const QString& text, QStringView with) {
    QString out;
    qsizetype kept = 0;
    for (qsizetype open = text.indexOf(u'<'); open >= 0; open = text.indexOf(u'<', open + 1)) {
        const qsizetype end = breakTagEnd(text, open);
        if (end < 0) continue;
        out += QStringView(text).sliced(kept, open - kept);
        out += with;
        kept = end;
        open = end - 1;
    }
    if (kept == 0) return text;
    out += QStringView(text).sliced(kept);
    return out;
}

// As removing every `<[^>]+>`, one scan.
QString removeTags(const QString& text) {
    QString out;
    qsizetype kept = 0;
    for (qsizetype open = text.indexOf(u'<'); open >= 0; open = text.indexOf(u'<', open + 1)) {
        if (open + 1 >= text.size() || text[open + 1] == u'>') continue;
        const qsizetype close = text.indexOf(u'>', open + 2);
        if (close < 0) break;
        out += QStringView(text).sliced(kept, open - kept);
        kept = close + 1;
        open = close;
    }
    if (kept == 0) return text;
    out += QStringView(text).sliced(kept);
    return out;
}

// As replacing `\s+` with one blank, one scan.
QString foldAsciiSpaces(const QString& text) {
    QString out(text.size(), Qt::Uninitialized);
    QChar* end = out.data();
    bool inRun = false;
    for (QChar c : text) {
        const bool space = isAsciiSpace(c.unicode());
        if (!space)
            *end++ = c;
        else if (!inRun)
            *end++ = u' ';
        inRun = space;
    }
    out.truncate(end - out.constData());
    return out;
}

}  // namespace

QString htmlToPromptText(const QString& html) {
    if (hasSurrogate(html)) {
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
    return foldAsciiSpaces(decodeEntities(removeTags(replaceBreakTags(html, u" ")))).trimmed();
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
