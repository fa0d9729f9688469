/*
 * Checks how a list of AI map edits is compiled into undoable command steps for one sheet, and
 * which edits are refused. Most tests start from the fixture's small in-memory map, pass edits
 * through compile() and read the returned batch: the steps, the skipped indexes, the added and
 * changed node ids, and the contribution rows. The steps are inspected, not run, so document_
 * holds the state before the batch throughout. Tests that need another starting state alter
 * document_ before calling compile(). The last two tests cover the working node list and the id
 * helpers directly, without the fixture.
 */
#include "app/edits/edit_compilation.h"
#include "app/editor/commands/add_node_command.h"
#include "app/editor/commands/add_relation_command.h"
#include "app/editor/commands/delete_node_command.h"
#include "app/editor/commands/realign_children_command.h"
#include "app/editor/commands/reflow_nodes_command.h"
#include "app/editor/commands/set_attributes_command.h"
#include "app/editor/commands/toggle_collapsed_command.h"
#include "app/editor/layout_engine.h"
#include "tests/db/map_fixture.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// The first eight characters of these ids matter, because edits may name a node by them. kA
// shortens to aaaaaaaa and kA1x to a1xxxxxx, while kB and kB2 both shorten to bbbbbbbb. Changing a
// prefix breaks tests that spell the short form out.
const QString kRoot = QStringLiteral("r0000000-root");
const QString kA = QStringLiteral("aaaaaaaa-0001");
const QString kA1 = QStringLiteral("a1a1a1a1-0001");
const QString kA1x = QStringLiteral("a1xxxxxx-0001");
const QString kB = QStringLiteral("bbbbbbbb-0001");
const QString kB2 = QStringLiteral("bbbbbbbb-0002");

// Every node lands on sheet s1, so a node for another sheet must have its sheetId changed
// afterwards. The text is "text " plus the id, and the growth test relies on that to rename a node
// to the text it already has.
MapNode node(const QString& id, std::optional<QString> parent) {
    MapNode made;
    made.id = id;
    made.mapId = QStringLiteral("m1");
    made.sheetId = QStringLiteral("s1");
    made.parentId = std::move(parent);
    made.text = QStringLiteral("text ") + id;
    return made;
}

// Covers the actions that need just a node and a text. An omitted argument stays an empty
// optional, which is not the same as an empty string.
MapEdit edit(MapEditAction action, std::optional<QString> nodeId = {}, std::optional<QString> text = {}) {
    return MapEdit{.action = action, .nodeId = std::move(nodeId), .text = std::move(text)};
}

// The tempId is a name chosen by the batch itself: later edits use it to refer to a child whose
// real id they can't know yet.
MapEdit addChild(const QString& parent, const QString& text, std::optional<QString> tempId = {}) {
    return MapEdit{.action = MapEditAction::addChild, .parentId = parent, .text = text, .tempId = std::move(tempId)};
}

// Casting the pointer gives null for a step of another type, where a reference cast would throw. A
// class derived from Command would be counted too.
template <class Command>
int countOf(const CompoundCommand::Steps& steps) {
    return int(std::count_if(steps.cbegin(), steps.cend(),
                             [](const auto& step) { return dynamic_cast<Command*>(step.get()) != nullptr; }));
}

// Each index is the edit's place in the list handed to compile(), so a test can state exactly
// which edits were refused, in order.
QList<int> indexes(const QList<SkippedEdit>& skipped) {
    QList<int> list;
    for (const SkippedEdit& entry : skipped) list.append(entry.index);
    return list;
}

// Sheet s1: root → A (→ A1 → A1x), B, B2; A's analysis key is "svc/a"; B and B2 share a short id.
// Sheet s2 holds one node of its own.
class EditCompilation : public test::MapFixture {
protected:
    EditCompilation() {
        MapNode a = node(kA, kRoot);
        // The analysis key gives A one more name, svc/a, beside its full and short id.
        a.attributes = {{QStringLiteral("twl.analysisKey"), QStringLiteral("svc/a")}};
        document_.id = QStringLiteral("m1");
        document_.sheets = {MapSheet{QStringLiteral("s1"), QStringLiteral("m1"), QStringLiteral("Sheet"), kRoot, 0},
                            MapSheet{QStringLiteral("s2"), QStringLiteral("m1"), QStringLiteral("Other"),
                                     QStringLiteral("other-root"), 1}};
        // The foreign node exists in the same document but on s2, so tests can tell a node that is
        // unknown from one that is merely out of the compiled sheet's reach.
        MapNode other = node(QStringLiteral("other-root"), std::nullopt);
        other.sheetId = QStringLiteral("s2");
        // The order is relied on: A must stay at index 1, where the collapsed-parent test changes
        // it, and B2 must follow B, since the later of the two wins their shared short id.
        document_.nodes = {node(kRoot, std::nullopt), a, node(kA1, kA), node(kA1x, kA1), node(kB, kRoot),
                           node(kB2, kRoot), other};
        // This stored A to B relation labelled "uses" is what the relation test tries to repeat.
        MapEdge uses;
        uses.id = QStringLiteral("e1");
        uses.mapId = QStringLiteral("m1");
        uses.sheetId = QStringLiteral("s1");
        uses.sourceId = kA;
        uses.targetId = kB;
        uses.label = QStringLiteral("uses");
        document_.edges = {uses};
    }

