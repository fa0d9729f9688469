/*
 * Offers a model the tools that write to a map while one of its nodes is expanded, and checks what
 * it sends. The handlers change no node themselves: they leave children or a leaf reason, updates,
 * removals and relations in the CodebaseScanState reached through the MapToolContext.
 * map_add_nodes and map_declare_leaf end the expansion; the other three come before them, and a
 * removal blocks later updates of the same key. A call that breaks a rule changes nothing and
 * returns an error with a hint, so the model can try again. The relation budget spans the whole
 * analysis, not a single expansion.
 */
#include "app/analysis/project/map_tools.h"

#include "app/analysis/project/analysis_config.h"
#include "app/llm/agent/tool_argument_text.h"
#include "app/logging/logger.h"

#include <QRegularExpression>

#include <algorithm>

namespace tarnwell {

namespace {

// Several of these limits are also written out as digits in the tool descriptions and error
// messages below, such as "1 to 80 characters" or "at most 12". Change both together, or the model
// is told one limit and held to another.
constexpr qsizetype kMaxKeyChars = 80;
constexpr qsizetype kMaxTitleChars = 80;
constexpr qsizetype kMaxChildren = 12;
constexpr qsizetype kProblemsShown = 8;
constexpr qsizetype kPathsHinted = 30;
constexpr qsizetype kMaxTargets = 8;
constexpr int kRelationsPerExpansion = 24;

// mapTools compares three of these names with allowedTools, and the texts for the model spell them
// out, so a rename has to reach all those places.
const QString kAddNodes = QStringLiteral("map_add_nodes");
const QString kDeclareLeaf = QStringLiteral("map_declare_leaf");
const QString kUpdateNode = QStringLiteral("map_update_node");
const QString kDeleteNode = QStringLiteral("map_delete_node");
const QString kRelateNodes = QStringLiteral("map_relate_nodes");

// A JSON string comes out without its quotes, while other values come out as compact JSON: 5 gives
// "5" and [1] gives "[1]".
QString jsonText(const OrderedJson& value) { return value.is_string() ? fromUtf8(value.get<std::string>()) : fromUtf8(compactJson(value)); }
std::string utf8(const QString& text) { return toUtf8(text); }

OrderedJson stringProperty(const QString& description) {
    return {{"type", "string"}, {"description", utf8(description)}};
}
OrderedJson stringListProperty(const QString& description) {
    return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", utf8(description)}};
}
OrderedJson objectSchema(OrderedJson properties, std::initializer_list<const char*> required) {
    OrderedJson names = OrderedJson::array();
    for (const char* name : required) names.push_back(name);
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}};
}

// Any value as text; empty when absent.
QString anyText(const OrderedJson& arguments, const char* key) {
    const auto found = arguments.find(key);
    // An explicit null is taken as absent. A wrong type is not: a title sent as 7 becomes "7" and
    // goes through the ordinary checks.
    if (found == arguments.end() || found->is_null()) return {};
    return jsonText(*found).trimmed();
}
// Text only; empty for anything else.
QString textOnly(const OrderedJson& arguments, const char* key) {
    const auto found = arguments.find(key);
    return found != arguments.end() && found->is_string() ? fromUtf8(found->get<std::string>()).trimmed() : QString();
}

QStringList evidenceOf(const OrderedJson& value, bool textItemsOnly) {
    QStringList paths;
    if (!value.is_array()) return paths;
    for (const OrderedJson& item : value) {
        // map_update_node skips items that are not text. With textItemsOnly off, as for
        // map_add_nodes, an item such as 5 is kept as "5" and then has to pass the check against
        // the shown paths.
        if (item.is_null() || (textItemsOnly && !item.is_string())) continue;
        const QString path = normalizeEvidencePath(jsonText(item));
        if (!path.isEmpty()) paths << path;
    }
    return paths;
}

QString childKindOf(const LensInfo& lens, int level) {
    // With levels A, B and C, level 0 gives B and level 1 gives C. At the last level C is given
    // again so that the tool text still has a kind; validateAddNodes refuses children there.
    return level + 1 < int(lens.levels.size()) ? lens.levels[level + 1] : lens.lastLevel();
}

// The code is the part before the first colon, "badKey" in "badKey: ...". Logging only this keeps
// titles, keys and paths sent by the model out of the log.
QString problemCode(const QString& problem) { return problem.section(u':', 0, 0); }

// A QSet has no stable order, so the paths are sorted before the first 30 are taken. The same set
// thus gives the same hint again.
QString shownPathsHint(const QSet<QString>& shown) {
    QStringList paths(shown.begin(), shown.end());
    std::sort(paths.begin(), paths.end());
    return QStringLiteral(" Paths you may cite include: ") + paths.mid(0, kPathsHinted).join(QStringLiteral(", ")) +
           u'.';
}

