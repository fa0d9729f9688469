/*
 * Checks that a paste writes the right rows and that undo and redo reverse and repeat it, for a
 * copy inside one map and for a cut from another. A test builds the pasted nodes, hands them to
 * the command with the sheet's present nodes and a size measurer, pushes it on the history and
 * reads the tables back. The database work runs on a queue, so rows are read after settle().
 * Snapshots taken before a push or an undo are the yardstick for the state that must come back.
 */
#include "app/editor/commands/paste_nodes_command.h"
#include "app/editor/map_clipboard.h"
#include "../db/db_test_support.h"
#include "app/editor/relayout.h"
#include "command_test_support.h"
#include "editor_fixtures.h"
#include "structure_test_support.h"

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// kMark and kRunMark must be gone from a pasted copy, while kUserAttribute must survive. A test
// that stores the copies therefore expects just the owner entry in attributes_json.
const NodeAttribute kMark{QStringLiteral("twl.analysisKey"), QStringLiteral("k1")};
const NodeAttribute kRunMark{QStringLiteral("twl.analysisRunId"), QStringLiteral("run")};
const NodeAttribute kUserAttribute{QStringLiteral("owner"), QStringLiteral("me")};

MapNode copyOf(const QString& id, const QString& parentId) {
    MapNode node = makeNode(id, parentId);
    node.mapId = QStringLiteral("m1");
    node.sheetId = QStringLiteral("s1");
    node.createdAt = Timestamp::fromSecondsSinceEpoch(50);
    node.modifiedAt = Timestamp::fromSecondsSinceEpoch(60);
    // The user attribute sits between the two marks, so the stripping has to drop entries on both
    // sides of it and keep the middle one.
    node.attributes = {kMark, kUserAttribute, kRunMark};
    return node;
}

// A copy of a branch for pasting under b: c ─ c1, c2. The copy's root still carries a hand-placed
// position from its source.
QList<MapNode> copiedBranch() {
    MapNode top = copyOf(QStringLiteral("c"), QStringLiteral("b"));
    // The layout must replace this position. If the paste kept it, the row would show 900/900 with
    // position_manual 1 instead of the computed place and 0.
    top.positionX = 900;
    top.positionY = 900;
    top.positionManual = true;
    return {top, copyOf(QStringLiteral("c1"), QStringLiteral("c")), copyOf(QStringLiteral("c2"), QStringLiteral("c"))};
}

class PasteNodesCommandTest : public StructureFixture {
protected:
    // Reads the rows as they are at the time of the call, so it has to run before the push to give
    // the sheet without the pasted nodes.
    QList<MapNode> sheetNodes() {
        QList<MapNode> nodes;
        for (const char* id : {"root", "a", "a1", "a2", "b"}) nodes << nodeFromDb(QString::fromLatin1(id));
        return nodes;
    }
    // Pass the sheet's nodes together with the pasted ones: the layout places the new nodes among
    // the old and needs sizes for both.
    std::shared_ptr<NodeSizeMeasurer> measurerFor(const QList<MapNode>& nodes) {
        return std::make_shared<NodeSizeMeasurer>(fixedSizeMeasurer(nodes, {QStringLiteral("root")}));
    }
    // Defined further down, beside the cut tests that use it.
    void addSourceMap();
    // std::get throws when the column is NULL or not text, so a missing value fails the test
    // instead of passing as an empty string.
    QString attributesOf(const QString& id) {
        return std::get<QString>(scalar(QStringLiteral("SELECT attributes_json FROM nodes WHERE id = ?"), {id}));
    }
};

}  // namespace

// The pasted node lies in m1/s1, and marks stay when there is something pasted, something cut, and
// the cut sources share that map and sheet. In the third case the first source matches but the
// second is on s2, so one stray source is enough to lose the marks.
TEST(PasteKeepsAnalysisMarks, OnlyACutFromTheFirstPastedNodesMapAndSheetKeepsThem) {
    const MapNode pasted = copyOf(QStringLiteral("p"), QStringLiteral("b"));
    const auto source = [](const char* mapId, const char* sheetId) {
        MapNode node = makeNode(QStringLiteral("x"));
        node.mapId = QString::fromLatin1(mapId);
        node.sheetId = QString::fromLatin1(sheetId);
        return node;
    };
    struct Case {
        const char* name;
        QList<MapNode> pasted;
        QList<MapNode> cut;
        bool keeps;
    };
    for (const Case& entry : {
             // An empty cut list is what tells a copy from a cut.
             Case{"copy", {pasted}, {}, false},
             Case{"cut on the same sheet", {pasted}, {source("m1", "s1"), source("m1", "s1")}, true},
             Case{"cut with one source on another sheet", {pasted}, {source("m1", "s1"), source("m1", "s2")}, false},
             Case{"cut from another map", {pasted}, {source("m2", "s1")}, false},
             Case{"nothing pasted", {}, {source("m1", "s1")}, false},
         }) {
        EXPECT_EQ(pasteKeepsAnalysisMarks(entry.pasted, entry.cut), entry.keeps) << entry.name;
    }
}