    // Fixes the model name and the sheet s1 for all tests. Leaving papers out means that no paper
    // ids are known for the run, which differs from passing a set that has some.
    CompiledEditBatch compile(const QList<MapEdit>& edits, const EditCompileOptions& options = {},
                              const std::optional<QSet<QString>>& papers = std::nullopt) {
        return compileMapEdits(database_, history_, edits, papers, document_, nullptr, QStringLiteral("model-x"),
                               QStringLiteral("s1"), options);
    }

    // Each test gets a fresh fixture object, so changing document_ in one test does not reach
    // another.
    MapDocument document_;
    UndoHistory history_{nullptr};
};

TEST_F(EditCompilation, EveryFormOfANodeNameResolves) {
    // The aliases are picked to collide. "bbbbbbbb" points to A but is also the short id of B and
    // B2, and the case below expects B2, so a short id outranks an alias. "elsewhere" points to a
    // node on s2 and must not resolve.
    const EditCompileOptions options{.keyAliases = {{QStringLiteral("alpha"), kA},
                                                    {QStringLiteral("bbbbbbbb"), kA},
                                                    {QStringLiteral("elsewhere"), QStringLiteral("other-root")}}};
    const struct {
        const char* given;
        QString expected;
    } cases[] = {
        {"aaaaaaaa-0001", kA},        {"aaaaaaaa", kA},          {"[aaaaaaaa]", kA},           {"(aaaaaaaa-0001)", kA},
        {"<aaaaaaaa>", kA},           {"\"aaaaaaaa\"", kA},      {"'aaaaaaaa-0001'", kA},      {"`aaaaaaaa`", kA},
        {" [ `aaaaaaaa` ] ", kA},     {"svc/a", kA},             {"alpha", kA},                {"bbbbbbbb", kB2},
        {"bbbbbbbb-0001", kB},        {"[bbbbbbbb-0001]", kB},   {"r0000000", kRoot},
    };
    for (const auto& c : cases) {
        // A rename is used as a probe: changedNodeIds then shows which node the given name was
        // resolved to.
        const auto batch = compile({edit(MapEditAction::renameNode, QString::fromUtf8(c.given), QStringLiteral("X"))}, options);
        EXPECT_EQ(batch.changedNodeIds, QStringList{c.expected}) << c.given;
        EXPECT_TRUE(batch.skipped.isEmpty()) << c.given;
    }
    // Near misses must not resolve: "aaaaaaa" has seven characters, one fewer than a short id, and
    // "[aaaaaaaa" has no closing bracket, so its wrapping stays on. The first two names lead to a
    // node on the other sheet.
    for (const char* unknown : {"elsewhere", "other-root", "aaaaaaa", "[aaaaaaaa", "zzzzzzzz"}) {
        const auto batch = compile({edit(MapEditAction::renameNode, QString::fromUtf8(unknown), QStringLiteral("X"))}, options);
        EXPECT_EQ(indexes(batch.skipped), QList<int>{0}) << unknown;
        EXPECT_TRUE(batch.commands.isEmpty()) << unknown;
    }
}

TEST_F(EditCompilation, DeletesCoverTheirBranchWhereverTheyStand) {
    // Deleting A at index 1 also takes A1 and A1x. That makes the rename at 0 pointless although
    // it comes earlier, the deletes at 2 and 3 redundant, and the edits at 4 and 5 aimed at nodes
    // that are gone. Indexes 1 and 6 remain, hence two applied edits and one delete step.
    const auto batch = compile({edit(MapEditAction::renameNode, kA1, QStringLiteral("before")),
                                edit(MapEditAction::deleteNode, kA), edit(MapEditAction::deleteNode, kA1x),
                                edit(MapEditAction::deleteNode, QStringLiteral("[aaaaaaaa]")),
                                edit(MapEditAction::renameNode, kA, QStringLiteral("after")),
                                edit(MapEditAction::appendNote, QStringLiteral("a1xxxxxx"), QStringLiteral("n")),
                                edit(MapEditAction::renameNode, kB, QStringLiteral("kept"))});
    EXPECT_EQ(indexes(batch.skipped), (QList<int>{0, 2, 3, 4, 5}));
    EXPECT_EQ(countOf<DeleteNodeCommand>(batch.commands), 1);
    EXPECT_EQ(batch.appliedCount, 2);
    // A deleted node is not reported as changed, so B stands alone here.
    EXPECT_EQ(batch.changedNodeIds, QStringList{kB});
    EXPECT_TRUE(batch.contributionRows.isEmpty());
}