bool citesUnknown(const QStringList& problems) {
    return std::any_of(problems.begin(), problems.end(),
                       [](const QString& problem) { return problem.startsWith(QLatin1String("unknownEvidence")); });
}

// makeTool calls this ahead of the body, so the grant is asked for before an argument is read or
// the state is touched.
void requireMapWrite(const ToolSession& session) {
    requireToolCapability(session.grants().mapWrite, QStringLiteral("mapWrite"));
}

// The problem opens with a code and a colon, which problemCode relies on; the hint tells the model
// what to do next.
struct KeyProblem {
    QString problem;
    QString hint;
};

// Decides whether an update or a removal may touch a key; an empty result means yes. The order of
// the tests picks the message: a malformed key, then an unknown one, the root, the expanded node
// itself, and last whether the node lies beneath it and who wrote it.
std::optional<KeyProblem> checkKeyInScope(const QString& key, const ExpansionScope& scope, const QString& verb,
                                          const QString& notFoundHint) {
    const QString E = scope.key;
    const QString findHint = QStringLiteral("Use the key of a node beneath ") + quotedArgument(E) +
                             QStringLiteral(", the node being expanded. ") + notFoundHint;
    const QString verbHint = verb + QStringLiteral(" only nodes beneath ") + quotedArgument(E) +
                             QStringLiteral(", the node being expanded.");
    if (!isAnalysisKey(key))
        return KeyProblem{QStringLiteral("badKey: ") + quotedArgument(key) +
                              QStringLiteral(" is not a key; keys are lower-case dotted words such as \"module.chat\"."),
                          findHint};
    const ScopedNode* node = scope.find(key);
    if (!node)
        return KeyProblem{QStringLiteral("unknownKey: no node on the map has the key ") + quotedArgument(key) + u'.', findHint};
    // The root is tested before the expanded node, so when both are the same the model hears that
    // no tool changes it. A node without a parent key counts as a root as well.
    if (key == scope.rootKey || !node->parentKey)
        return KeyProblem{QStringLiteral("outOfScope: ") + quotedArgument(key) +
                              QStringLiteral(" is the root of the map, which no tool changes."),
                          verbHint};
    if (key == E)
        return KeyProblem{QStringLiteral("outOfScope: ") + quotedArgument(key) +
                              QStringLiteral(" is the node being expanded; only the nodes beneath it may be changed."),
                          verbHint};
    if (scope.keysBeneath(E).contains(key)) {
        if (node->writtenByAnalysis) return std::nullopt;
        return KeyProblem{QStringLiteral("userNode: ") + quotedArgument(key) +
                              QStringLiteral(" was written by the user, not by the analysis."),
                          QStringLiteral("Leave it as it is.")};
    }
    return KeyProblem{QStringLiteral("outOfScope: ") + quotedArgument(key) + QStringLiteral(" is not beneath ") + quotedArgument(E) +
                          QStringLiteral(", the node being expanded."),
                      verbHint};
}

// Compares with removals noted earlier in this expansion, first for the key itself and then for a
// node above it, so a direct match gets the plainer message. A parent may still be removed after
// its child, since it is not beneath the child.
std::optional<QString> removalConflict(const QString& key, const ExpansionScope& scope,
                                       const QList<NodeRemovalNote>& removals) {
    for (const NodeRemovalNote& removal : removals)
        if (removal.key == key)
            return QStringLiteral("removed: ") + quotedArgument(key) + QStringLiteral(" is being removed in this expansion.");
    for (const NodeRemovalNote& removal : removals)
        if (scope.keysBeneath(removal.key).contains(key))
            return QStringLiteral("removed: ") + quotedArgument(key) + QStringLiteral(" is beneath ") + quotedArgument(removal.key) +
                   QStringLiteral(", which is being removed in this expansion.");
    return std::nullopt;
}

ExpansionScope scopeOf(const MapToolContext& context) {
    // Without a scope one is made that knows only the key of the expanded node, so the callers
    // need no case of their own for it.
    if (context.scope) return *context.scope;
    ExpansionScope empty;
    empty.key = context.node.key;
    return empty;
}

// Turns "uses" into "use" and "depends on" into "depend on", for a sentence with "cannot". Just
// the first word loses an "s", and just one.
QString baseVerb(const QString& verb) {
    QString first = verb.section(u' ', 0, 0);
    const QString rest = verb.section(u' ', 1);
    if (first.endsWith(u's')) first.chop(1);
    return rest.isEmpty() ? first : QString(first + u' ' + rest);
}

