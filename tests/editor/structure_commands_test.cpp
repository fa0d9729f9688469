/*
 * Runs edits of a sheet's node tree through an undo history against a SQL database and compares
 * the rows before and after. A test pushes a command, or a CompoundCommand of several, calls
 * settle() so that the queued database work has run, and then reads the state with everything(),
 * content() or dump(). Undo and redo are driven the same way, in some tests with a step told to
 * throw or with the queue held back by a gate. The fixture's sheet holds root, a, a1, a2 and b,
 * where a1 and a2 belong to the branch of a.
 */
#include "../db/db_test_support.h"
#include "app/core/errors.h"
#include "app/editor/commands/add_node_command.h"
#include "app/editor/commands/delete_node_command.h"
#include "app/editor/commands/rename_node_command.h"
#include "app/editor/commands/reparent_nodes_command.h"
#include "app/editor/compound_command.h"
#include "app/model/stored_json.h"
#include "command_test_support.h"
#include "structure_test_support.h"

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// A node whose note, link, tags, attributes and manual flag a new row must not take over.
MapNode childOfRoot() {
    MapNode node;
    node.id = QStringLiteral("n1");
    node.mapId = QStringLiteral("m1");
    node.sheetId = QStringLiteral("s1");
    node.parentId = QStringLiteral("root");
    node.text = QStringLiteral("New");
    node.noteHtml = QStringLiteral("<p>note</p>");
    node.detailHtml = QStringLiteral("<p>detail</p>");
    node.link = QStringLiteral("https://example.org");
    node.tags = {QStringLiteral("t")};
    node.icons = {QStringLiteral("star")};
    node.attributes = {{QStringLiteral("k"), QStringLiteral("v")}};
    node.positionX = 10;
    node.positionY = 20;
    // Set to true although newRowOf expects 0: the coordinates are written, the manual flag is
    // not.
    node.positionManual = true;
    node.collapsed = true;
    node.positionSide = PositionSide::topOrLeft;
    node.nodeType = NodeType::callout;
    node.createdAt = Timestamp::fromSecondsSinceEpoch(100);
    node.modifiedAt = Timestamp::fromSecondsSinceEpoch(200);
    node.style.shape = NodeShape::bubble;
    return node;
}

// Builds the full row expected after adding the node: note, detail, link, tags, icons and
// attributes come out empty even though childOfRoot() fills them. It dereferences parentId and
// both coordinates, so it must not be given a node that lacks one of them.
SqlRow newRowOf(const MapNode& node) {
    const SqlValue null;
    return {{"id", node.id},
            {"map_id", node.mapId},
            {"sheet_id", node.sheetId},
            {"parent_id", *node.parentId},
            {"node_text", node.text},
            {"note_html", null},
            {"detail_html", null},
            {"image_ref", null},
            {"link", null},
            {"position_x", *node.positionX},
            {"position_y", *node.positionY},
            {"collapsed", qint64(0)},
            {"position_side", QStringLiteral("topOrLeft")},
            {"position_manual", qint64(0)},
            {"node_type", QStringLiteral("callout")},
            {"created_at", qint64(100)},
            {"modified_at", qint64(200)},
            {"style_json", QString::fromStdString(toJsonText(node.style))},
            {"edge_style_json", null},
            {"icons_json", QStringLiteral("[]")},
            {"tags_json", QStringLiteral("[]")},
            {"attributes_json", QStringLiteral("[]")},
            {"cloud_json", null},
            {"task_json", null},
            {"summary_of_json", QStringLiteral("[]")},
            {"localised_style_ref", null},
            {"embedding", null},
            {"origin_id", node.id},
            {"rev_author", QStringLiteral("me-m1")},
            {"rev_counter", qint64(1)},
            {"ext_json", null}};
}

using AddNodeCommandTest = StructureFixture;
using DeleteNodeCommandTest = StructureFixture;

}  // namespace

