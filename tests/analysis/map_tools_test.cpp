/*
 * Checks the tools with which a model proposes, changes, removes and relates nodes of a project
 * map, along with the text rules those tools share for titles, keys and evidence paths. The pure
 * validators are called directly with tables of input. The tools go through a small fixture, which
 * builds them from one shared context, runs a handler to its end and hands back either the success
 * payload or the refusal. Accepted calls leave notes in the scan state that the context points to,
 * so tests compare both the answer and that state. Exact messages and hints are asserted, so
 * rewording one in the tools means changing it here as well.
 */
#include "app/analysis/project/map_tools.h"

#include "app/analysis/project/analysis_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Builds the raw JSON a caller would send, not a parsed proposal. "kind" is absent unless given,
// which lets tests tell a defaulted kind from a stated one, while "evidence" is present even when
// empty.
OrderedJson node(const char* key, const char* title, OrderedJson evidence = OrderedJson::array(),
                 std::optional<const char*> kind = std::nullopt) {
    OrderedJson item = {{"key", key}, {"title", title}, {"evidence", std::move(evidence)}};
    if (kind) item["kind"] = *kind;
    return item;
}

// The expansion target most tests use. It is a layer at level 1, so under the architecture lens
// its children must be of kind "module". Its key matches the scope's key in storageScope().
NodeSpec layerSpec() {
    return {"layer.storage", "layer", 1, "Storage", {{"root", "system", "shop — Architecture"}}, {}, {}};
}

// Derives each field from the key, so expected texts can be worked out by hand: "unit.lru" gets
// the id "id-unit.lru", the title "Title of unit lru" and the evidence "lib/unit.lru.dart".
ScopedNode scoped(const char* key, std::optional<QString> parent, bool written = true, QSet<AnalysisField> edited = {}) {
    ScopedNode n;
    n.key = key;
    n.parentKey = parent;
    n.mapNodeId = QStringLiteral("id-") + key;
    // Dots become spaces because a dotted word would make the title look like a path, and sending
    // the same title back would then risk a title problem instead of an empty change.
    n.title = QStringLiteral("Title of ") + QString::fromLatin1(key).replace(u'.', u' ');
    // The double space is deliberate: the update tests send the text with one space and expect it
    // to count as unchanged, and expect the old value to be kept with both.
    n.detail = QStringLiteral("Detail  of %1").arg(key);
    n.evidence = {QStringLiteral("lib/") + key + QStringLiteral(".dart")};
    n.writtenByAnalysis = written;
    n.userEditedFields = edited;
    return n;
}

// root > layer.storage > {module.cache > unit.lru, module.files (user edited), module.mine (user's)},
// root > layer.ui.
ExpansionScope storageScope() {
    ExpansionScope scope;
    // The node being expanded. It and the root are in the list too, so a call that names either is
    // refused as out of scope and not as an unknown key.
    scope.key = QStringLiteral("layer.storage");
    scope.nodes = {scoped("root", std::nullopt),
                   scoped("layer.storage", QStringLiteral("root")),
                   scoped("module.cache", QStringLiteral("layer.storage")),
                   scoped("unit.lru", QStringLiteral("module.cache")),
                   scoped("module.files", QStringLiteral("layer.storage"), true, {AnalysisField::detail}),
                   scoped("module.mine", QStringLiteral("layer.storage"), false),
                   scoped("layer.ui", QStringLiteral("root"))};
    return scope;
}

// Fixture holding one expansion. Context and state are shared pointers, so what a handler records
// is visible through state() afterwards. The session carries the grants and the paths shown so
// far, which tests add with addResultIds() before citing them.
struct Tools {
    std::shared_ptr<MapToolContext> context = std::make_shared<MapToolContext>();
    ToolSession session;