// Builds a map tool from its texts, its schema and an ordinary function. terminal is true for
// map_add_nodes and map_declare_leaf, which finish the expansion, and false for the rest.
AgentTool makeTool(const QString& name, const QString& description, OrderedJson schema, bool terminal,
                   std::function<ToolResult(const OrderedJson&, const ToolSession&)> body) {
    AgentTool tool;
    tool.name = name;
    tool.description = description;
    tool.inputSchema = std::move(schema);
    tool.terminal = terminal;
    // Arguments and session are taken by value, so the coroutine owns them while it runs. The body
    // is an ordinary function and cannot suspend, so the checks and the change to the state in one
    // call run without a break.
    tool.handler = [body = std::move(body)](OrderedJson arguments, ToolSession session) -> QCoro::Task<ToolResult> {
        requireMapWrite(session);
        co_return body(arguments, session);
    };
    return tool;
}

// --- map_add_nodes and map_declare_leaf ---

AgentTool addNodesTool(std::shared_ptr<const MapToolContext> context) {
    const LensInfo& lens = lensInfoOf(context->lens);
    // The kind of a child is fixed by the level of the expanded node, so the texts name it and the
    // model may leave it out; validateAddNodes fills it in.
    const QString K = childKindOf(lens, context->node.level);
    OrderedJson item = objectSchema(
        {{"key", stringProperty(QStringLiteral("Lower-case dotted words, unique on the map."))},
         {"kind", stringProperty(QStringLiteral("Always \"") + K + QStringLiteral("\" here; may be left out."))},
         {"title", stringProperty(QStringLiteral("A name in the project's own words, never a file or folder name."))},
         {"detail", stringProperty(QStringLiteral("One sentence on what it is."))},
         {"evidence",
          stringListProperty(QStringLiteral("Paths of the files that show it, as the tools returned them."))}},
        {"key", "title"});
    OrderedJson nodes = {{"type", "array"}, {"description", "The children."}, {"items", std::move(item)}};
    return makeTool(
        kAddNodes,
        QStringLiteral("Add the children of the node being expanded to the map, and finish. Call it once, with all of "
                       "them (at most 12). Every node has kind \"") + K + QStringLiteral("\"."),
        objectSchema({{"nodes", std::move(nodes)}}, {"nodes"}), true,
        [context](const OrderedJson& arguments, const ToolSession& session) -> ToolResult {
            const auto found = arguments.find("nodes");
            const AddNodesCheck check =
                validateAddNodes(found == arguments.end() ? OrderedJson() : *found, lensInfoOf(context->lens),
                                 context->node, context->existingKeys, session.resultIds());
            if (!check.problems.isEmpty()) {
                // The check takes all nodes or none. The model has to send the good ones again
                // too, which the hint says.
                QString hint = QStringLiteral("Fix these and call map_add_nodes again with all the nodes.");
                if (citesUnknown(check.problems)) hint += shownPathsHint(session.resultIds());
                return ToolError{QStringLiteral("The nodes were not accepted:\n- ") +
                                     check.problems.mid(0, kProblemsShown).join(QStringLiteral("\n- ")),
                                 hint};
            }
            context->state->setChildren(check.accepted);
            return ToolSuccess{{{"accepted", check.accepted.size()}}, {}};
        });
}

AgentTool declareLeafTool(std::shared_ptr<const MapToolContext> context) {
    return makeTool(
        kDeclareLeaf,
        QStringLiteral("Say that the node being expanded has no meaningful children, and finish. Give the reason in "
                       "one sentence."),
        objectSchema({{"reason", stringProperty(QStringLiteral("Why there is nothing beneath it."))}}, {"reason"}), true,
        [context](const OrderedJson& arguments, const ToolSession&) -> ToolResult {
            // anyText accepts a reason of any type, so only one that is missing, null or blank is
            // refused.
            const QString reason = anyText(arguments, "reason");
            if (reason.isEmpty())
                return ToolError{QStringLiteral("Give a reason."),
                                 QStringLiteral("Say in one sentence why nothing meaningful is beneath this node.")};
            context->state->setLeaf(reason);
            return ToolSuccess{{{"leaf", true}}, {}};
        });
}

// --- map_update_node ---

ToolResult refuseUpdate(const QString& problem, const QString& hint) {
    logDebug(QStringLiteral("[analysis] node update"),
             {IdLogField(QStringLiteral("outcome"), QStringLiteral("refused")),
              IdLogField(QStringLiteral("problem"), problemCode(problem))});
    return ToolError{QStringLiteral("map_update_node was not accepted: ") + problem, hint};
}

