/*
 * Drives cut, copy, paste and undo through canvases opened on a real database and compares the
 * rows before and after. Each canvas is built on the fixture's one scope, so what is put on the
 * clipboard through one canvas can be pasted through another, on a different sheet or map. A paste
 * is asynchronous: the write is followed by a reload, and the tests pump reloads until the canvas
 * shows the result before they read the tables. Undo runs against the history of the map that was
 * pasted into.
 */
#include "app/editor/map_canvas_state.h"
#include "app/editor/undo_actions.h"

#include "canvas_test_support.h"

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// Map m1: sheet s1 as in CanvasFixture, with a chat on a1, a contribution on a, a relation a1→a2
// and a boundary [a1, a2] inside the branch of a, a relation a2→b and a boundary [a, c] reaching
// out of it; sheet s2: root2 ─ t. Map m2: sheet s9: r9 ─ x ─ x1, r9 ─ y, with a chat on x1 and a
// relation x→x1.
class CanvasClipboardTest : public CanvasFixture {
protected:
    void SetUp() override {
        CanvasFixture::SetUp();
        addSheet("s2", "m1", "root2");
        // Places s2 after s1, so that sheet index 1 of m1 opens s2; the tests that span two sheets
        // rely on this order.
        run("UPDATE sheets SET display_order = 1 WHERE id = 's2'");
        addNode("root2", "m1", {}, "s2");
        addNode("t", "m1", "root2", "s2");
        addChat("chat-a1", "m1", "a1");
        run("INSERT INTO ai_contributions (id, node_id, map_id, contribution_type, model_name, added_at) "
            "VALUES ('contrib-a', 'a', 'm1', 'expand', 'model', 5)");
        addEdge("inside", "m1", "s1", "a1", "a2");
        addEdge("outward", "m1", "s1", "a2", "b");
        addBoundary("around", "m1", "s1", R"(["a1","a2"])");
        addBoundary("mixed", "m1", "s1", R"(["a","c"])");

        addMap("m2");
        addSheet("s9", "m2", "r9");
        addNode("r9", "m2", {}, "s9");
        addNode("x", "m2", "r9", "s9");
        addNode("x1", "m2", "x", "s9");
        addNode("y", "m2", "r9", "s9");
        addChat("chat-x1", "m2", "x1");
        addEdge("x-rel", "m2", "s9", "x", "x1");
    }

    void addChat(const char* id, const char* mapId, const char* nodeId) {
        run("INSERT INTO node_chat_messages (id, map_id, node_id, role, content, created_at) "
            "VALUES (?, ?, ?, 'user', 'hi', 5)",
            {QString(id), QString(mapId), QString(nodeId)});
    }
    void addEdge(const char* id, const char* mapId, const char* sheetId, const char* source, const char* target) {
        run("INSERT INTO edges (id, map_id, sheet_id, source_id, target_id) VALUES (?, ?, ?, ?, ?)",
            {QString(id), QString(mapId), QString(sheetId), QString(source), QString(target)});
    }
    // The members are stored as JSON text exactly as passed. Later checks compare that text as a
    // string, so an added space between the ids would make them fail.
    void addBoundary(const char* id, const char* mapId, const char* sheetId, const char* members) {
        run("INSERT INTO boundaries (id, map_id, sheet_id, node_ids_json) VALUES (?, ?, ?, ?)",
            {QString(id), QString(mapId), QString(sheetId), QString(members)});
    }

    // Builds a canvas on a freshly read document. The viewport size is set by hand because no
    // widget is there to supply one. Canvases opened side by side keep their own layout and
    // selection but share the scope, and with it the clipboard and the histories.
    std::unique_ptr<MapCanvasState> open(const char* mapId, int sheetIndex) {
        MapDocument document = runTask(scope.read(mapDocumentProvider(QString(mapId)))->document());
        auto state = std::make_unique<MapCanvasState>(&scope, std::move(document), sheetIndex, timers.timing());
        state->view().setViewportSize(QSizeF(800, 600));
        return state;
    }
    // A node hidden by a cut has no entry in the layout positions, so this tells what is shown. It
    // is a different question from findNode, which the tests use to see whether a node has left
    // the canvas's sheet.
    bool laidOut(const MapCanvasState& state, const char* id) { return state.layout().positions.contains(QString(id)); }
    // The value must be text: std::get throws when the variant holds another type, so a count or a
    // NULL cannot be read this way.
    QString text(const QString& sql) { return std::get<QString>(scalar(sql)); }
    // Every row a move can touch, without the stamp columns that a restore writes anew.
    QMap<QString, QList<SqlRow>> content() {
        // Keyed by table name, so comparing two snapshots checks five tables in one step. A row
        // that an undo fails to return, or returns with a changed column, makes them unequal.
        QMap<QString, QList<SqlRow>> tables;
        for (const char* table : {"nodes", "edges", "node_chat_messages", "ai_contributions", "boundaries"}) {
            QList<SqlRow> rows = dump(QString(table));
            for (SqlRow& row : rows)
                for (const char* stamp : {"origin_id", "rev_author", "rev_counter"}) row.remove(QString(stamp));
            tables.insert(QString(table), rows);
        }
        return tables;
    }
    // Histories are kept per map. The default is m1 because the pastes in these tests land there,
    // even when the cut branch comes from m2.
    std::shared_ptr<UndoHistory> history(const char* mapId = "m1") { return scope.read(undoHistoryFor(QString(mapId))); }
};