TEST_F(PasteNodesCommandTest, ACopyIsPlacedByTheLayoutWithoutMarksAndARedoRestoresWhatItsUndoTook) {
    const QList<MapNode> sheet = sheetNodes();
    const QList<MapNode> branch = copiedBranch();
    // The command and the expected layout below share this measurer, so a difference in position
    // cannot come from different sizes.
    auto measurer = measurerFor(sheet + branch);
    const auto before = content();
    auto command =
        std::make_shared<PasteNodesCommand>(database_, history, branch, sheet, QStringLiteral("root"), measurer);
    EXPECT_EQ(command->label(), QStringLiteral("Paste copy"));

    history.push(command);
    settle();
    QList<MapNode> unmarked;
    // The expected positions are computed from nodes without marks, the form in which the command
    // must store them.
    for (const MapNode& node : branch) unmarked << node.withoutAnalysisMarks();
    const QHash<QString, MapNode> placed =
        relayoutMovedNodes(sheet + unmarked, {QStringLiteral("c"), QStringLiteral("c1"), QStringLiteral("c2")},
                           QStringLiteral("root"), *measurer);
    // Read after settle() and before further rows are added, so it is the counter of the paste
    // itself.
    const qint64 pasteCounter = latestCounter();
    for (const MapNode& node : branch) {
        SCOPED_TRACE(node.id.toStdString());
        const SqlRow row = this->node(node.id);
        EXPECT_EQ(row.value(QStringLiteral("position_x")), SqlValue(*placed.value(node.id).positionX));
        EXPECT_EQ(row.value(QStringLiteral("position_y")), SqlValue(*placed.value(node.id).positionY));
        EXPECT_EQ(row.value(QStringLiteral("position_manual")), SqlValue(qint64(0)));
        EXPECT_EQ(attributesOf(node.id), QStringLiteral(R"([{"key":"owner","value":"me"}])"));
        // The row is compared with its own stamped form, so just the stamp can differ. Using one
        // counter for c, c1 and c2 shows that they were inserted under a single stamp.
        EXPECT_EQ(row, stampedBy(row, pasteCounter)) << "one stamped insert for all copies";
    }
    // What the copies gain before the paste is undone.
    addEdge(QStringLiteral("e2"), QStringLiteral("c1"), QStringLiteral("b"));
    addChat(QStringLiteral("chat"), QStringLiteral("c"));
    addContribution(QStringLiteral("contrib"), QStringLiteral("c2"));
    addBoundary(QStringLiteral("bd"), QStringLiteral(R"(["c2","b"])"));
    const auto grown = content();
    // content() matches after the redo although the copies then carry new stamps, so it cannot
    // reveal a changed stamp. These full dumps do that for chats and contributions.
    const QList<SqlRow> grownChats = dump(QStringLiteral("node_chat_messages"));
    const QList<SqlRow> grownContributions = dump(QStringLiteral("ai_contributions"));

    history.undo();
    settle();
    EXPECT_EQ(nodeIdsOfMap(QStringLiteral("m1")), (QStringList{"a", "a1", "a2", "b", "root"}));
    EXPECT_EQ(tombstones(QStringLiteral("nodes")), (QStringList{"c", "c1", "c2"}));
    EXPECT_EQ(tombstones(QStringLiteral("edges")), (QStringList{"e2"}));
    const auto undone = content();
    // Only the nodes are compared with the earlier state, because the boundary added since then
    // outlives the undo.
    EXPECT_EQ(undone.value("nodes"), before.value("nodes"));
    EXPECT_TRUE(undone.value("node_chat_messages").isEmpty());
    EXPECT_TRUE(undone.value("ai_contributions").isEmpty());
    // The boundary is trimmed, not deleted: ["c2","b"] loses c2 and keeps b.
    EXPECT_EQ(scalar(QStringLiteral("SELECT node_ids_json FROM boundaries")), SqlValue(QStringLiteral(R"(["b"])")));

    history.redo();
    settle();
    EXPECT_EQ(content(), grown);
    // Chats and contributions keep their own stamps; the copies are stamped anew by this map.
    EXPECT_EQ(dump(QStringLiteral("node_chat_messages")), grownChats);
    EXPECT_EQ(dump(QStringLiteral("ai_contributions")), grownContributions);
    for (const MapNode& node : branch) {
        const SqlRow row = this->node(node.id);
        const qint64 counter = std::get<qint64>(row.value(QStringLiteral("rev_counter")));
        // The redo is a new write and needs a higher counter than the paste; reusing the old one
        // would make the restored rows look no newer than their first insert.
        EXPECT_GT(counter, pasteCounter);
        EXPECT_EQ(row, stampedBy(row, counter));
    }
}