TEST_F(EditCompilation, TheRootIsNeverDeletedAndTakesNothingWithIt) {
    // If the refused root delete still marked its branch as deleted, the other two edits would be
    // skipped as well, since A and B both sit below the root. Just index 0 may be skipped.
    const auto batch = compile({edit(MapEditAction::deleteNode, kRoot), edit(MapEditAction::renameNode, kB, QStringLiteral("kept")),
                                addChild(kA, QStringLiteral("new"))});
    EXPECT_EQ(indexes(batch.skipped), QList<int>{0});
    EXPECT_EQ(countOf<DeleteNodeCommand>(batch.commands), 0);
    EXPECT_EQ(batch.appliedCount, 2);
}

TEST_F(EditCompilation, ChildrenOfDeletedNodesAndTheirTempIdsAreDropped) {
    // Deletes of stored nodes look backwards as well as forwards, but temp ids work forwards only.
    // The delete of A at 3 drops the child at 0, and with it t1, which takes edits 1 and 2 along.
    // Edit 4 names t3 before edit 5 defines it and is skipped, while edit 6 names it afterwards
    // and is accepted.
    const auto batch = compile({addChild(kA1, QStringLiteral("orphan"), QStringLiteral("t1")),
                                edit(MapEditAction::appendDetail, QStringLiteral("t1"), QStringLiteral("d")),
                                addChild(QStringLiteral("t1"), QStringLiteral("grandchild")),
                                edit(MapEditAction::deleteNode, kA),
                                addChild(QStringLiteral("t3"), QStringLiteral("early"), QStringLiteral("t4")),
                                addChild(kB, QStringLiteral("fine"), QStringLiteral("t3")),
                                addChild(QStringLiteral("t3"), QStringLiteral("late"))});
    EXPECT_EQ(indexes(batch.skipped), (QList<int>{0, 1, 2, 4}));
    EXPECT_EQ(countOf<AddNodeCommand>(batch.commands), 2);
    EXPECT_EQ(batch.addedNodeIds.size(), 2);
    // Stops the test here if a row is missing, as the next line reads the second one.
    ASSERT_EQ(batch.contributionRows.size(), 2);
    EXPECT_EQ(batch.contributionRows[1].nodeId.value(), batch.addedNodeIds[1]);
}

TEST_F(EditCompilation, AnAddedNodeDeletedInTheSameBatchLeavesNoRows) {
    // Here the delete works from its place on: the add, the detail and the delete itself count as
    // accepted, and only the note at 3 is skipped. What the accepted edits had gathered for the
    // node must still vanish, or a contribution row would name a node that does not exist.
    const auto batch = compile({addChild(kB, QStringLiteral("short-lived"), QStringLiteral("t1")),
                                edit(MapEditAction::appendDetail, QStringLiteral("t1"), QStringLiteral("d")),
                                edit(MapEditAction::deleteNode, QStringLiteral("t1")),
                                edit(MapEditAction::appendNote, QStringLiteral("t1"), QStringLiteral("n"))});
    EXPECT_EQ(indexes(batch.skipped), QList<int>{3});
    EXPECT_TRUE(batch.addedNodeIds.isEmpty());
    EXPECT_TRUE(batch.changedNodeIds.isEmpty());
    EXPECT_TRUE(batch.contributionRows.isEmpty());
    EXPECT_TRUE(batch.contentNodeIds.isEmpty());
}