TEST_F(AddNodeCommandTest, ExecuteWritesOnlyTheNewNodesColumnsAndLogsWhatItAdds) {
    struct Case {
        MapNode node;
        const char* fields;
    };
    // Only positionX is cleared and positionY keeps its 20, yet positioned=false is expected: one
    // coordinate alone does not count as a position.
    MapNode floating = childOfRoot();
    floating.id = QStringLiteral("f1");
    floating.parentId.reset();
    floating.positionX.reset();
    for (const Case& entry :
         {Case{childOfRoot(), "hasParent=true positioned=true"}, Case{floating, "hasParent=false positioned=false"}}) {
        // A new capture for each case, so that the count of one line below covers this push alone.
        LogCapture log;
        auto command = std::make_shared<AddNodeCommand>(database_, history, entry.node);
        EXPECT_EQ(command->label(), QStringLiteral("Add child node"));
        history.push(command);
        settle();
        const QStringList lines = log.linesWith(QStringLiteral("[cmd] add node"));
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].contains(QLatin1String(entry.fields))) << lines[0].toStdString();
    }
    // The counter of 1 in the expected row holds because n1 was the first push; adding f1
    // afterwards must not touch this row.
    EXPECT_EQ(node(QStringLiteral("n1")), newRowOf(childOfRoot()));
}

TEST_F(AddNodeCommandTest, UndoTakesTheNodeWithWhatGrewUnderItAndRedoBringsAllOfItBack) {
    const auto before = everything();
    history.push(std::make_shared<AddNodeCommand>(database_, history, childOfRoot()));
    settle();
    // Rows that arrive after the add and are not undone first.
    addNode(QStringLiteral("n1c"), QStringLiteral("m1"), QStringLiteral("n1"));
    // These rows go straight into the database without passing through the history, so the next
    // undo is still that of the add.
    addChat(QStringLiteral("chat"), QStringLiteral("n1"));
    addContribution(QStringLiteral("contrib"), QStringLiteral("n1c"));
    const QList<SqlRow> grownNodes = dump(QStringLiteral("nodes"));
    const QList<SqlRow> grownChats = dump(QStringLiteral("node_chat_messages"));
    const QList<SqlRow> grownContributions = dump(QStringLiteral("ai_contributions"));

    history.undo();
    settle();
    const auto undone = everything();
    EXPECT_EQ(undone.value("nodes"), before.value("nodes"));
    EXPECT_TRUE(undone.value("node_chat_messages").isEmpty());
    EXPECT_TRUE(undone.value("ai_contributions").isEmpty());
    // The child n1c gets a tombstone as well, although the command itself added only n1.
    EXPECT_EQ(tombstones(QStringLiteral("nodes")), (QStringList{"n1", "n1c"}));

    history.redo();
    settle();
    QList<SqlRow> expectedNodes;
    for (const SqlRow& row : grownNodes) {
        const QString id = std::get<QString>(row.value(QStringLiteral("id")));
        // The prefix matches n1 and n1c, the two rows the redo writes again, so they are expected
        // under the latest counter. The fixture's own nodes must keep the stamps they had.
        expectedNodes << (id.startsWith(QStringLiteral("n1")) ? stampedBy(row, latestCounter()) : row);
    }
    EXPECT_EQ(dump(QStringLiteral("nodes")), expectedNodes);
    EXPECT_EQ(dump(QStringLiteral("node_chat_messages")), grownChats);
    EXPECT_EQ(dump(QStringLiteral("ai_contributions")), grownContributions);
}

// The batch's later step fails on the first undos and writes nothing: the retried undo must still
// keep what had grown under the added node, so that the redo brings it back.
TEST_F(AddNodeCommandTest, AFailedUndoOfABatchRetriedTwiceStillLetsItsRedoBringTheGrownBranchBack) {
    // The test keeps its own pointer to this step so that it can switch the failure on and off
    // after the batch has been pushed.
    auto later = std::make_shared<TracingCommand>(QStringLiteral("later"), std::make_shared<QStringList>());
    history.push(std::make_shared<CompoundCommand>(
        CompoundCommand::Steps{std::make_shared<AddNodeCommand>(database_, history, childOfRoot()), later},
        QStringLiteral("Add child node")));
    settle();
    addNode(QStringLiteral("n1c"), QStringLiteral("m1"), QStringLiteral("n1"));
    addChat(QStringLiteral("chat"), QStringLiteral("n1c"));
    const auto grown = content();

    later->failUndo = true;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // The failure comes out of undo() itself. The entry must stay undoable and the grown
        // branch untouched, and the second round starts from whatever the first left in the
        // commands.
        EXPECT_THROW(history.undo(), std::runtime_error);
        settle();
        EXPECT_TRUE(history.canUndo());
        EXPECT_EQ(content(), grown);
    }
    later->failUndo = false;
    history.undo();
    settle();
    EXPECT_EQ(ids(QStringLiteral("nodes")), (QStringList{"a", "a1", "a2", "b", "root"}));
    history.redo();
    settle();
    // Compared with content() because a redo writes the nodes under a new stamp, which a
    // comparison of whole rows would report as a difference.
    EXPECT_EQ(content(), grown);
}