    // Defaults to the two tools that finish an expansion; tests of the other tools must name them,
    // or call() finds no such tool. The scope is the storage tree whichever node is passed.
    explicit Tools(QStringList allowed = {"map_add_nodes", "map_declare_leaf"}, NodeSpec node = layerSpec()) {
        context->allowedTools = std::move(allowed);
        context->relationBudget = std::make_shared<RelationBudget>();
        context->node = std::move(node);
        context->state = std::make_shared<CodebaseScanState>();
        context->scope = storageScope();
        ToolPermissions grants;
        // Without this grant a handler throws ToolCapabilityRefused instead of returning a result,
        // as OfferedByTheConfigurationsList's neighbour on the missing grant shows.
        grants.mapWrite = true;
        session = ToolSession::forCall(ToolSession(), grants, std::nullopt, QStringLiteral("codebase"));
    }
    CodebaseScanState& state() { return *context->state; }
    QStringList names() const {
        QStringList names;
        for (const AgentTool& tool : mapTools(context)) names << tool.name;
        return names;
    }
    // Rebuilds the tool list from the context on every call, so a test may alter the scope, lens
    // or budget between calls and the next call works from the new values. The list lives until
    // runTask() returns, which keeps the handler alive while its task runs.
    ToolResult call(const QString& name, const OrderedJson& arguments) {
        for (const AgentTool& tool : mapTools(context))
            if (tool.name == name) return runTask(tool.handler(arguments, session));
        // A non-fatal failure with a default result, because the fatal assertions of GoogleTest
        // need a function that returns void. The test goes on and may report follow-up mismatches.
        ADD_FAILURE() << "no tool " << name.toStdString();
        return ToolError{};
    }
    // For calls that must be refused. An accepted call fails the test and prints the payload's
    // text, and the caller gets an empty error.
    ToolError error(const QString& name, const OrderedJson& arguments) {
        const ToolResult result = call(name, arguments);
        if (const auto* error = std::get_if<ToolError>(&result)) return *error;
        ADD_FAILURE() << "accepted: " << toolResultText(result).toStdString();
        return {};
    }
    // The counterpart of error() for calls that must succeed; a refusal fails the test with the
    // refusal's text.
    OrderedJson payload(const QString& name, const OrderedJson& arguments) {
        const ToolResult result = call(name, arguments);
        if (const auto* success = std::get_if<ToolSuccess>(&result)) return success->payload;
        ADD_FAILURE() << "refused: " << toolResultText(result).toStdString();
        return {};
    }
};

TEST(MapToolText, TitlesThatLookLikePaths) {
    // A slash or backslash inside a word counts, and so does a dot with a letter after it, even in
    // "Release 3.x". Blanks around the title do not hide the name.
    for (const char* title : {"main.ts", "lib/app", "Release 3.x", "src\\core", " config.yaml ", "a.b"})
        EXPECT_TRUE(titleLooksLikePath(title)) << title;
    // The near misses: digits after the dot read as a version number, a slash with blanks on both
    // sides as punctuation, and a closing dot as the end of a sentence.
    for (const char* title : {"Version 2.5", "Storage layer", "Files and / folders", "Ends with a dot.", "1.2.3"})
        EXPECT_FALSE(titleLooksLikePath(title)) << title;
}

// Evidence is matched against shown paths as text, so different spellings of one file must become
// equal. " lib\y.ts:7 " loses its blanks, gets a forward slash and drops the line number, leaving
// "lib/y.ts". In "docs/a:b.md" the colon is not followed by a line number or range, so it stays.
// Input with no path in it, such as "./", gives an empty string.
TEST(MapToolText, EvidencePathsAreNormalised) {
    const std::pair<const char*, const char*> cases[] = {
        {"./lib/x.ts:12-30", "lib/x.ts"}, {" lib\\y.ts:7 ", "lib/y.ts"}, {"././src/", "src"},
        {"docs/a:b.md", "docs/a:b.md"},   {"./", ""},                    {"   ", ""},
    };
    for (const auto& [given, normalised] : cases) EXPECT_EQ(normalizeEvidencePath(given), normalised) << given;
}

TEST(MapToolText, AnalysisKeys) {
    // The first segment must start with a letter, so "1layer" fails, but a later one may start
    // with a digit, as in "x.9". Empty segments, capitals, hyphens and blanks are refused.
    for (const char* key : {"layer", "layer.storage.sessions", "a_1.b2", "x.9"}) EXPECT_TRUE(isAnalysisKey(key)) << key;
    for (const char* key : {"", "Layer", "1layer", "layer..x", "layer.", ".layer", "layer-x", "layer x"})
        EXPECT_FALSE(isAnalysisKey(key)) << key;
    // The length limit from both sides: 80 characters pass, 81 do not.
    EXPECT_TRUE(isAnalysisKey(QString(80, u'a')));
    EXPECT_FALSE(isAnalysisKey(QString(81, u'a')));
}