TEST_F(EditCompilation, TheFocusBoundsWhereNewNodesGo) {
    // One parent outside A's branch, one that does not resolve at all, and one inside the branch.
    const QList<MapEdit> edits{addChild(kB, QStringLiteral("outside")), addChild(QStringLiteral("nowhere"), QStringLiteral("lost")),
                               addChild(kA1, QStringLiteral("inside"))};
    // With A as the focus, given by its short id, nothing is skipped: the children meant for B and
    // for "nowhere" go under A instead, and the one for A1 stays where it was asked for.
    const auto focused = compile(edits, {.focusNodeId = QStringLiteral("aaaaaaaa")});
    EXPECT_TRUE(focused.skipped.isEmpty());
    ASSERT_EQ(focused.addedNodeIds.size(), 3);
    // The realign steps name each parent that gained children: the focus and A1, never B.
    QStringList realigned;
    // A realign step's targets are the children it places, so their parentId tells which parent
    // was realigned. A parent appears once per child, which is why the checks use contains.
    for (const auto& step : focused.commands)
        if (auto* realign = dynamic_cast<RealignChildrenCommand*>(step.get()))
            for (const MapNode& target : realign->targets()) realigned.append(*target.parentId);
    EXPECT_TRUE(realigned.contains(kA));
    EXPECT_FALSE(realigned.contains(kB));
    EXPECT_FALSE(realigned.contains(kRoot));

    // Without a focus there is no place to fall back on, so the child of the unknown parent is
    // skipped.
    const auto unfocused = compile(edits);
    EXPECT_EQ(indexes(unfocused.skipped), QList<int>{1});
    // A focus on another sheet does not resolve, and the outcome is the same as with no focus.
    const auto foreignFocus = compile(edits, {.focusNodeId = QStringLiteral("other-root")});
    EXPECT_EQ(indexes(foreignFocus.skipped), QList<int>{1});
}

TEST_F(EditCompilation, EachContributingActionWritesOneRow) {
    // One character over the preview limit: 100 characters are kept whole, as the note on B shows,
    // while 101 are cut to 100 and an ellipsis is added.
    const QString long101 = QString(101, u'x');
    // The id has no version suffix, yet it must match the "2101.00001v2" in the first edit's text.
    const QSet<QString> papers{QStringLiteral("2101.00001")};
    // Ten edits give eight rows. Index 7 sets a note without text and is skipped; index 8 is a
    // rename, which is accepted but contributes no content. A link counts as a paper only if its
    // id is among the run's papers, so the one on A stays a plain link.
    const auto batch = compile(
        {addChild(kA, QStringLiteral("Idea from arXiv:2101.00001v2"), QStringLiteral("t1")),
         edit(MapEditAction::appendDetail, QStringLiteral("t1"), QStringLiteral("detail text")),
         edit(MapEditAction::appendNote, kB, QString(100, u'n')),
         MapEdit{.action = MapEditAction::setLink, .nodeId = kB, .url = QStringLiteral("https://arxiv.org/abs/2101.00001")},
         MapEdit{.action = MapEditAction::setLink, .nodeId = kA, .url = QStringLiteral("https://example.com/2202.00002")},
         edit(MapEditAction::setNote, kA1, long101), edit(MapEditAction::setDetail, kA1, QStringLiteral("set detail")),
         edit(MapEditAction::setNote, kA1, QString()), edit(MapEditAction::renameNode, kA1, QStringLiteral("no row")),
         addChild(kB, QStringLiteral("plain child"))},
        {}, papers);
    EXPECT_EQ(indexes(batch.skipped), QList<int>{7});
    // The expected rows follow the order of the edits. value() returns an empty string for an
    // index out of range, so a missing added node fails a comparison instead of ending the run.
    const struct {
        const char* kind;
        QString node;
        QString preview;
    } expected[] = {
        {"paper", batch.addedNodeIds.value(0), QStringLiteral("Idea from arXiv:2101.00001v2")},
        {"detail", batch.addedNodeIds.value(0), QStringLiteral("detail text")},
        {"note", kB, QString(100, u'n')},
        {"paper", kB, QStringLiteral("https://arxiv.org/abs/2101.00001")},
        {"link", kA, QStringLiteral("https://example.com/2202.00002")},
        {"note", kA1, QString(100, u'x') + QStringLiteral("…")},
        {"detail", kA1, QStringLiteral("set detail")},
        {"child_node", batch.addedNodeIds.value(1), QStringLiteral("plain child")},
    };
    // Must come before the loop, which reads expected[i] for each row.
    ASSERT_EQ(batch.contributionRows.size(), std::size(expected));
    QSet<QString> ids;
    for (qsizetype i = 0; i < batch.contributionRows.size(); ++i) {
        const AiContributionsCompanion& row = batch.contributionRows[i];
        EXPECT_EQ(row.contributionType.value(), QString::fromLatin1(expected[i].kind)) << i;
        EXPECT_EQ(row.nodeId.value(), expected[i].node) << i;
        EXPECT_EQ(row.contentPreview.value(), std::optional(expected[i].preview)) << i;
        EXPECT_EQ(row.mapId.value(), QStringLiteral("m1"));
        EXPECT_EQ(row.modelName.value(), QStringLiteral("model-x"));
        // One timestamp is shared by the whole batch, so its rows can be recognised as written
        // together.
        EXPECT_EQ(row.addedAt.value(), batch.contributionRows[0].addedAt.value());
        ids.insert(row.id.value());
    }
    // The set drops duplicates, so equal sizes mean that each row got its own id.
    EXPECT_EQ(ids.size(), batch.contributionRows.size());
    // Each node is listed once, at the place of its first row: the added node has a paper and a
    // detail row, and B a note and a paper row, but both appear a single time.
    EXPECT_EQ(batch.contentNodeIds, (QStringList{batch.addedNodeIds.value(0), kB, kA, kA1, batch.addedNodeIds.value(1)}));

    // Without the run's paper ids nothing counts as a returned paper.
    const auto unreturned = compile({addChild(kA, QStringLiteral("Idea from arXiv:2101.00001"))});
    EXPECT_EQ(unreturned.contributionRows[0].contributionType.value(), QStringLiteral("child_node"));
}