TEST_F(CanvasClipboardTest, ACutHidesItsBranchOnItsOwnSheetOnlyUntilTheClipboardChanges) {
    auto sheet1 = open("m1", 0);
    auto sheet2 = open("m1", 1);
    auto other = open("m2", 0);
    // Selects the node that is about to be cut, so that the test can see the cut drop a selection
    // which would otherwise point at a hidden node.
    sheet1->selection().select(QString("a"));
    const double topBefore = sheet1->view().insets().top;

    sheet1->clipboard().cut("root");
    EXPECT_FALSE(sheet1->clipboard().notifier()->state()) << "the sheet's root was put on the clipboard";

    sheet1->clipboard().cut("a");
    for (const char* hidden : {"a", "a1", "a2"}) EXPECT_FALSE(laidOut(*sheet1, hidden)) << hidden;
    EXPECT_TRUE(laidOut(*sheet1, "b"));
    EXPECT_FALSE(sheet1->selection().nodeId());
    // While a cut is pending the view keeps 56 more units free at the top than before, measured
    // against the value read earlier rather than a fixed total.
    EXPECT_EQ(sheet1->view().insets().top, topBefore + 56);
    EXPECT_TRUE(laidOut(*sheet2, "t"));
    EXPECT_TRUE(laidOut(*other, "x")) << "a cut in one map hid a node of another";

    // The clipboard holds one entry, so copying b replaces the cut of a. Nothing was written for
    // the cut, which is why the branch can reappear without a reload.
    sheet1->clipboard().copy("b");
    EXPECT_TRUE(laidOut(*sheet1, "a1")) << "a copy must bring the cut branch back";
    sheet1->clipboard().cut("a");
    sheet1->clipboard().notifier()->clear();
    EXPECT_TRUE(laidOut(*sheet1, "a1"));
    EXPECT_FALSE(sheet1->clipboard().canPaste("b"));
}

TEST_F(CanvasClipboardTest, ACutPastedOnItsOwnSheetMovesTheBranchAndOneUndoTakesItBack) {
    auto state = open("m1", 0);
    // The leaf a2 is cut here, so the refusals below come from the target alone: its present
    // parent would change nothing, and the node itself would become its own parent.
    state->clipboard().cut("a2");
    EXPECT_FALSE(state->clipboard().canPaste("a")) << "onto its own parent";
    EXPECT_FALSE(state->clipboard().canPaste("a2"));
    ASSERT_TRUE(state->clipboard().canPaste("b"));

    state->clipboard().pasteOnto("b");
    EXPECT_TRUE(state->clipboard().pasteInFlight());
    // c would be a valid target at any other moment. The refusal comes from the paste in flight,
    // which lasts until the canvas has reloaded.
    EXPECT_FALSE(state->clipboard().canPaste("c")) << "a second paste while the first waits for its reload";
    ASSERT_TRUE(reloadedUntil([&] { return !state->clipboard().pasteInFlight(); }));
    EXPECT_TRUE(laidOut(*state, "a2")) << "the moved branch must show at once";
    // The clipboard is waited for separately, since it need not be empty at the moment the
    // in-flight flag drops.
    ASSERT_TRUE(reloadedUntil([&] { return !state->clipboard().notifier()->state(); }));
    EXPECT_EQ(text("SELECT parent_id FROM nodes WHERE id = 'a2'"), QString("b"));
    // The two messages are chat-a1 and chat-x1 from SetUp; a move must neither drop nor duplicate
    // them.
    EXPECT_EQ(count("node_chat_messages"), 2);
    EXPECT_EQ(history()->undoStack().size(), 1);

    runTask(undoLastCommand(scope, "m1"));
    settle();
    EXPECT_EQ(text("SELECT parent_id FROM nodes WHERE id = 'a2'"), QString("a"));
}