TEST_F(DeleteNodeCommandTest, UndoPutsBackTheBranchWithEverythingHangingOnItAndRedoTakesItAgain) {
    // The edge has one end in the branch and one outside, and the boundary below names a node of
    // each kind, so the delete must tell the two apart.
    addEdge(QStringLiteral("e1"), QStringLiteral("a1"), QStringLiteral("b"));
    addChat(QStringLiteral("chat"), QStringLiteral("a"));
    addContribution(QStringLiteral("contrib"), QStringLiteral("a2"));
    addBoundary(QStringLiteral("bd"), QStringLiteral(R"(["a","b"])"));
    const auto before = everything();
    const auto beforeContent = content();
    auto command = std::make_shared<DeleteNodeCommand>(database_, history, nodeFromDb("a"), QStringLiteral("root"));
    EXPECT_EQ(command->label(), QStringLiteral("Delete node"));

    history.push(command);
    settle();
    const auto deleted = content();
    EXPECT_EQ(ids(QStringLiteral("nodes")), (QStringList{"b", "root"}));
    EXPECT_TRUE(deleted.value("edges").isEmpty());
    EXPECT_TRUE(deleted.value("node_chat_messages").isEmpty());
    EXPECT_TRUE(deleted.value("ai_contributions").isEmpty());
    // The boundary itself survives the delete; only the id of the deleted node is taken out, so
    // ["a","b"] becomes ["b"].
    EXPECT_EQ(scalar(QStringLiteral("SELECT node_ids_json FROM boundaries")), SqlValue(QStringLiteral(R"(["b"])")));
    EXPECT_EQ(tombstones(QStringLiteral("nodes")), (QStringList{"a", "a1", "a2"}));
    // The edge goes because its a1 end is gone, even though b is still there.
    EXPECT_EQ(tombstones(QStringLiteral("edges")), (QStringList{"e1"}));

    history.undo();
    settle();
    EXPECT_EQ(content(), beforeContent);
    // Chats and contributions come back with their own stamps; the rest under a stamp of this map.
    EXPECT_EQ(dump(QStringLiteral("node_chat_messages")), before.value("node_chat_messages"));
    EXPECT_EQ(dump(QStringLiteral("ai_contributions")), before.value("ai_contributions"));
    for (const char* id : {"a", "a1", "a2"}) {
        const SqlRow restored = node(QString::fromLatin1(id));
        // The row is compared with itself restamped under its own counter, so this checks the rest
        // of the stamp and leaves the counter's value open.
        EXPECT_EQ(restored, stampedBy(restored, std::get<qint64>(restored.value(QStringLiteral("rev_counter")))));
    }

    history.redo();
    settle();
    EXPECT_EQ(content(), deleted);
}

TEST_F(DeleteNodeCommandTest, AnUndoIssuedBeforeTheDeleteRanRestoresFromTheDeletesSnapshot) {
    addChat(QStringLiteral("chat"), QStringLiteral("a1"));
    const auto before = content();
    ManualGate gate;
    // Occupies the queue until the gate opens, so the delete pushed next cannot have run when
    // undo() is called. The gate is captured by reference and must therefore be opened, and the
    // queue settled, before the test returns.
    history.dbWorkQueue()->enqueue([&gate]() -> QCoro::Task<> { co_await gate.wait(); });
    history.push(std::make_shared<DeleteNodeCommand>(database_, history, nodeFromDb("a"), QStringLiteral("root")));
    // No snapshot of the branch exists yet at this point. The undo has to read it when its own
    // turn in the queue comes, after the delete has taken it.
    history.undo();
    gate.open();
    settle();
    EXPECT_EQ(content(), before);
}