TEST_F(EditCompilation, IconsTagsAndAttributesAreCleanedBeforeTheyCount) {
    // Edits are judged by what is left after cleaning. "rocket" alone leaves no icon, so edit 1 is
    // skipped, but beside PRIORITY_2 in edit 0 it does no harm. Blank tags leave nothing. The
    // reserved key in edit 3 is recognised despite its leading space and capitals. Edit 5 still
    // counts because "owner" survives next to the reserved key.
    const auto batch = compile(
        {MapEdit{.action = MapEditAction::setIcons, .nodeId = kA, .icons = QStringList{QStringLiteral("PRIORITY_2"), QStringLiteral("rocket")}},
         MapEdit{.action = MapEditAction::setIcons, .nodeId = kA, .icons = QStringList{QStringLiteral("rocket")}},
         MapEdit{.action = MapEditAction::setTags, .nodeId = kA, .tags = QStringList{QStringLiteral(" "), QString()}},
         MapEdit{.action = MapEditAction::setAttributes, .nodeId = kA,
                 .attributes = EditAttributes{{QStringLiteral(" TWL.analysisKey"), QStringLiteral("x")}}},
         MapEdit{.action = MapEditAction::setStyle, .nodeId = kA, .role = QStringLiteral("wizard")},
         MapEdit{.action = MapEditAction::setAttributes, .nodeId = kA,
                 .attributes = EditAttributes{{QStringLiteral("owner"), QStringLiteral("Ana")},
                                              {QStringLiteral("twl.analysisKey"), QStringLiteral("stolen")}}}});
    EXPECT_EQ(indexes(batch.skipped), (QList<int>{1, 2, 3, 4}));
    ASSERT_EQ(batch.appliedCount, 2);
}

TEST_F(EditCompilation, RelationsAreDirectedAndNotRepeated) {
    const auto relation = [](const QString& source, const QString& target, std::optional<QString> label) {
        return MapEdit{.action = MapEditAction::addRelation, .sourceId = source, .targetId = target, .label = std::move(label)};
    };
    // Source, target and trimmed label together identify a relation. Edit 0 matches the stored
    // "uses" relation once its spaces are gone. Edit 1 has no label and edit 2 runs the other way,
    // so both are new. Edit 3 repeats edit 1 from the same batch, edit 4 links A to itself, and
    // edit 5 has an unknown target.
    const auto batch = compile({relation(kA, kB, QStringLiteral("  uses ")), relation(kA, kB, std::nullopt),
                                relation(kB, kA, QStringLiteral("uses")), relation(kA, kB, std::nullopt),
                                relation(kA, kA, std::nullopt), relation(kA, QStringLiteral("nowhere"), std::nullopt)});
    EXPECT_EQ(indexes(batch.skipped), (QList<int>{0, 3, 4, 5}));
    EXPECT_EQ(countOf<AddRelationCommand>(batch.commands), 2);
    EXPECT_EQ(batch.relationIds.size(), 2);
}

TEST_F(EditCompilation, ReservedAttributesAreWrittenOnlyInTheirNamespace) {
    // Mixes a key from the twl. namespace with one outside it.
    ReservedAttributeChanges changes{{QStringLiteral("twl.analysisRunId"), QStringLiteral("run-1")},
                                     {QStringLiteral("owner"), QStringLiteral("x")}};
    // These changes come through the options, not as edits, so the applied count stays at zero
    // even though a step is made. The key svc/a resolves to A like any node name. "nowhere"
    // matches no node, and B's only key lies outside the namespace, so neither yields a step.
    const auto batch = compile({}, {.reservedAttributes = {{QStringLiteral("svc/a"), changes},
                                                           {QStringLiteral("nowhere"), changes},
                                                           {kB, {{QStringLiteral("plain"), QStringLiteral("y")}}}}});
    EXPECT_EQ(batch.appliedCount, 0);
    ASSERT_EQ(batch.commands.size(), 1);
    EXPECT_NE(dynamic_cast<SetAttributesCommand*>(batch.commands[0].get()), nullptr);
    EXPECT_EQ(batch.attributeNodeIds, QStringList{kA});
}