// Map m2 holds the branch x ─ x1 beside y, with a chat, a contribution, a relation and a boundary
// inside the branch and a relation and a boundary that also reach y.
void PasteNodesCommandTest::addSourceMap() {
    addMap(QStringLiteral("m2"), /*shared=*/true);
    addSheet(QStringLiteral("s2"), QStringLiteral("m2"), QStringLiteral("r2"));
    addNode(QStringLiteral("r2"), QStringLiteral("m2"), {}, QStringLiteral("s2"));
    addNode(QStringLiteral("x"), QStringLiteral("m2"), QStringLiteral("r2"), QStringLiteral("s2"));
    addNode(QStringLiteral("x1"), QStringLiteral("m2"), QStringLiteral("x"), QStringLiteral("s2"));
    addNode(QStringLiteral("y"), QStringLiteral("m2"), QStringLiteral("r2"), QStringLiteral("s2"));
    addChat(QStringLiteral("chat"), QStringLiteral("x1"), QStringLiteral("m2"));
    addContribution(QStringLiteral("contrib"), QStringLiteral("x"), QStringLiteral("m2"));
    const QString edge = QStringLiteral(
        "INSERT INTO edges (id, map_id, sheet_id, source_id, target_id, label) VALUES (?, 'm2', 's2', ?, ?, 'rel')");
    run(edge, {QStringLiteral("inside"), QStringLiteral("x"), QStringLiteral("x1")});
    // Its end y stays in m2, so the move has to drop this edge, while the one from x to x1 travels
    // along.
    run(edge, {QStringLiteral("outward"), QStringLiteral("x1"), QStringLiteral("y")});
    const QString boundary = QStringLiteral(
        "INSERT INTO boundaries (id, map_id, sheet_id, node_ids_json, title) VALUES (?, 'm2', 's2', ?, 'B')");
    run(boundary, {QStringLiteral("around"), QStringLiteral(R"(["x","x1"])")});
    // Here x1 leaves and y stays, so the boundary remains in m2 with ["y"]. The one above holds
    // just moved nodes and goes with them whole.
    run(boundary, {QStringLiteral("mixed"), QStringLiteral(R"(["x1","y"])")});
}