// A delete whose write failed is taken off the history: an undo queued behind it is skipped, and none
// can be asked for afterwards.
TEST_F(DeleteNodeCommandTest, AFailedDeleteIsTakenOffTheHistoryAndLeavesTheNodeAsItWas) {
    struct Case {
        const char* name;
        bool undoQueuedBehindTheDelete;
        // One line for the failed delete, and a second one when an undo was already queued behind
        // it.
        int failureLines;
    };
    for (const Case& entry :
         {Case{"undo after the failure", false, 1}, Case{"undo queued behind the delete", true, 2}}) {
        SCOPED_TRACE(entry.name);
        // The failure hits a2, which lies inside the branch and is not the node named in the
        // command, so a delete that stopped half way would show up as missing rows.
        failOn(QStringLiteral("DELETE"), QStringLiteral("nodes"), QStringLiteral("OLD.id = 'a2'"));
        const auto before = everything();
        LogCapture log;
        ManualGate gate;
        if (entry.undoQueuedBehindTheDelete)
            history.dbWorkQueue()->enqueue([&gate]() -> QCoro::Task<> { co_await gate.wait(); });
        history.push(std::make_shared<DeleteNodeCommand>(database_, history, nodeFromDb("a"), QStringLiteral("root")));
        // Lets the delete fail first, so that undo() then finds an empty history. In the other
        // case the gate still holds the queue and undo() is accepted while the delete is waiting.
        if (!entry.undoQueuedBehindTheDelete) settle();
        history.undo();
        gate.open();
        settle();
        EXPECT_EQ(log.linesWith(QStringLiteral("[cmd] database work failed")).size(), entry.failureLines);
        EXPECT_FALSE(history.canUndo());
        // The undo that was queued must not leave the failed delete behind as something to redo.
        EXPECT_FALSE(history.canRedo());
        EXPECT_EQ(everything(), before);
    }
}

// The batch's later step fails on its first runs and writes nothing; a failed run must leave nothing
// of the batch applied, and the run that succeeds must keep the delete's real snapshot.
TEST_F(DeleteNodeCommandTest, AFailedRedoOfABatchRetriedTwiceStillLetsItsUndoBringTheBranchBack) {
    addChat(QStringLiteral("chat"), QStringLiteral("a1"));
    const auto before = content();
    auto later = std::make_shared<TracingCommand>(QStringLiteral("later"), std::make_shared<QStringList>());
    history.push(std::make_shared<CompoundCommand>(
        CompoundCommand::Steps{
            std::make_shared<DeleteNodeCommand>(database_, history, nodeFromDb("a"), QStringLiteral("root")), later},
        QStringLiteral("Delete node")));
    settle();
    const auto deleted = content();
    history.undo();
    settle();
    // An ASSERT because the rounds below compare against this state and would mean nothing if the
    // first undo had not restored it.
    ASSERT_EQ(content(), before);

    later->failExecute = true;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // The delete belongs to the same batch as the failing step, so unchanged content shows
        // that its work was taken back too.
        EXPECT_THROW(history.redo(), std::runtime_error);
        settle();
        EXPECT_TRUE(history.canRedo());
        EXPECT_EQ(content(), before);
    }
    later->failExecute = false;
    history.redo();
    settle();
    EXPECT_EQ(content(), deleted);
    // This undo depends on the snapshot from the run that succeeded; one overwritten by a failed
    // run could not bring back a, its children and the chat.
    history.undo();
    settle();
    EXPECT_EQ(content(), before);
}

namespace {

enum class HistoryPhase { undo, redo };

// Lets one test body cover both directions: step() moves the history in the direction under test,
// and stack() is the list that the entry leaves when that step succeeds.
class EntryFailingHalfWayTest : public StructureFixture, public testing::WithParamInterface<HistoryPhase> {
protected:
    bool undoing() const { return GetParam() == HistoryPhase::undo; }
    void step() { undoing() ? history.undo() : history.redo(); }
    // Returns a reference to the live list, so a caller that wants to compare it later has to take
    // a copy first.
    const QList<std::shared_ptr<EditCommand>>& stack() const {
        return undoing() ? history.undoStack() : history.redoStack();
    }
};

}  // namespace