TEST_F(EditCompilation, NothingAcceptedMeansNoCommands) {
    // With all edits refused, the batch must not hold leftover steps such as a realignment, or an
    // undo entry could be made for nothing.
    const auto batch = compile({edit(MapEditAction::renameNode, QStringLiteral("ghost"), QStringLiteral("x")),
                                edit(MapEditAction::deleteNode, QStringLiteral("ghost"))});
    EXPECT_TRUE(batch.commands.isEmpty());
    EXPECT_EQ(batch.appliedCount, 0);
    EXPECT_EQ(indexes(batch.skipped), (QList<int>{0, 1}));
}

TEST_F(EditCompilation, ACollapsedParentOpensOnceBeforeEverythingElse) {
    // Index 1 is A, by the order in which the fixture lists the nodes.
    document_.nodes[1].collapsed = true;
    // The rename comes first in the list, yet the expand step must precede it. Two children under
    // the same parent still need one expand, because a second toggle would fold A again.
    const auto batch = compile({edit(MapEditAction::renameNode, kB, QStringLiteral("first")),
                                addChild(kA, QStringLiteral("one")), addChild(kA, QStringLiteral("two"))});
    ASSERT_FALSE(batch.commands.isEmpty());
    auto* expand = dynamic_cast<ToggleCollapsedCommand*>(batch.commands.first().get());
    ASSERT_NE(expand, nullptr);
    EXPECT_EQ(expand->label(), QStringLiteral("Expand node"));
    EXPECT_EQ(countOf<ToggleCollapsedCommand>(batch.commands), 1);
    // Counts the three edits; the expand step is a consequence of them and is not added.
    EXPECT_EQ(batch.appliedCount, 3);
}

TEST_F(EditCompilation, RealignmentFollowsTheLayoutScope) {
    // The two parents lie in separate branches, so the default scope has to realign each of them
    // on its own.
    const QList<MapEdit> edits{addChild(kA1, QStringLiteral("under A1")), addChild(kB, QStringLiteral("under B"))};
    const auto subtree = compile(edits);
    const auto sheet = compile(edits, {.layoutScope = AiReflow::sheet});
    EXPECT_EQ(countOf<RealignChildrenCommand>(subtree.commands), 2);
    ASSERT_EQ(countOf<RealignChildrenCommand>(sheet.commands), 1);
    // The sheet's realignment re-places every node below the root, the new ones included.
    auto* whole = dynamic_cast<RealignChildrenCommand*>(sheet.commands.last().get());
    ASSERT_NE(whole, nullptr);
    // Five stored nodes of s1 below the root (A, A1, A1x, B, B2) plus the two added ones make
    // seven. The root itself and the node on s2 are not targets.
    EXPECT_EQ(whole->targets().size(), 7);

    // Losing a child also triggers a realignment of the parent. Its target list can be empty, so
    // code that reads the first target has to check for that.
    const auto losing = compile({edit(MapEditAction::deleteNode, kA1x)});
    ASSERT_EQ(countOf<RealignChildrenCommand>(losing.commands), 1);
    EXPECT_TRUE(dynamic_cast<RealignChildrenCommand*>(losing.commands.last().get())->targets().isEmpty())
        << "A1 has no children left to place";

    // Renames change no parent's set of children, so no realignment is due.
    const auto renames = compile({edit(MapEditAction::renameNode, kA, QStringLiteral("x")),
                                  edit(MapEditAction::renameNode, kB, QStringLiteral("y"))});
    EXPECT_EQ(countOf<RealignChildrenCommand>(renames.commands), 0);
}

// A node about to get its first contribution row is measured with its note and the AI badge, so
// the batch moves it and what it pushes; a change that keeps its size moves nothing.
TEST_F(EditCompilation, AGrowingNodePushesItsStoredSiblings) {
    // Puts A, B and B2 in one column, 80 apart, so that a taller A reaches into B's space. B2 is
    // marked as placed by hand.
    for (MapNode& placed : document_.nodes) {
        if (placed.id == kA) placed = placed.copyWith({.positionX = 200, .positionY = 0});
        if (placed.id == kB) placed = placed.copyWith({.positionX = 200, .positionY = 80});
        if (placed.id == kB2) placed = placed.copyWith({.positionX = 200, .positionY = 160, .positionManual = true});
    }
    // The note gives A both more content and a contribution row, and each of these affects its
    // measured size.
    const auto grown = compile({edit(MapEditAction::appendNote, kA, QStringLiteral("note"))});
    ASSERT_EQ(countOf<ReflowNodesCommand>(grown.commands), 1);
    EXPECT_TRUE(dynamic_cast<ReflowNodesCommand*>(grown.commands.last().get())->movesAnyNode());

    // The new text equals the one node() gave A, and a rename writes no row, so no badge is added
    // either.
    const auto unchanged = compile({edit(MapEditAction::renameNode, kA, QStringLiteral("text ") + kA)});
    EXPECT_EQ(countOf<ReflowNodesCommand>(unchanged.commands), 0);
}