// Pins two promises of validateAddNodes(): problems come in the order of the nodes, and one
// problem is enough for nothing to be accepted.
TEST(ValidateAddNodes, ProblemsInOrderAndAllOrNone) {
    const LensInfo& lens = lensInfoOf(AnalysisLens::architecture);
    // Stands for the paths that tools have shown in the session; evidence outside this set is
    // refused.
    const QSet<QString> shown{"lib/cache.dart", "lib/files.dart"};
    // Keys already taken before the call. They clash just as a key used twice within the call
    // does.
    const QSet<QString> existing{"module.taken"};
    OrderedJson thirteen = OrderedJson::array();
    for (int i = 0; i < 13; ++i) thirteen.push_back(node(("module.m" + std::to_string(i)).c_str(), "Part"));
    OrderedJson twelve = thirteen;
    // Dropping the last of thirteen gives exactly the permitted maximum, so the two lists test the
    // limit from both sides.
    twelve.erase(twelve.end() - 1);
    struct Case {
        const char* name;
        OrderedJson nodes;
        NodeSpec target;
        QStringList problems;
    };
    // One level below the layer, so its children are of kind "unit", which unlike modules must
    // cite evidence.
    const NodeSpec module{"module.cache", "module", 2, "Cache", {}, {}, {}};
    // The deepest level of this lens. Its case sends thirteen nodes yet expects only the
    // invalidKind problem, which shows that the level is judged before the count.
    const NodeSpec unit{"unit.lru", "unit", 3, "LRU", {}, {}, {}};
    // In the "items" case the numbers in the messages are positions counted from 1, and the entry
    // 7 that is no object still takes number 2. Node 6 yields two problems: "unit" is the wrong
    // kind under a layer, and the stated kind also brings the demand for evidence. Node 9 cites
    // two paths, but "./lib/cache.dart:3" normalises to a shown path, so only the other is
    // reported.
    const Case cases[] = {
        {"not a list", OrderedJson("x"), layerSpec(), {"\"nodes\" must be a non-empty list of nodes."}},
        {"empty", OrderedJson::array(), layerSpec(), {"\"nodes\" must be a non-empty list of nodes."}},
        {"thirteen", thirteen, layerSpec(), {"tooMany: 13 nodes; send at most 12."}},
        {"twelve", twelve, layerSpec(), {}},
        {"last level", thirteen, unit, {"invalidKind: a unit has no children; call map_declare_leaf."}},
        {"items",
         OrderedJson::array({node("module.a", "Cache"), 7, node("Bad Key", "Files"), node("module.a", "Again"),
                             node("module.taken", "Taken"), node("module.k", "Kinds", OrderedJson::array(), "unit"),
                             node("module.t", "cache.dart"), node("module.e", ""),
                             node("module.u", "Unknown", OrderedJson::array({"./lib/cache.dart:3", "lib/nope.dart"}))}),
         layerSpec(),
         {"node 2: not an object.",
          "badKey: node 3 has key \"Bad Key\"; use lower-case dotted words such as \"layer.storage.sessions\".",
          "duplicateKey: node 4 reuses the key \"module.a\"; every key must be new.",
          "duplicateKey: node 5 reuses the key \"module.taken\"; every key must be new.",
          "invalidKind: node 6 has kind \"unit\"; children of a layer are \"module\".",
          "noEvidence: node 6 is a unit and must cite at least one file in \"evidence\".",
          "titleIsPath: node 7 is titled \"cache.dart\", a file, folder or dotted name. Name the thing in the project's "
          "own words and put the file in \"evidence\".",
          "badTitle: node 8 needs a title of 1 to 80 characters.",
          "unknownEvidence: node 9 cites \"lib/nope.dart\", which no tool has shown you. Cite only files you listed, "
          "searched or read."}},
        {"units need evidence", OrderedJson::array({node("unit.a", "Cache", OrderedJson::array({"lib/cache.dart"})),
                                                    node("unit.b", "Files")}),
         module, {"noEvidence: node 2 is a unit and must cite at least one file in \"evidence\"."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AddNodesCheck check = validateAddNodes(c.nodes, lens, c.target, existing, shown);
        EXPECT_EQ(check.problems, c.problems);
        // With no problems every node sent must come back as a proposal; with any problem the list
        // must be empty, including the nodes that were right by themselves.
        if (c.problems.isEmpty())
            EXPECT_EQ(check.accepted.size(), qsizetype(c.nodes.size()));
        else
            EXPECT_TRUE(check.accepted.isEmpty());
    }
}

// Follows raw input into proposals. The title " Cache " is trimmed, the missing kind becomes
// "module", the null and the empty evidence entries are dropped, and the detail 42 becomes the
// text "42". The second node cites nothing and still passes, since modules need no evidence.
TEST(ValidateAddNodes, BuildsProposalsWithDefaultsAndNormalisedEvidence) {
    const OrderedJson nodes = OrderedJson::array(
        {node("module.cache", " Cache ", OrderedJson::array({"./lib/cache.dart:12-30", nullptr, ""})),
         {{"key", "module.files"}, {"title", "Files"}, {"detail", 42}, {"kind", "module"}}});
    const AddNodesCheck check = validateAddNodes(nodes, lensInfoOf(AnalysisLens::architecture), layerSpec(), {},
                                                 {"lib/cache.dart"});
    ASSERT_TRUE(check.problems.isEmpty()) << check.problems.join('\n').toStdString();
    EXPECT_EQ(check.accepted,
              (QList<NodeProposal>{{"module.cache", "module", "Cache", "", {"lib/cache.dart"}},
                                   {"module.files", "module", "Files", "42", {}}}));
}

// Both the message and the hint are cut to a readable length, and the cuts must not depend on the
// order in a hash set.
TEST(MapAddNodes, RefusalListsEightProblemsAndTheSortedShownPaths) {
    Tools t;
    QSet<QString> shown;
    // The numbers are padded to two digits so that sorting as text equals sorting by number.
    // Without that, "f10" would come before "f2" and the expected thirty would be different ones.
    for (int i = 40; i >= 1; --i) shown.insert(QStringLiteral("lib/f%1.dart").arg(i, 2, 10, QLatin1Char('0')));
    t.session.addResultIds(shown);
    OrderedJson nodes = OrderedJson::array();
    // Ten nodes with one unknown path each make ten problems. The heading plus the first eight
    // gives the nine lines expected below.
    for (int i = 0; i < 10; ++i)
        nodes.push_back(node(("module.m" + std::to_string(i)).c_str(), "Part", OrderedJson::array({"x.dart"})));
    const ToolError error = t.error("map_add_nodes", {{"nodes", nodes}});
    const QStringList lines = error.message.split('\n');
    ASSERT_EQ(lines.size(), 9);
    EXPECT_EQ(lines[0], QStringLiteral("The nodes were not accepted:"));
    EXPECT_EQ(lines[8], QStringLiteral("- unknownEvidence: node 8 cites \"x.dart\", which no tool has shown you. Cite "
                                       "only files you listed, searched or read."));
    QStringList first30;
    for (int i = 1; i <= 30; ++i) first30 << QStringLiteral("lib/f%1.dart").arg(i, 2, 10, QLatin1Char('0'));
    EXPECT_EQ(error.hint, QStringLiteral("Fix these and call map_add_nodes again with all the nodes. Paths you may "
                                         "cite include: ") + first30.join(", ") + u'.');
    EXPECT_TRUE(t.state().children.isEmpty());

    // The session still holds forty shown paths, yet the hint offers none, because a bad key is
    // not mended by citing another file.
    const ToolError plain = t.error("map_add_nodes", {{"nodes", OrderedJson::array({node("Bad", "Part")})}});
    EXPECT_EQ(plain.hint, QStringLiteral("Fix these and call map_add_nodes again with all the nodes."));
}

// Children and a leaf reason exclude each other, and the latest accepted call wins. The test goes
// through both directions on one state, so the order of its steps matters.
TEST(MapAddNodes, AcceptedChildrenReplaceALeafAndLeafReplacesChildren) {
    Tools t;
    t.session.addResultIds({"lib/cache.dart"});
    // Puts a leaf in place first, so that the check for no reason after map_add_nodes proves it
    // was cleared and not merely never set.
    t.state().setLeaf("earlier");
    const OrderedJson payload =
        t.payload("map_add_nodes", {{"nodes", OrderedJson::array({node("module.cache", "Cache",
                                                                       OrderedJson::array({"lib/cache.dart"}))})}});
    EXPECT_EQ(payload, (OrderedJson{{"accepted", 1}}));
    EXPECT_EQ(t.state().children.size(), 1);
    EXPECT_EQ(t.state().leafReason, std::nullopt);

    // A reason of blanks counts as none. The accepted reason that follows is stored trimmed.
    const ToolError blank = t.error("map_declare_leaf", {{"reason", "   "}});
    EXPECT_EQ(blank.message, QStringLiteral("Give a reason."));
    EXPECT_EQ(blank.hint, QStringLiteral("Say in one sentence why nothing meaningful is beneath this node."));
    EXPECT_EQ(t.payload("map_declare_leaf", {{"reason", " Only glue. "}}), (OrderedJson{{"leaf", true}}));
    EXPECT_EQ(t.state().leafReason, QStringLiteral("Only glue."));
    EXPECT_TRUE(t.state().children.isEmpty());
}

TEST(MapTools, OfferedByTheConfigurationsListWithTheirSchemas) {
    EXPECT_EQ(Tools().names(), (QStringList{"map_add_nodes", "map_declare_leaf"}));
    // The names are given in a scrambled order on purpose: the configuration decides which tools
    // are offered, while their sequence is fixed by mapTools(). The indexes used below rely on
    // that sequence.
    Tools all({"map_relate_nodes", "map_update_node", "map_add_nodes", "map_declare_leaf", "map_delete_node"});
    EXPECT_EQ(all.names(), (QStringList{"map_add_nodes", "map_declare_leaf", "map_update_node", "map_delete_node",
                                        "map_relate_nodes"}));
    const QList<AgentTool> tools = mapTools(all.context);
    // The first two tools end the expansion once accepted. Updating, at index 2, does not, so a
    // model can make several changes before it finishes.
    EXPECT_TRUE(tools[0].terminal);
    EXPECT_TRUE(tools[1].terminal);
    EXPECT_FALSE(tools[2].terminal);
    EXPECT_EQ(tools[0].description, QStringLiteral("Add the children of the node being expanded to the map, and "
                                                   "finish. Call it once, with all of them (at most 12). Every node "
                                                   "has kind \"module\"."));
    EXPECT_EQ(tools[0].inputSchema["properties"]["nodes"]["items"]["properties"]["kind"]["description"],
              "Always \"module\" here; may be left out.");
    EXPECT_EQ(tools[0].inputSchema["properties"]["nodes"]["items"]["required"], OrderedJson::array({"key", "title"}));
    EXPECT_EQ(tools[4].description,
              QStringLiteral("Note that one part of the project depends on others, by their keys. Relations are drawn "
                             "when the analysis ends, between the nodes on the map then, so a key that is not on the "
                             "map yet is fine. Does not finish: end with map_add_nodes or map_declare_leaf."));
    EXPECT_EQ(tools[4].inputSchema["properties"]["to_keys"]["description"],
              "The keys of the parts it depends on, at most 8.");
    EXPECT_EQ(tools[4].inputSchema["required"], OrderedJson::array({"from_key", "to_keys"}));

    // The kind named in the description follows from the target's level: modules beneath a layer,
    // units beneath a module.
    Tools unitChildren({"map_add_nodes"}, {"module.cache", "module", 2, "Cache", {}, {}, {}});
    EXPECT_TRUE(mapTools(unitChildren.context)[0].description.endsWith(QStringLiteral("Every node has kind \"unit\".")));
}

TEST(MapTools, RefusedWithoutTheMapWriteGrant) {
    Tools t;
    // A default session has no grants. The refusal is an exception and not a ToolError, and it
    // comes before the reason is recorded, so the state stays untouched.
    t.session = ToolSession();
    const AgentTool tool = mapTools(t.context)[1];
    EXPECT_THROW(runTask(tool.handler({{"reason", "x"}}, t.session)), ToolCapabilityRefused);
    EXPECT_EQ(t.state().leafReason, std::nullopt);
}

// Each case breaks one rule and expects the matching message and hint. Problems with the key, the
// scope, the ownership or an empty change stop the call with a single sentence; problems with
// field values are gathered and listed, in list form even when there is only one.
TEST(MapUpdateNode, KeyScopeAndFieldProblems) {
    const QString find = QStringLiteral("Use the key of a node beneath \"layer.storage\", the node being expanded. To "
                                        "add a node, put it in map_add_nodes.");
    const QString change = QStringLiteral("Change only nodes beneath \"layer.storage\", the node being expanded.");
    struct Case {
        OrderedJson arguments;
        QString message;
        std::optional<QString> hint;
    };
    const QString refused = QStringLiteral("map_update_node was not accepted: ");
    // A key of 5 is reported as "" because a value that is not a string reads as no key. The edit
    // of "module.files" is refused whole, although only its detail belongs to the user and the
    // title could have changed. The two emptyChange cases differ from the stored values only in
    // blanks or a "./" prefix. In the evidence list with a 3 in it, that entry is skipped without
    // a problem of its own.
    const Case cases[] = {
        {{{"key", "Module"}, {"title", "X"}},
         refused + "badKey: \"Module\" is not a key; keys are lower-case dotted words such as \"module.chat\".", find},
        {{{"key", 5}, {"title", "X"}},
         refused + "badKey: \"\" is not a key; keys are lower-case dotted words such as \"module.chat\".", find},
        {{{"key", "module.gone"}, {"title", "X"}}, refused + "unknownKey: no node on the map has the key \"module.gone\".",
         find},
        {{{"key", "root"}, {"title", "X"}},
         refused + "outOfScope: \"root\" is the root of the map, which no tool changes.", change},
        {{{"key", "layer.storage"}, {"title", "X"}},
         refused + "outOfScope: \"layer.storage\" is the node being expanded; only the nodes beneath it may be changed.",
         change},
        {{{"key", "layer.ui"}, {"title", "X"}},
         refused + "outOfScope: \"layer.ui\" is not beneath \"layer.storage\", the node being expanded.", change},
        {{{"key", "module.mine"}, {"title", "X"}},
         refused + "userNode: \"module.mine\" was written by the user, not by the analysis.",
         QStringLiteral("Leave it as it is.")},
        {{{"key", "module.files"}, {"title", "Files"}, {"detail", "New."}},
         refused + "userEdited: the user has changed the detail of \"module.files\"; it is theirs now.",
         QStringLiteral("Call map_update_node again without detail, or not at all.")},
        {{{"key", "unit.lru"}, {"title", "  Title   of unit lru "}},
         refused + "emptyChange: nothing to change on \"unit.lru\"; give a title, detail or evidence that differs from "
                   "what it has now.",
         QStringLiteral("A node that is still right needs no call.")},
        {{{"key", "unit.lru"}, {"detail", "Detail of unit.lru"}, {"evidence", OrderedJson::array({"./lib/unit.lru.dart"})}},
         refused + "emptyChange: nothing to change on \"unit.lru\"; give a title, detail or evidence that differs from "
                   "what it has now.",
         QStringLiteral("A node that is still right needs no call.")},
        {{{"key", "unit.lru"}, {"title", "lru.dart"}, {"evidence", OrderedJson::array({"lib/a.dart", 3, "lib/b.dart"})}},
         "map_update_node was not accepted:\n- titleIsPath: \"lru.dart\" is a file, folder or dotted name. Name the "
         "thing in the project's own words and put the file in \"evidence\".\n- unknownEvidence: \"lib/b.dart\" was "
         "not shown to you by any tool. Cite only files you listed, searched or read.",
         QStringLiteral("Fix these and call map_update_node again. Paths you may cite include: lib/a.dart, "
                        "lib/unit.lru.dart.")},
        {{{"key", "unit.lru"}, {"title", QString(81, u'x').toStdString()}},
         "map_update_node was not accepted:\n- badTitle: a title has 1 to 80 characters.",
         QStringLiteral("Fix these and call map_update_node again.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(compactJson(c.arguments));
        // A fresh fixture for each case, so an update wrongly noted in one cannot hide or cause a
        // failure in the next.
        Tools t({"map_update_node"});
        // Both paths are known to the session, so the hint lists them sorted, but only in the case
        // whose evidence is at fault; the badTitle case offers no paths.
        t.session.addResultIds({"lib/a.dart", "lib/unit.lru.dart"});
        // Must exist before the call, or the line the handler logs would be missed.
        test::LogCapture log;
        const ToolError error = t.error("map_update_node", c.arguments);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.hint, c.hint);
        EXPECT_TRUE(t.state().nodeUpdates.isEmpty());
        const QStringList lines = log.linesWith(QStringLiteral("[analysis] node update"));
        ASSERT_EQ(lines.size(), 1);
        // Takes the problem's code out of the expected message. The 9 is the length of
        // "accepted:"; what follows is trimmed, loses a leading "- " and is cut at the first
        // colon. From "map_update_node was not accepted:\n- badTitle: a title has…" this leaves
        // "badTitle". Where two problems are listed, it is the first, titleIsPath, that the log
        // must name.
        const QString code = c.message.mid(c.message.indexOf(QLatin1String("accepted:")) + 9).trimmed().remove(
            QRegularExpression(QStringLiteral("^- "))).section(u':', 0, 0);
        EXPECT_TRUE(lines[0].contains(QStringLiteral("problem=") + code)) << lines[0].toStdString();
        EXPECT_FALSE(lines[0].contains(QStringLiteral("lru.dart"))) << "only the problem's code is logged";
    }
}

// Several updates of one node in an expansion end as a single note. New values pile up field by
// field, while the old values stay those the map had before the first call.
TEST(MapUpdateNode, NotesMergeByKeyAndKeepTheFirstOldValues) {
    Tools t({"map_update_node", "map_delete_node"});
    t.session.addResultIds({"lib/lru2.dart"});
    // The title sent equals the present one, so "fields" names only the detail and no title change
    // is noted.
    EXPECT_EQ(t.payload("map_update_node", {{"key", "unit.lru"}, {"title", "Title of unit lru"}, {"detail", "Evicts."}}),
              (OrderedJson{{"updated", "unit.lru"}, {"fields", {"detail"}}}));
    EXPECT_EQ(t.payload("map_update_node", {{"key", "unit.lru"}, {"title", "Recency cache"},
                                            {"evidence", OrderedJson::array({"lib/lru2.dart"})}}),
              (OrderedJson{{"updated", "unit.lru"}, {"fields", {"title", "evidence"}}}));
    ASSERT_EQ(t.state().nodeUpdates.size(), 1);
    // A reference into the list, which the removal further down empties; it must not be read after
    // that call.
    const NodeUpdateNote& note = t.state().nodeUpdates.first();
    EXPECT_EQ(note.title, QStringLiteral("Recency cache"));
    EXPECT_EQ(note.detail, QStringLiteral("Evicts."));
    EXPECT_EQ(note.evidence, QStringList{"lib/lru2.dart"});
    EXPECT_EQ(note.oldDetail, QStringLiteral("Detail  of unit.lru"));
    EXPECT_EQ(note.oldEvidence, QStringList{"lib/unit.lru.dart"});
    EXPECT_EQ(note.mapNodeId, QStringLiteral("id-unit.lru"));

    // A removal above drops the update and blocks further ones.
    EXPECT_EQ(t.payload("map_delete_node", {{"key", "module.cache"}, {"reason", "Gone."}}),
              (OrderedJson{{"removed", "module.cache"},
                           {"as", "marked stale"},
                           {"note", "It stays on the map, marked as no longer found; the user decides whether to "
                                    "delete it."}}));
    // The removed key is "module.cache" and the update was for "unit.lru", so this shows that a
    // removal reaches the nodes beneath it.
    EXPECT_TRUE(t.state().nodeUpdates.isEmpty());
    const ToolError blocked = t.error("map_update_node", {{"key", "unit.lru"}, {"title", "Other"}});
    EXPECT_EQ(blocked.message, QStringLiteral("map_update_node was not accepted: removed: \"unit.lru\" is beneath "
                                              "\"module.cache\", which is being removed in this expansion."));
    EXPECT_EQ(blocked.hint, QStringLiteral("A node being removed is not updated."));
}

// The note explains why a node is marked stale. "module.files" carries a user's edit and gets a
// different sentence than the unedited "module.cache" in the test above, though "as" reads the
// same for both.
TEST(MapDeleteNode, WhyModeAndRefusals) {
    Tools t({"map_delete_node"});
    EXPECT_EQ(t.payload("map_delete_node", {{"key", "module.files"}, {"reason", "Moved away."}}),
              (OrderedJson{{"removed", "module.files"},
                           {"as", "marked stale"},
                           {"note", "The user has edited it, so it is marked as no longer found instead of deleted."}}));
    EXPECT_EQ(t.state().nodeRemovals, (QList<NodeRemovalNote>{{"module.files", RemovalMode::markStale}}));

    // A second removal of the same key is refused and adds no second note. The hint tells the
    // model to move on, since repeating the call would achieve nothing.
    const ToolError again = t.error("map_delete_node", {{"key", "module.files"}, {"reason", "x"}});
    EXPECT_EQ(again.message, QStringLiteral("map_delete_node was not accepted: removed: \"module.files\" is being "
                                            "removed in this expansion."));
    EXPECT_EQ(again.hint, QStringLiteral("Nothing more to do for it."));

    const ToolError noReason = t.error("map_delete_node", {{"key", "module.cache"}, {"reason", " "}});
    EXPECT_EQ(noReason.message, QStringLiteral("Give a reason."));
    EXPECT_EQ(noReason.hint, QStringLiteral("Say in one sentence why the code of \"module.cache\" is gone."));

    // This key is on the map but in another branch, while the next one is not on the map. The two
    // get different hints, because only the second can be a node that never existed.
    const ToolError outside = t.error("map_delete_node", {{"key", "layer.ui"}, {"reason", "x"}});
    EXPECT_EQ(outside.hint, QStringLiteral("Remove only nodes beneath \"layer.storage\", the node being expanded."));
    const ToolError unknown = t.error("map_delete_node", {{"key", "module.none"}, {"reason", "x"}});
    EXPECT_EQ(unknown.hint, QStringLiteral("Use the key of a node beneath \"layer.storage\", the node being expanded. "
                                           "A node that was never on the map needs no call."));
    // Still just the first removal: none of the four refusals left a trace.
    EXPECT_EQ(t.state().nodeRemovals.size(), 1);
}

TEST(MapDeleteNode, WithoutAScopeNoKeyIsFound) {
    Tools t({"map_delete_node"});
    // The scope is optional. Without one there are no nodes to search, so even a key that
    // storageScope() holds is answered as unknown, as an ordinary refusal.
    t.context->scope.reset();
    const ToolError error = t.error("map_delete_node", {{"key", "module.cache"}, {"reason", "x"}});
    EXPECT_EQ(error.message,
              QStringLiteral("map_delete_node was not accepted: unknownKey: no node on the map has the key \"module.cache\"."));
}

// Works on the state alone. The second argument of recordRemoval() names the nodes beneath the
// removed one, so the caller supplies the tree and the state does not infer it from dotted keys.
TEST(ScanState, RecordRemovalDropsUpdatesAndNestedRemovalsOfADelete) {
    CodebaseScanState state;
    state.nodeUpdates = {{"a.b", "1", "T", {}, {}, "", {}}, {"a.c", "2", "T", {}, {}, "", {}}, {"z", "3", "T", {}, {}, "", {}}};
    state.nodeRemovals = {{"a.b.x", RemovalMode::markStale}, {"q", RemovalMode::markStale}};
    // Deleting "a" drops the updates of "a.b" and "a.c" and the stale mark on "a.b.x". The entries
    // "z" and "q" are not beneath it and survive, and the new removal goes to the end of the list.
    state.recordRemoval({"a", RemovalMode::deleteNode}, {"a.b", "a.c", "a.b.x"});
    EXPECT_EQ(state.nodeUpdates.size(), 1);
    EXPECT_EQ(state.nodeUpdates.first().key, QStringLiteral("z"));
    EXPECT_EQ(state.nodeRemovals,
              (QList<NodeRemovalNote>{{"q", RemovalMode::markStale}, {"a", RemovalMode::deleteNode}}));

    CodebaseScanState stale;
    stale.nodeRemovals = {{"a.b.x", RemovalMode::markStale}};
    stale.recordRemoval({"a", RemovalMode::markStale}, {"a.b.x"});
    EXPECT_EQ(stale.nodeRemovals.size(), 2) << "a stale mark keeps the removals beneath it";
}

// One state is carried through the whole test, so each step counts on the relations noted before
// it.
TEST(MapRelateNodes, ProblemsRepeatsAndCaps) {
    Tools t({"map_relate_nodes"});
    // Nine targets with several faults, to show that they are reported together. The 4 is quoted
    // as "4" among the targets, whereas a from_key that is a number reads as "", as the next call
    // shows.
    const ToolError bad = t.error("map_relate_nodes", {{"from_key", "module.cache"},
                                                       {"to_keys", {"module.files", "Bad", 4, "module.cache", "a", "b",
                                                                    "c", "d", "e"}}});
    EXPECT_EQ(bad.message,
              QStringLiteral("The relations were not noted:\n- tooMany: 9 keys; send at most 8 in one call.\n- badKey: "
                             "\"Bad\" in to_keys is not a key; keys are lower-case dotted words such as "
                             "\"module.chat\".\n- badKey: \"4\" in to_keys is not a key; keys are lower-case dotted "
                             "words such as \"module.chat\".\n- selfRelation: \"module.cache\" cannot depend on itself."));
    EXPECT_EQ(bad.hint, QStringLiteral("Fix these and call map_relate_nodes again."));
    const ToolError empty = t.error("map_relate_nodes", {{"from_key", 3}, {"to_keys", OrderedJson::array()}});
    EXPECT_EQ(empty.message, QStringLiteral("The relations were not noted:\n- badKey: from_key \"\" is not a key; keys "
                                            "are lower-case dotted words such as \"module.chat\".\n- \"to_keys\" must be "
                                            "a non-empty list of keys."));

    // The same target twice in one call: the first is noted and the second counts as "already".
    // Only the new one uses up the budget, which is why it stands at 1 below.
    EXPECT_EQ(t.payload("map_relate_nodes", {{"from_key", "module.cache"}, {"to_keys", {"module.files", "module.files"}}}),
              (OrderedJson{{"noted", 1}, {"already", 1}, {"drawn", false},
                           {"note", "Noted, not drawn: relations are drawn when the analysis ends, between the nodes on "
                                    "the map then."}}));
    EXPECT_EQ(t.state().relations, (QList<RelationNote>{{"module.cache", "module.files", "depends on"}}));
    EXPECT_EQ(t.context->relationBudget->used, 1);

    // Nineteen more on top of the one noted make 20. They go straight into the state and so leave
    // the analysis budget alone, which keeps the limit per expansion the only one in play.
    for (int i = 0; i < 19; ++i)
        t.state().relations << RelationNote{"m.x", QStringLiteral("m.y%1").arg(i), "depends on"};
    // 20 and 5 would be 25, one over the limit of 24, so the whole call is refused and none of the
    // five is noted. The hint offers the remaining 24 - 20 = 4.
    const ToolError five = t.error("map_relate_nodes", {{"from_key", "m.z"}, {"to_keys", {"a", "b", "c", "d", "e"}}});
    EXPECT_EQ(five.message, QStringLiteral("The relations were not noted: tooMany: one expansion notes at most 24 "
                                           "relations, and this one has 20."));
    EXPECT_EQ(five.hint, QStringLiteral("Note at most 4 more, the ones that matter most, or finish with map_add_nodes or "
                                        "map_declare_leaf."));
    // Exactly the remaining four are accepted, which shows the limit itself may be reached. None
    // of these keys is on the map, and that is no problem for a relation.
    EXPECT_EQ(t.payload("map_relate_nodes", {{"from_key", "m.z"}, {"to_keys", {"a", "b", "c", "d"}}})["noted"], 4);
    EXPECT_EQ(t.state().relations.size(), 24);
}

TEST(MapRelateNodes, TheAnalysisBudgetSpansExpansions) {
    Tools t({"map_relate_nodes"});
    // 398 used and three wanted make 401, over the 400 for an analysis. This expansion has noted
    // nothing yet, so its own limit of 24 cannot be the cause of the refusal.
    t.context->relationBudget->used = 398;
    const ToolError error = t.error("map_relate_nodes", {{"from_key", "a"}, {"to_keys", {"b", "c", "d"}}});
    EXPECT_EQ(error.message, QStringLiteral("The relations were not noted: tooMany: one analysis notes at most 400 "
                                            "relations, and this one has 398."));
    EXPECT_TRUE(error.hint->startsWith(QStringLiteral("Note at most 2 more,")));
    EXPECT_TRUE(t.state().relations.isEmpty());
    // A refused call must leave the budget as it was; otherwise repeated refusals would use up
    // relations that were never noted.
    EXPECT_EQ(t.context->relationBudget->used, 398);

    Tools features({"map_relate_nodes"});
    // The lens chooses the verb: parts "depend on" each other under the architecture lens, which
    // the tests above run with, and "use" each other under the features lens.
    features.context->lens = AnalysisLens::features;
    EXPECT_EQ(features.error("map_relate_nodes", {{"from_key", "a"}, {"to_keys", {"a"}}}).message,
              QStringLiteral("The relations were not noted:\n- selfRelation: \"a\" cannot use itself."));
}

}  // namespace
}  // namespace tarnwell