// An entry of several steps whose middle one throws on undo or redo: every step that ran in that run
// is taken back in the same transaction, so the map is exactly as before and the entry stays put.
TEST_P(EntryFailingHalfWayTest, LeavesTheMapAsBeforeAndARetryGoesThrough) {
    addChat(QStringLiteral("chat"), QStringLiteral("a1"));
    auto middle = std::make_shared<TracingCommand>(QStringLiteral("middle"), std::make_shared<QStringList>());
    // The failing step has working steps on both sides, so some real work has been done by the
    // time it throws, whichever end the run starts from.
    history.push(std::make_shared<CompoundCommand>(
        CompoundCommand::Steps{
            std::make_shared<AddNodeCommand>(database_, history, childOfRoot()),
            std::make_shared<DeleteNodeCommand>(database_, history, nodeFromDb("a"), QStringLiteral("root")), middle,
            std::make_shared<RenameNodeCommand>(database_, history, nodeFromDb("b"), QStringLiteral("Renamed"))},
        QStringLiteral("AI changes")));
    settle();
    // For the redo case the entry must first be moved to the redo stack, with the middle step
    // still working.
    if (!undoing()) {
        history.undo();
        settle();
    }
    const auto before = content();
    // Plain auto makes a copy here; a reference would compare the stack with itself after the
    // failure.
    const auto stackBefore = stack();

    (undoing() ? middle->failUndo : middle->failExecute) = true;
    EXPECT_THROW(step(), std::runtime_error);
    settle();
    EXPECT_EQ(content(), before);
    EXPECT_EQ(stack(), stackBefore);

    (undoing() ? middle->failUndo : middle->failExecute) = false;
    step();
    settle();
    // The batch is the one entry in the history, so a step that went through leaves this stack
    // empty.
    EXPECT_TRUE(stack().isEmpty());
    // Undone, the five nodes of the fixture are back and n1 is gone; redone, the branch of a is
    // gone and n1 is there.
    EXPECT_EQ(ids(QStringLiteral("nodes")),
              undoing() ? (QStringList{"a", "a1", "a2", "b", "root"}) : (QStringList{"b", "n1", "root"}));
    EXPECT_EQ(scalar(QStringLiteral("SELECT node_text FROM nodes WHERE id = 'b'")),
              SqlValue(undoing() ? QStringLiteral("text b") : QStringLiteral("Renamed")));
}

INSTANTIATE_TEST_SUITE_P(UndoAndRedo, EntryFailingHalfWayTest, testing::Values(HistoryPhase::undo, HistoryPhase::redo),
                         [](const testing::TestParamInfo<HistoryPhase>& info) {
                             // Becomes the last part of the test's name, so a failure report shows
                             // the direction that broke.
                             return info.param == HistoryPhase::undo ? "Undo" : "Redo";
                         });

TEST_F(DeleteNodeCommandTest, ABatchWithARefusingStepWritesAndFilesNothing) {
    const auto before = everything();
    const MapNode a = nodeFromDb("a");
    QList<MapNode> sheetNodes;
    for (const char* id : {"root", "a", "a1", "a2", "b"}) sheetNodes.append(nodeFromDb(id));
    // Two steps that must be refused: deleting the sheet's root, and moving a and a1 under a1,
    // which is itself one of the moved nodes and lies in the branch of a.
    const std::shared_ptr<EditCommand> refusing[] = {
        std::make_shared<DeleteNodeCommand>(database_, history, nodeFromDb("root"), QStringLiteral("root")),
        std::make_shared<ReparentNodesCommand>(database_, history, QList<MapNode>{a, nodeFromDb("a1")},
                                               QStringLiteral("a1"), sheetNodes, QStringLiteral("root"), nullptr)};
    for (const auto& step : refusing) {
        // The valid delete comes first, so the batch must be refused as a whole before that step
        // has written anything.
        auto batch = std::make_shared<CompoundCommand>(
            CompoundCommand::Steps{std::make_shared<DeleteNodeCommand>(database_, history, a, QStringLiteral("root")),
                                   step},
            QStringLiteral("Delete node"));
        EXPECT_THROW(history.push(batch), UserFacingError);
    }
    settle();
    // Checked after both batches, so neither of them may have left an entry in the history.
    EXPECT_FALSE(history.canUndo());
    EXPECT_EQ(everything(), before);
}

TEST_F(DeleteNodeCommandTest, TheSheetsRootIsRefusedBeforeAnythingIsWrittenOrFiled) {
    const auto before = everything();
    // The node's id equals the root id passed as the last argument, which is what makes this
    // delete a refused one.
    auto command = std::make_shared<DeleteNodeCommand>(database_, history, nodeFromDb("root"), QStringLiteral("root"));
    EXPECT_THROW(history.push(command), UserFacingError);
    // Asked before settle(), since the refusal comes straight out of push() and does not wait for
    // the queue. The settle() that follows gives any work queued by mistake the chance to show up
    // in the rows.
    EXPECT_FALSE(history.canUndo());
    settle();
    EXPECT_EQ(everything(), before);
}