// The extend dialog's realignments on a stored sheet, nested either way round, under an analysed
// node's grid, beside a folded branch, a hand-placed node and nodes without a place: each leaves its
// branch exactly where realigning that branch on the whole sheet as the batch leaves it does.
TEST_F(EditCompilation, BranchRealignmentsPlaceAsOnTheWholeSheet) {
    const auto id = [](const char* name) { return QString::fromLatin1(name); };
    // Gives B three children with two leaves each, so that realigning B has nested branches to
    // carry along.
    for (const char* b : {"b1", "b2", "b3"}) {
        document_.nodes.append(node(id(b), kB));
        for (const char* leaf : {"-x", "-y"}) document_.nodes.append(node(id(b) + id(leaf), id(b)));
    }
    // The analysis key on g is what makes it an analysed node, whose five children are laid out as
    // a grid.
    MapNode grid = node(id("g"), kB2);
    grid.attributes = {{QStringLiteral("twl.analysisKey"), QStringLiteral("svc/g")}};
    document_.nodes.append(grid);
    for (int i = 0; i < 5; ++i) document_.nodes.append(node(QStringLiteral("g-%1").arg(i), id("g")));
    NodeSizeMeasurer storing;
    // Gives the nodes stored places first. The loop below then disturbs some of them, and doing
    // that earlier would let this layout take the disturbed state into account.
    document_ = autoPositionMapDocument(document_, storing);
    for (MapNode& placed : document_.nodes) {
        // The awkward cases: a folded branch, two nodes that lost their place, and a hand-placed
        // node above the grid.
        if (placed.id == id("b3")) placed.collapsed = true;
        if (placed.id == id("b2-y") || placed.id == id("g-4")) placed.positionX = placed.positionY = std::nullopt;
        if (placed.id == kB2) placed.positionManual = true;
    }
    // The six edits touch six different parents: A1, A, B, b1, g and b2. A1 comes before the A
    // that contains it, while B comes before its own child b1, so both nesting orders are covered.
    const QList<MapEdit> edits{
        addChild(kA1, QStringLiteral("under A1")),        addChild(kA, QStringLiteral("under A")),
        addChild(kB, QStringLiteral("under B")),          addChild(id("b1"), QStringLiteral("under b1")),
        addChild(id("g"), QStringLiteral("in the grid")), edit(MapEditAction::deleteNode, id("b2-x"))};
    const CompiledEditBatch batch = compile(edits);
    ASSERT_EQ(batch.appliedCount, int(edits.size()));

    // The sheet as the batch leaves it: the stored nodes but the deleted one, then the new ones in
    // the order added, where the batch placed them (as every realignment that places them has them).
    QList<MapNode> sheet;
    for (const MapNode& stored : nodesOfSheet(document_, QStringLiteral("s1")))
        if (stored.id != id("b2-x")) sheet.append(stored);
    // A new node can be a target of several realignments, for instance the one under A1 also when
    // A is realigned. Inserting by id keeps one copy, the last one met.
    QHash<QString, MapNode> added;
    QList<const RealignChildrenCommand*> realignments;
    for (const auto& step : batch.commands) {
        const auto* realign = dynamic_cast<const RealignChildrenCommand*>(step.get());
        if (!realign) continue;
        realignments.append(realign);
        for (const MapNode& target : realign->targets())
            if (batch.addedNodeIds.contains(target.id)) added.insert(target.id, target);
    }
    // One realignment per affected parent, the one that lost b2-x included.
    ASSERT_EQ(realignments.size(), 6);
    // Proves that each added node was found among the targets; otherwise value() below would put a
    // blank node into the sheet.
    ASSERT_EQ(added.size(), batch.addedNodeIds.size());
    for (const QString& addedId : batch.addedNodeIds) sheet.append(added.value(addedId));

    // Nodes that get a contribution row must be measured here as the batch measured them. With
    // other sizes the two layouts would differ for a reason that has nothing to do with the
    // branch.
    const auto measurer = defaultNodeSizeMeasurer().withInputs(
        QSet<QString>(batch.contentNodeIds.cbegin(), batch.contentNodeIds.cend()), {});
    int placed = 0;
    for (const RealignChildrenCommand* realign : realignments) {
        // The parent is read from the first target, which an empty list does not have.
        if (realign->targets().isEmpty()) continue;
        const QString parent = *realign->targets().constFirst().parentId;
        SCOPED_TRACE(parent.toStdString());
        // The reference result: the same kind of command for the same parent, but built from the
        // full sheet as the batch leaves it.
        const RealignChildrenCommand whole(database_, history_, measurer, parent, sheet, kRoot,
                                           ManualNodes::keepWholeBranchIfAny);
        // The loop compares the targets pairwise by index, so the lists must be equally long. The
        // id check inside it then confirms that they are in the same order too.
        ASSERT_EQ(whole.targets().size(), realign->targets().size());
        for (qsizetype i = 0; i < whole.targets().size(); ++i) {
            const MapNode expected = whole.nodeAfter(whole.targets()[i]);
            const MapNode actual = realign->nodeAfter(realign->targets()[i]);
            SCOPED_TRACE(expected.id.toStdString());
            EXPECT_EQ(actual.id, expected.id);
            EXPECT_EQ(actual.positionX, expected.positionX);
            EXPECT_EQ(actual.positionY, expected.positionY);
            EXPECT_EQ(actual.positionSide, expected.positionSide);
            // Counts a node whose horizontal place changes, including one that had no place
            // before. A purely vertical move is not counted.
            placed += expected.positionX != whole.targets()[i].positionX ? 1 : 0;
        }
    }
    // Without this, the comparisons above could pass simply because no realignment had anything to
    // do.
    EXPECT_GT(placed, 0) << "some realignment moves a node";
}