// Narrows the change step by step: the key must be in reach and not being removed, blank fields
// drop out, fields the user owns are refused, the rest is checked, and values equal to the present
// ones drop out. What is left goes into one note.
ToolResult updateNode(const MapToolContext& context, const OrderedJson& arguments, const ToolSession& session) {
    const ExpansionScope scope = scopeOf(context);
    const QString key = textOnly(arguments, "key");
    if (auto problem = checkKeyInScope(key, scope, QStringLiteral("Change"),
                                       QStringLiteral("To add a node, put it in map_add_nodes.")))
        return refuseUpdate(problem->problem, problem->hint);
    if (auto conflict = removalConflict(key, scope, context.state->nodeRemovals))
        return refuseUpdate(*conflict, QStringLiteral("A node being removed is not updated."));
    // checkKeyInScope has refused unknown keys, so find cannot return null here. The local scope
    // has to outlive this reference.
    const ScopedNode& node = *scope.find(key);

    std::optional<QString> title = textOnly(arguments, "title");
    std::optional<QString> detail = textOnly(arguments, "detail");
    const auto evidenceArgument = arguments.find("evidence");
    std::optional<QStringList> evidence =
        evidenceArgument == arguments.end() ? QStringList() : evidenceOf(*evidenceArgument, true);
    // A blank value means the field was not given, so this tool cannot clear a field. An evidence
    // argument that is no list, or has no usable item, ends up the same way.
    if (title->isEmpty()) title.reset();
    if (detail->isEmpty()) detail.reset();
    if (evidence->isEmpty()) evidence.reset();

    QStringList edited;
    // One field the user has edited refuses the whole call. The edited fields are listed together:
    // title and evidence give "title and evidence", and the hint names the same ones to leave out.
    if (title && node.userEditedFields.contains(AnalysisField::title)) edited << QStringLiteral("title");
    if (detail && node.userEditedFields.contains(AnalysisField::detail)) edited << QStringLiteral("detail");
    if (evidence && node.userEditedFields.contains(AnalysisField::evidence)) edited << QStringLiteral("evidence");
    if (!edited.isEmpty()) {
        const QString fields = edited.join(QStringLiteral(" and "));
        return refuseUpdate(QStringLiteral("userEdited: the user has changed the ") + fields + QStringLiteral(" of ") +
                                quotedArgument(key) + QStringLiteral("; it is theirs now."),
                            QStringLiteral("Call map_update_node again without ") + fields +
                                QStringLiteral(", or not at all."));
    }

    // From here problems are collected instead of returned at the first, so one answer can name a
    // bad title and each unknown path.
    QStringList problems;
    if (title && title->size() > kMaxTitleChars)
        problems << QStringLiteral("badTitle: a title has 1 to 80 characters.");
    else if (title && titleLooksLikePath(*title))
        problems << QStringLiteral("titleIsPath: ") + quotedArgument(*title) +
                        QStringLiteral(" is a file, folder or dotted name. Name the thing in the project's own words "
                                       "and put the file in \"evidence\".");
    for (const QString& path : evidence.value_or(QStringList()))
        if (!session.resultIds().contains(path))
            problems << QStringLiteral("unknownEvidence: ") + quotedArgument(path) +
                            QStringLiteral(" was not shown to you by any tool. Cite only files you listed, searched or "
                                           "read.");
    if (!problems.isEmpty()) {
        logDebug(QStringLiteral("[analysis] node update"),
                 {IdLogField(QStringLiteral("outcome"), QStringLiteral("refused")),
                  IdLogField(QStringLiteral("problem"), problemCode(problems.first()))});
        QString hint = QStringLiteral("Fix these and call map_update_node again.");
        if (citesUnknown(problems)) hint += shownPathsHint(session.resultIds());
        return ToolError{QStringLiteral("map_update_node was not accepted:\n- ") + problems.join(QStringLiteral("\n- ")),
                         hint};
    }

    // Texts are compared after collapseWhitespace, so new spacing alone is no change. Evidence is
    // compared as a list, so the same paths in another order do count as one.
    if (title && collapseWhitespace(*title) == collapseWhitespace(node.title)) title.reset();
    if (detail && collapseWhitespace(*detail) == collapseWhitespace(node.detail)) detail.reset();
    if (evidence && *evidence == node.evidence) evidence.reset();
    if (!title && !detail && !evidence)
        return refuseUpdate(QStringLiteral("emptyChange: nothing to change on ") + quotedArgument(key) +
                                QStringLiteral("; give a title, detail or evidence that differs from what it has now."),
                            QStringLiteral("A node that is still right needs no call."));

    // The note carries the detail and evidence the node has now beside the new values, and leaves
    // a field empty where nothing changes.
    const NodeUpdateNote note{key, node.mapNodeId, title, detail, evidence, node.detail, node.evidence};
    context.state->mergeUpdate(note);
    logDebug(QStringLiteral("[analysis] node update noted"),
             {BoolLogField(QStringLiteral("title"), title.has_value()),
              BoolLogField(QStringLiteral("detail"), detail.has_value()),
              IntLogField(QStringLiteral("evidence"), evidence ? evidence->size() : 0)});
    // Reports the fields that were really noted, so the model sees when one it sent was equal to
    // the old value.
    OrderedJson fields = OrderedJson::array();
    if (title) fields.push_back("title");
    if (detail) fields.push_back("detail");
    if (evidence) fields.push_back("evidence");
    return ToolSuccess{{{"updated", utf8(key)}, {"fields", std::move(fields)}}, {}};
}