// A cut branch carries its chats, contributions, relations and boundaries to another sheet, and
// undo and redo move all of it back and forth.
TEST_F(CanvasClipboardTest, ACutPastedOnAnotherSheetKeepsItsIdsAndEveryRowThatHangsOnThem) {
    auto sheet1 = open("m1", 0);
    auto sheet2 = open("m1", 1);
    ASSERT_EQ(sheet2->sheetId(), QString("s2"));
    // Taken before the cut, so the comparison after undo covers the whole round trip.
    const auto before = content();

    sheet1->clipboard().cut("a");
    ASSERT_TRUE(sheet2->clipboard().canPaste("t"));
    sheet2->clipboard().pasteOnto("t");
    // Both canvases have to reload: the target to show the branch, the source to lose it. Waiting
    // for one of them could let the checks below run against a stale sheet.
    ASSERT_TRUE(reloadedUntil([&] { return laidOut(*sheet2, "a1") && !sheet1->findNode("a"); }));
    EXPECT_FALSE(sheet2->clipboard().notifier()->state()) << "a pasted cut stays on the clipboard";
    EXPECT_FALSE(sheet1->findNode("a"));

    // Kept as a lambda because the same state must hold twice, after the paste and after the redo
    // that follows the undo.
    const auto expectMoved = [&] {
        EXPECT_EQ(text("SELECT group_concat(id || ':' || sheet_id, ' ') FROM "
                       "(SELECT * FROM nodes WHERE id IN ('a', 'a1', 'a2') ORDER BY id)"),
                  QString("a:s2 a1:s2 a2:s2"));
        EXPECT_EQ(text("SELECT parent_id FROM nodes WHERE id = 'a'"), QString("t"));
        EXPECT_EQ(text("SELECT node_id FROM node_chat_messages WHERE id = 'chat-a1'"), QString("a1"));
        EXPECT_EQ(text("SELECT node_id FROM ai_contributions WHERE id = 'contrib-a'"), QString("a"));
        // A relation with both ends in the branch follows it to s2. The relation a2→b has one end
        // left behind, and there the check is that it still joins the same two nodes.
        EXPECT_EQ(text("SELECT sheet_id FROM edges WHERE id = 'inside'"), QString("s2"));
        EXPECT_EQ(text("SELECT source_id || '>' || target_id FROM edges WHERE id = 'outward'"), QString("a2>b"));
        // A boundary whose members all move changes sheet with them, while the one that also holds
        // c keeps its member list unchanged.
        EXPECT_EQ(text("SELECT sheet_id || node_ids_json FROM boundaries WHERE id = 'around'"),
                  QString(R"(s2["a1","a2"])"));
        EXPECT_EQ(text("SELECT node_ids_json FROM boundaries WHERE id = 'mixed'"), QString(R"(["a","c"])"));
    };
    expectMoved();

    runTask(undoLastCommand(scope, "m1"));
    settle();
    EXPECT_EQ(content(), before);

    redoLastCommand(scope, "m1");
    // Redo is not awaited through runTask as undo is, so the pending work has to settle before the
    // rows are read.
    settle();
    expectMoved();
}

TEST_F(CanvasClipboardTest, ACutPastedIntoAnotherMapCarriesItsRowsAndUndoReturnsThem) {
    auto source = open("m2", 0);
    auto target = open("m1", 0);
    const auto before = content();
    source->clipboard().cut("x");
    EXPECT_TRUE(laidOut(*target, "a"));
    ASSERT_TRUE(target->clipboard().canPaste("b"));

    target->clipboard().pasteOnto("b");
    ASSERT_TRUE(reloadedUntil([&] { return laidOut(*target, "x1") && !source->findNode("x"); }));
    EXPECT_FALSE(target->clipboard().notifier()->state());
    // Map, sheet and parent are read as one string because they must change together: x under b
    // but still stamped m2 would belong to neither map properly.
    EXPECT_EQ(text("SELECT map_id || ':' || sheet_id || ':' || parent_id FROM nodes WHERE id = 'x'"),
              QString("m1:s1:b"));
    EXPECT_EQ(text("SELECT map_id || ':' || node_id FROM node_chat_messages WHERE id = 'chat-x1'"), QString("m1:x1"));
    EXPECT_EQ(text("SELECT map_id || ':' || sheet_id FROM edges WHERE id = 'x-rel'"), QString("m1:s1"));

    // The move is recorded in the history of the target map m1, yet undoing it must return rows to
    // m2, so the wait covers both canvases.
    runTask(undoLastCommand(scope, "m1"));
    ASSERT_TRUE(reloadedUntil([&] { return source->findNode("x") && !target->findNode("x"); }));
    EXPECT_EQ(content(), before);
}