TEST_F(PasteNodesCommandTest, ACutFromAnotherMapMovesItsNodesWithWhatHangsOnThemAndUndoMovesThemBack) {
    addSourceMap();
    // Read while the branch is still in m2, since these rows are what the undo has to put back.
    const QList<MapNode> sources{nodeFromDb(QStringLiteral("x")), nodeFromDb(QStringLiteral("x1"))};
    // The moved nodes keep their ids but belong to m1/s1, with x now under b and x1 still under x.
    const QList<MapNode> moved = moveBranchForPaste(QStringLiteral("m1"), QStringLiteral("b"), QStringLiteral("x"),
                                                    QStringLiteral("s1"), sources, *clock_);
    const QList<MapNode> sheet = sheetNodes();
    const auto before = content();
    int doneCalls = 0;
    auto command =
        std::make_shared<PasteNodesCommand>(database_, history, moved, sheet, QStringLiteral("root"),
                                            measurerFor(sheet + moved), sources, [&doneCalls] { ++doneCalls; });
    EXPECT_EQ(command->label(), QStringLiteral("Paste cut"));

    // Shared by the first execution and the redo, so both are held to the same result. Joining
    // columns with ':' lets one scalar check the map together with the node or sheet.
    const auto expectMoved = [&] {
        EXPECT_EQ(nodeIdsOfMap(QStringLiteral("m2")), (QStringList{"r2", "y"}));
        EXPECT_EQ(nodeIdsOfMap(QStringLiteral("m1")), (QStringList{"a", "a1", "a2", "b", "root", "x", "x1"}));
        EXPECT_EQ(node(QStringLiteral("x")).value(QStringLiteral("parent_id")), SqlValue(QStringLiteral("b")));
        EXPECT_EQ(node(QStringLiteral("x1")).value(QStringLiteral("sheet_id")), SqlValue(QStringLiteral("s1")));
        EXPECT_EQ(scalar(QStringLiteral("SELECT map_id || ':' || node_id FROM node_chat_messages WHERE id = 'chat'")),
                  SqlValue(QStringLiteral("m1:x1")));
        EXPECT_EQ(scalar(QStringLiteral("SELECT map_id || ':' || node_id FROM ai_contributions WHERE id = 'contrib'")),
                  SqlValue(QStringLiteral("m1:x")));
        EXPECT_EQ(scalar(QStringLiteral("SELECT map_id || ':' || sheet_id FROM edges WHERE id = 'inside'")),
                  SqlValue(QStringLiteral("m1:s1")));
        EXPECT_EQ(count(QStringLiteral("edges")), 1) << "a relation to y cannot reach into another map";
        EXPECT_EQ(scalar(QStringLiteral("SELECT map_id || ':' || sheet_id || ':' || node_ids_json FROM boundaries "
                                        "WHERE id = 'around'")),
                  SqlValue(QStringLiteral(R"(m1:s1:["x","x1"])")));
        EXPECT_EQ(scalar(QStringLiteral("SELECT node_ids_json FROM boundaries WHERE id = 'mixed'")),
                  SqlValue(QStringLiteral(R"(["y"])")));
    };

    struct Step {
        const char* name;
        std::function<void()> run;
    };
    // The order matters: the undo reverses what the first step moved, and the comparison after the
    // loop relies on ending there.
    for (const Step& step : {Step{"execute", [&] { history.push(command); }}, Step{"undo", [&] { history.undo(); }}}) {
        SCOPED_TRACE(step.name);
        ManualGate gate;
        // This task blocks the queue until the gate opens, so the command's work waits behind it.
        // Without it the work might finish early, and the check that the callback has not yet run
        // would prove nothing.
        history.dbWorkQueue()->enqueue([&gate]() -> QCoro::Task<> { co_await gate.wait(); });
        const int callsBefore = doneCalls;
        step.run();
        EXPECT_EQ(doneCalls, callsBefore) << "the source map must not reload before the work ran";
        gate.open();
        settle();
        // One call per step: the count goes from 0 to 1 on execute and from 1 to 2 on undo.
        EXPECT_EQ(doneCalls, callsBefore + 1);
        // The conversion to std::string compares the text; two const char pointers would be
        // compared by address.
        if (std::string(step.name) == "execute") expectMoved();
    }
    EXPECT_EQ(content(), before);

    // A redo moves the branch again, with everything that came back with it.
    history.redo();
    settle();
    expectMoved();
}

TEST_F(PasteNodesCommandTest, ACutWhoseNodesCannotBeStoredLeavesItsSourcesInPlaceAndItsUndoTakesNothing) {
    addSourceMap();
    const QList<MapNode> sources{nodeFromDb(QStringLiteral("x")), nodeFromDb(QStringLiteral("x1"))};
    const QList<MapNode> moved = moveBranchForPaste(QStringLiteral("m1"), QStringLiteral("b"), QStringLiteral("x"),
                                                    QStringLiteral("s1"), sources, *clock_);
    // The trigger refuses x1 in m1 but not x, so a move that is not rolled back whole would leave
    // x in the wrong map. Writes to m2 stay possible, so a mistaken undo would show up too.
    failOn(QStringLiteral("INSERT"), QStringLiteral("nodes"), QStringLiteral("NEW.id = 'x1' AND NEW.map_id = 'm1'"));
    const auto before = everything();
    LogCapture log;
    history.push(std::make_shared<PasteNodesCommand>(database_, history, moved, sheetNodes(), QStringLiteral("root"),
                                                     measurerFor(sheetNodes() + moved), sources));
    settle();
    EXPECT_EQ(log.linesWith(QStringLiteral("[cmd] database work failed")).size(), 1);
    EXPECT_EQ(everything(), before);
    // Nothing was moved, so this undo must not delete the ids x and x1, which still belong to the
    // sources in m2.
    history.undo();
    settle();
    EXPECT_EQ(everything(), before) << "an undo of a move that never happened took the sources";
}