AgentTool updateNodeTool(std::shared_ptr<const MapToolContext> context) {
    return makeTool(
        kUpdateNode,
        QStringLiteral("Change a node an earlier analysis wrote beneath the node being expanded, by its key. Give only "
                       "what differs from the code as it is now; a node that is still right needs no call. Does not "
                       "finish: end with map_add_nodes or map_declare_leaf."),
        objectSchema(
            {{"key", stringProperty(QStringLiteral("The key of the node, as the map has it."))},
             {"title", stringProperty(QStringLiteral("A new name in the project's own words, never a file or folder "
                                                     "name."))},
             {"detail", stringProperty(QStringLiteral("A new sentence on what it is."))},
             {"evidence", stringListProperty(QStringLiteral("The paths of the files that show it now, as the tools "
                                                            "returned them."))}},
            {"key"}),
        false, [context](const OrderedJson& arguments, const ToolSession& session) {
            return updateNode(*context, arguments, session);
        });
}

// --- map_delete_node ---

ToolResult refuseRemoval(const QString& problem, const QString& hint) {
    logDebug(QStringLiteral("[analysis] node removal refused"),
             {IdLogField(QStringLiteral("problem"), problemCode(problem))});
    return ToolError{QStringLiteral("map_delete_node was not accepted: ") + problem, hint};
}

ToolResult deleteNode(const MapToolContext& context, const OrderedJson& arguments) {
    const ExpansionScope scope = scopeOf(context);
    const QString key = textOnly(arguments, "key");
    if (auto problem = checkKeyInScope(key, scope, QStringLiteral("Remove"),
                                       QStringLiteral("A node that was never on the map needs no call.")))
        return refuseRemoval(problem->problem, problem->hint);
    if (auto conflict = removalConflict(key, scope, context.state->nodeRemovals))
        return refuseRemoval(*conflict, QStringLiteral("Nothing more to do for it."));
    if (textOnly(arguments, "reason").isEmpty())
        return ToolError{QStringLiteral("Give a reason."),
                         QStringLiteral("Say in one sentence why the code of ") + quotedArgument(key) +
                             QStringLiteral(" is gone.")};
    const ScopedNode& node = *scope.find(key);
    // One edited field is enough to count the node as the user's. The choice decides which
    // sentence of removalNote the model gets back.
    const RemovalWhy why = node.userEditedFields.isEmpty() ? RemovalWhy::notFound : RemovalWhy::userEdited;
    const RemovalMode mode = why == RemovalWhy::writtenThisRun ? RemovalMode::deleteNode : RemovalMode::markStale;
    // The keys beneath go along so that updates noted for them earlier can be dropped with those
    // for the key itself.
    context.state->recordRemoval({key, mode}, scope.keysBeneath(key));
    logDebug(QStringLiteral("[analysis] node removal noted"),
             {EnumLogField(QStringLiteral("mode"), mode), EnumLogField(QStringLiteral("why"), why)});
    return ToolSuccess{{{"removed", utf8(key)},
                        {"as", mode == RemovalMode::deleteNode ? "deleted" : "marked stale"},
                        {"note", utf8(removalNote(why))}},
                       {}};
}

AgentTool deleteNodeTool(std::shared_ptr<const MapToolContext> context) {
    return makeTool(
        kDeleteNode,
        QStringLiteral("Remove a node an earlier analysis wrote beneath the node being expanded, by its key, because "
                       "the code it describes is gone. Give the reason in one sentence. Does not finish: end with "
                       "map_add_nodes or map_declare_leaf."),
        objectSchema({{"key", stringProperty(QStringLiteral("The key of the node, as the map has it."))},
                      {"reason", stringProperty(QStringLiteral("Why it is no longer in the code."))}},
                     {"key", "reason"}),
        false, [context](const OrderedJson& arguments, const ToolSession&) { return deleteNode(*context, arguments); });
}

// --- map_relate_nodes ---

void logRelations(const QString& outcome, qsizetype problems, qsizetype noted) {
    logDebug(QStringLiteral("[analysis] relations"),
             {IdLogField(QStringLiteral("outcome"), outcome), IntLogField(QStringLiteral("problems"), problems),
              IntLogField(QStringLiteral("noted"), noted)});
}