TEST_F(CanvasClipboardTest, ACopyPastedTwiceGivesTwoIndependentCopiesAndStaysOnTheClipboard) {
    auto state = open("m1", 0);
    state->clipboard().copy("a");
    ASSERT_TRUE(state->clipboard().canPaste("a")) << "a copy goes onto the copied node too";
    state->clipboard().pasteOnto("b");
    // SetUp leaves 12 nodes, 6 of them on s1. Pasting the branch of three gives 15 and 9, and the
    // second paste gives 18. The sheet's own count is awaited too, because a paste is refused
    // until the previous one has been reloaded.
    ASSERT_TRUE(reloadedUntil([&] { return state->findNode("b") && count("nodes") == 15 && state->sheetNodes().size() == 9; }));
    state->clipboard().pasteOnto("b");
    ASSERT_TRUE(reloadedUntil([&] { return count("nodes") == 18; }));

    EXPECT_TRUE(state->clipboard().notifier()->state());
    // Copies are found by their text, which they share with the source; the ids must be new and
    // differ from each other.
    const QList<SqlRow> copies = rows("SELECT id FROM nodes WHERE node_text = 'text a' AND id <> 'a'");
    ASSERT_EQ(copies.size(), 2);
    EXPECT_NE(copies[0].value("id"), copies[1].value("id"));
    EXPECT_EQ(count("node_chat_messages"), 2) << "a copy took or duplicated the source's chat";
    EXPECT_EQ(text("SELECT parent_id FROM nodes WHERE id = 'a'"), QString("root"));

    runTask(undoLastCommand(scope, "m1"));
    settle();
    EXPECT_EQ(count("nodes"), 15) << "one undo must take back one paste";
}

// The delete is queued but the canvas still shows the node until its reload: the paste must not
// leave its branch hanging from a node that is gone, nor take the cut from its map.
TEST_F(CanvasClipboardTest, APasteOntoANodeDeletedMeanwhileWritesNothing) {
    auto source = open("m2", 0);
    auto target = open("m1", 0);
    source->clipboard().cut("x");
    target->deleteBranch("c");
    // The target is still accepted here because the canvas has not reloaded, so the refusal has to
    // come later, when the paste reaches the database.
    ASSERT_TRUE(target->clipboard().canPaste("c"));
    target->clipboard().pasteOnto("c");
    ASSERT_TRUE(reloadedUntil([&] { return !target->findNode("c"); }));
    settle();

    // The 12 nodes of SetUp less the deleted c. A paste that had gone through would leave x under
    // c, which the next check rules out.
    EXPECT_EQ(count("nodes"), 11);
    EXPECT_EQ(std::get<qint64>(scalar("SELECT COUNT(*) FROM nodes WHERE parent_id = 'c'")), 0);
    EXPECT_EQ(text("SELECT map_id || ':' || parent_id FROM nodes WHERE id = 'x'"), QString("m2:r9"));
    EXPECT_EQ(text("SELECT map_id FROM node_chat_messages WHERE id = 'chat-x1'"), QString("m2"));
    EXPECT_EQ(text("SELECT map_id FROM edges WHERE id = 'x-rel'"), QString("m2"));
    EXPECT_EQ(history()->undoStack().size(), 1) << "only the delete belongs in the history";
    EXPECT_FALSE(target->clipboard().canPaste("c"));
}

TEST_F(CanvasClipboardTest, APasteWhoseSourceIsGoneEmptiesTheClipboardAndSaysSo) {
    auto state = open("m1", 0);
    QStringList messages;
    QObject::connect(state.get(), &MapCanvasState::message, [&messages](const QString& text) { messages << text; });
    state->clipboard().copy("a2");
    // Deletes behind the canvas's back with plain SQL, so the cached document must be invalidated
    // and handed over again before the canvas knows of it. The clipboard still names a2.
    run("DELETE FROM nodes WHERE id = 'a2'");
    scope.invalidate(mapDocumentProvider("m1"));
    state->setDocument(loadDocument());
    // Taken after the delete, so that the final comparison shows what the paste wrote, not what
    // the delete removed.
    const auto before = content();

    state->clipboard().pasteOnto("b");
    settle();
    EXPECT_EQ(messages, QStringList{"That node no longer exists, so there is nothing to paste"});
    EXPECT_FALSE(state->clipboard().notifier()->state());
    EXPECT_EQ(content(), before);
}

}  // namespace