// Rows that name one id twice, then nodes the batch adds: the later node with an id is the one
// found and changed, each id counts once, and every parent link is walked.
TEST(WorkingNodes, TheLaterNodeWithAnIdTakesItsPlace) {
    MapNode fresh = node(kA, kRoot);
    fresh.text = QStringLiteral("fresh");
    // Four rows but three ids, as A occurs twice. The second A replaces the first, so its text is
    // the one found.
    WorkingNodes nodes({node(kRoot, std::nullopt), node(kA, kRoot), node(kA1, kA), fresh});
    EXPECT_EQ(nodes.size(), 3);
    EXPECT_EQ(nodes.find(kA)->text, QStringLiteral("fresh"));
    EXPECT_EQ(nodes.find(kB), nullptr);

    // Adding A1x twice raises the size from three to four, not five, and the second version
    // replaces the first.
    nodes.add(node(kA1x, kA1));
    MapNode renamed = node(kA1x, kA1);
    renamed.text = QStringLiteral("renamed");
    nodes.add(renamed);
    // at() gives access to the stored node itself, so the change shows up in a later find(). A is
    // checked as well, to prove that the replaced rows have not shifted the lookup to a wrong
    // node.
    nodes.at(kA1).collapsed = true;
    EXPECT_EQ(nodes.size(), 4);
    EXPECT_EQ(nodes.find(kA1x)->text, QStringLiteral("renamed"));
    EXPECT_TRUE(nodes.find(kA1)->collapsed);
    EXPECT_FALSE(nodes.find(kA)->collapsed);
    // Parents come before their children, the starting node is left out, and A is listed once
    // although two rows named it.
    EXPECT_EQ(nodes.descendantsOf(kRoot), (QStringList{kA, kA1, kA1x}));
    EXPECT_EQ(nodes.descendantsOf(kA1x), QStringList());
}

TEST(EditIds, WrappingAndShortIds) {
    // Layers come off from the outside in, with spaces trimmed at each one: the round brackets,
    // then the square ones, then the quotes, which leaves abc.
    EXPECT_EQ(stripIdWrapping(QStringLiteral(" ( [ 'abc' ] ) ")), QStringLiteral("abc"));
    // The opening and closing signs must belong together, so a mismatched pair counts as part of
    // the id. A pair around nothing leaves an empty string.
    EXPECT_EQ(stripIdWrapping(QStringLiteral("[abc)")), QStringLiteral("[abc)"));
    EXPECT_EQ(stripIdWrapping(QStringLiteral("``")), QString());
    // A short id is the first eight characters, and an id with fewer is returned whole.
    EXPECT_EQ(shortNodeId(QStringLiteral("abc")), QStringLiteral("abc"));
    EXPECT_EQ(shortNodeId(QStringLiteral("0123456789")), QStringLiteral("01234567"));
}

}  // namespace
}  // namespace tarnwell