// Checks all keys of a call, drops relations already known, then applies two caps, one per
// expansion and one per analysis. The keys need only the right shape: they are not looked up on
// the map, as a node may be added later.
ToolResult relateNodes(const MapToolContext& context, const OrderedJson& arguments) {
    const QString verb = lensInfoOf(context.lens).verb;
    const QString from = textOnly(arguments, "from_key");
    QStringList problems;
    if (!isAnalysisKey(from))
        problems << QStringLiteral("badKey: from_key ") + quotedArgument(from) +
                        QStringLiteral(" is not a key; keys are lower-case dotted words such as \"module.chat\".");
    const auto toKeys = arguments.find("to_keys");
    QStringList targets;
    if (toKeys == arguments.end() || !toKeys->is_array() || toKeys->empty()) {
        problems << QStringLiteral("\"to_keys\" must be a non-empty list of keys.");
    } else {
        if (qsizetype(toKeys->size()) > kMaxTargets)
            problems << QStringLiteral("tooMany: %1 keys; send at most 8 in one call.").arg(toKeys->size());
        for (const OrderedJson& item : *toKeys) {
            const QString target = jsonText(item).trimmed();
            if (!isAnalysisKey(target))
                problems << QStringLiteral("badKey: ") + quotedArgument(target) +
                                QStringLiteral(" in to_keys is not a key; keys are lower-case dotted words such as "
                                               "\"module.chat\".");
            else if (target == from)
                problems << QStringLiteral("selfRelation: ") + quotedArgument(target) + QStringLiteral(" cannot ") +
                                baseVerb(verb) + QStringLiteral(" itself.");
            else
                targets << target;
        }
    }
    if (!problems.isEmpty()) {
        logRelations(QStringLiteral("refused"), problems.size(), 0);
        return ToolError{QStringLiteral("The relations were not noted:\n- ") + problems.join(QStringLiteral("\n- ")),
                         QStringLiteral("Fix these and call map_relate_nodes again.")};
    }

    // Leaves out relations noted earlier and repeats within the call, so neither uses up a cap.
    QList<RelationNote> fresh;
    for (const QString& target : std::as_const(targets)) {
        const RelationNote relation{from, target, verb};
        if (!context.state->relations.contains(relation) && !fresh.contains(relation)) fresh << relation;
    }
    const auto refuseCap = [](const QString& problem, int more) -> ToolResult {
        logRelations(QStringLiteral("refused"), 1, 0);
        return ToolError{QStringLiteral("The relations were not noted: ") + problem,
                         QStringLiteral("Note at most %1 more, the ones that matter most, or finish with map_add_nodes "
                                        "or map_declare_leaf.")
                             .arg(more)};
    };
    const int held = int(context.state->relations.size());
    RelationBudget& budget = *context.relationBudget;
    // The call is refused whole rather than cut short: with 20 held and 6 new the sum of 26 is
    // over 24, and the hint allows 4 more. The choice of which to keep stays with the model.
    if (held + fresh.size() > kRelationsPerExpansion)
        return refuseCap(QStringLiteral("tooMany: one expansion notes at most 24 relations, and this one has %1.").arg(held),
                         kRelationsPerExpansion - held);
    // The budget is reached through a pointer and shrinks with each call that notes relations:
    // with a limit of 400 and 396 used, 5 new ones are refused and the hint says 4.
    if (fresh.size() > budget.limit - budget.used)
        return refuseCap(
            QStringLiteral("tooMany: one analysis notes at most 400 relations, and this one has %1.").arg(budget.used),
            budget.limit - budget.used);

    // Only what was really added is charged to the budget. fresh holds no known relation, so this
    // equals its size.
    const int noted = context.state->addRelations(fresh);
    budget.used += noted;
    logRelations(QStringLiteral("noted"), 0, noted);
    OrderedJson payload = {{"noted", noted}};
    // Counts targets that added nothing, known from before or repeated: three targets with two
    // noted give 1.
    if (targets.size() > noted) payload["already"] = targets.size() - noted;
    payload["drawn"] = false;
    payload["note"] = "Noted, not drawn: relations are drawn when the analysis ends, between the nodes on the map then.";
    return ToolSuccess{std::move(payload), {}};
}

AgentTool relateNodesTool(std::shared_ptr<const MapToolContext> context) {
    const QString verb = lensInfoOf(context->lens).verb;
    return makeTool(
        kRelateNodes,
        QStringLiteral("Note that one part of the project ") + verb +
            QStringLiteral(" others, by their keys. Relations are drawn when the analysis ends, between the nodes on "
                           "the map then, so a key that is not on the map yet is fine. Does not finish: end with "
                           "map_add_nodes or map_declare_leaf."),
        objectSchema({{"from_key", stringProperty(QStringLiteral("The key of the part that ") + verb +
                                                  QStringLiteral(" the others."))},
                      {"to_keys", stringListProperty(QStringLiteral("The keys of the parts it ") + verb +
                                                     QStringLiteral(", at most 8."))}},
                     {"from_key", "to_keys"}),
        false, [context](const OrderedJson& arguments, const ToolSession&) { return relateNodes(*context, arguments); });
}

}  // namespace

QString name(RemovalMode mode) {
    return mode == RemovalMode::deleteNode ? QStringLiteral("delete") : QStringLiteral("markStale");
}

QString name(RemovalWhy why) {
    switch (why) {
    case RemovalWhy::writtenThisRun: return QStringLiteral("writtenThisRun");
    case RemovalWhy::notFound: return QStringLiteral("notFound");
    case RemovalWhy::userEdited: return QStringLiteral("userEdited");
    case RemovalWhy::userDescendants: return QStringLiteral("userDescendants");
    }
    return {};
}

QString removalNote(RemovalWhy why) {
    switch (why) {
    case RemovalWhy::writtenThisRun: return QStringLiteral("It was written by this analysis, so it is taken out.");
    case RemovalWhy::notFound:
        return QStringLiteral("It stays on the map, marked as no longer found; the user decides whether to delete it.");
    case RemovalWhy::userEdited:
        return QStringLiteral("The user has edited it, so it is marked as no longer found instead of deleted.");
    case RemovalWhy::userDescendants:
        return QStringLiteral("The user wrote nodes beneath it, so it is marked as no longer found instead of deleted.");
    }
    return {};
}

// Children and a leaf reason exclude each other. setChildren and setLeaf each clear the other's
// value, so the later call wins.
void CodebaseScanState::setChildren(const QList<NodeProposal>& proposals) {
    children = proposals;
    leafReason.reset();
}

void CodebaseScanState::setLeaf(const QString& reason) {
    leafReason = reason;
    children.clear();
}

// Keeps one note per key. A second update of the node overwrites just the fields it gives: a title
// first and a detail later end up in one note with both. Apart from mapNodeId the rest stays as
// the first note had it.
void CodebaseScanState::mergeUpdate(const NodeUpdateNote& note) {
    for (NodeUpdateNote& earlier : nodeUpdates) {
        if (earlier.key != note.key) continue;
        earlier.mapNodeId = note.mapNodeId;
        if (note.title) earlier.title = note.title;
        if (note.detail) earlier.detail = note.detail;
        if (note.evidence) earlier.evidence = note.evidence;
        return;
    }
    nodeUpdates << note;
}

// Updates for the removed node and the nodes beneath it are dropped, and removalConflict refuses
// later ones, so through the tools no key is both updated and removed.
void CodebaseScanState::recordRemoval(const NodeRemovalNote& note, const QStringList& keysBeneath) {
    nodeUpdates.removeIf([&](const NodeUpdateNote& update) {
        return update.key == note.key || keysBeneath.contains(update.key);
    });
    // A deletion takes over the removals noted beneath it; with markStale they stay as notes of
    // their own, beside the new one.
    if (note.mode == RemovalMode::deleteNode)
        nodeRemovals.removeIf([&](const NodeRemovalNote& removal) { return keysBeneath.contains(removal.key); });
    nodeRemovals << note;
}

// Tests against the growing list, so a relation that occurs twice in added is stored and counted
// once. relateNodes relies on the count for the budget.
int CodebaseScanState::addRelations(const QList<RelationNote>& added) {
    int count = 0;
    for (const RelationNote& relation : added) {
        if (relations.contains(relation)) continue;
        relations << relation;
        ++count;
    }
    return count;
}

bool isAnalysisKey(const QString& key) {
    // Segments after the first may start with a digit: "layer.2d" is a key, while "2d.layer",
    // "Layer", "layer." and an empty text are not.
    static const QRegularExpression shape(QStringLiteral("^[a-z][a-z0-9_]*(\\.[a-z0-9_]+)*$"));
    return key.size() <= kMaxKeyChars && shape.match(key).hasMatch();
}

bool titleLooksLikePath(const QString& title) {
    // A dot between two characters marks a file or dotted name, unless digits stand on both sides:
    // "main.cpp" and "Node.js" match, "Release 2.0" does not, and a full stop before a blank does
    // not either.
    static const QRegularExpression dotted(QStringLiteral("[^\\s\\d.]\\.[^\\s.]|\\d\\.[^\\s\\d.]"));
    const QString trimmed = title.trimmed();
    if (dotted.match(trimmed).hasMatch()) return true;
    // A slash counts only in a title without blanks: "src/app" looks like a path, "Input/output
    // layer" does not.
    return !trimmed.contains(u' ') && (trimmed.contains(u'/') || trimmed.contains(u'\\'));
}

QString normalizeEvidencePath(const QString& path) {
    static const QRegularExpression lineReference(QStringLiteral(":\\d+(-\\d+)?$"));
    // ".\src\main.cpp:12-40" becomes "src/main.cpp". The backslashes have to be replaced before
    // the start is tested, or ".\" would not be found as "./". A leading ".." is left alone.
    QString normalized = path.trimmed();
    normalized.replace(u'\\', u'/');
    normalized.remove(lineReference);
    while (normalized.startsWith(QLatin1String("./"))) normalized.remove(0, 2);
    while (normalized.endsWith(u'/')) normalized.chop(1);
    return normalized;
}

// Collects the problems of all nodes so the model can correct them in one go, and fills accepted
// only when there are none. The two early returns are for input that has no nodes to look at and
// for a level that can have no children.
AddNodesCheck validateAddNodes(const OrderedJson& nodes, const LensInfo& lens, const NodeSpec& node,
                               const QSet<QString>& existingKeys, const QSet<QString>& shownPaths) {
    AddNodesCheck check;
    if (!nodes.is_array() || nodes.empty()) {
        check.problems << QStringLiteral("\"nodes\" must be a non-empty list of nodes.");
        return check;
    }
    const int lastLevel = int(lens.levels.size()) - 1;
    // With three levels the last one is 2, so a node of level 2 stops here. This also keeps the
    // index node.level + 1 below within the list.
    if (node.level >= lastLevel) {
        check.problems << QStringLiteral("invalidKind: a ") + node.kind +
                              QStringLiteral(" has no children; call map_declare_leaf.");
        return check;
    }
    if (qsizetype(nodes.size()) > kMaxChildren)
        check.problems << QStringLiteral("tooMany: %1 nodes; send at most 12.").arg(nodes.size());
    const QString C = lens.levels[node.level + 1];
    QSet<QString> usedKeys;
    QList<NodeProposal> proposals;
    int i = 0;
    for (const OrderedJson& item : nodes) {
        // The numbers in the messages count from 1 and include items that are skipped, so they
        // match the position in the list that was sent.
        const QString n = QString::number(++i);
        if (!item.is_object()) {
            check.problems << QStringLiteral("node ") + n + QStringLiteral(": not an object.");
            continue;
        }
        NodeProposal proposal{anyText(item, "key"), anyText(item, "kind"), anyText(item, "title"),
                              anyText(item, "detail"), {}};
        if (proposal.kind.isEmpty()) proposal.kind = C;
        const auto evidence = item.find("evidence");
        if (evidence != item.end()) proposal.evidence = evidenceOf(*evidence, false);
        if (!isAnalysisKey(proposal.key))
            check.problems << QStringLiteral("badKey: node ") + n + QStringLiteral(" has key ") + quotedArgument(proposal.key) +
                                  QStringLiteral("; use lower-case dotted words such as \"layer.storage.sessions\".");
        else if (existingKeys.contains(proposal.key) || usedKeys.contains(proposal.key))
            check.problems << QStringLiteral("duplicateKey: node ") + n + QStringLiteral(" reuses the key ") +
                                  quotedArgument(proposal.key) + QStringLiteral("; every key must be new.");
        // Recorded after the test, or each key would be found as its own duplicate.
        usedKeys.insert(proposal.key);
        if (proposal.kind != C)
            check.problems << QStringLiteral("invalidKind: node ") + n + QStringLiteral(" has kind ") +
                                  quotedArgument(proposal.kind) + QStringLiteral("; children of a ") + node.kind +
                                  QStringLiteral(" are ") + quotedArgument(C) + u'.';
        if (proposal.title.isEmpty() || proposal.title.size() > kMaxTitleChars)
            check.problems << QStringLiteral("badTitle: node ") + n +
                                  QStringLiteral(" needs a title of 1 to 80 characters.");
        else if (titleLooksLikePath(proposal.title))
            check.problems << QStringLiteral("titleIsPath: node ") + n + QStringLiteral(" is titled ") +
                                  quotedArgument(proposal.title) +
                                  QStringLiteral(", a file, folder or dotted name. Name the thing in the project's own "
                                                 "words and put the file in \"evidence\".");
        // Only nodes of the last level must cite a file; above it evidence is optional, but a path
        // that is given is still checked.
        if (proposal.kind == lens.lastLevel() && proposal.evidence.isEmpty())
            check.problems << QStringLiteral("noEvidence: node ") + n + QStringLiteral(" is a ") + lens.lastLevel() +
                                  QStringLiteral(" and must cite at least one file in \"evidence\".");
        for (const QString& path : std::as_const(proposal.evidence))
            if (!shownPaths.contains(path))
                check.problems << QStringLiteral("unknownEvidence: node ") + n + QStringLiteral(" cites ") +
                                      quotedArgument(path) +
                                      QStringLiteral(", which no tool has shown you. Cite only files you listed, "
                                                     "searched or read.");
        proposals << proposal;
    }
    if (check.problems.isEmpty()) check.accepted = proposals;
    return check;
}

QList<AgentTool> mapTools(std::shared_ptr<const MapToolContext> context) {
    // The two tools that finish are always offered, as an expansion ends through one of them. The
    // others need their name in allowedTools.
    QList<AgentTool> tools{addNodesTool(context), declareLeafTool(context)};
    if (context->allowedTools.contains(kUpdateNode)) tools << updateNodeTool(context);
    if (context->allowedTools.contains(kDeleteNode)) tools << deleteNodeTool(context);
    if (context->allowedTools.contains(kRelateNodes)) tools << relateNodesTool(context);
    return tools;
}

}  // namespace tarnwell
