/*
 * Checks the commands that change one field of a node, through the undo history and against real
 * rows of the database. A command is built from the node as it was, pushed, undone and redone;
 * after each step the test waits until the history's database queue is idle and only then reads
 * the row. The first group of tests looks at the changed column alone. The second gives the
 * commands a reflow context with a node measurer, and uses triggers to see which neighbouring
 * nodes are moved and in what order the writes happen.
 */
#include "app/db/map_rows.h"
#include "app/editor/commands/append_detail_command.h"
#include "app/editor/commands/append_note_command.h"
#include "app/editor/commands/html_paragraph.h"
#include "app/editor/commands/rename_node_command.h"
#include "app/editor/commands/restyle_node_command.h"
#include "app/editor/commands/set_detail_command.h"
#include "app/editor/commands/set_icons_command.h"
#include "app/editor/commands/set_link_command.h"
#include "app/editor/commands/set_note_command.h"
#include "app/editor/commands/set_tags_command.h"
#include "app/editor/commands/toggle_collapsed_command.h"
#include "app/editor/undo_history.h"
#include "command_test_support.h"
#include "../db/map_fixture.h"
#include "../support/run_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

using Make =
    std::function<std::shared_ptr<EditCommand>(std::shared_ptr<MapDatabase>, const UndoHistory&, const MapNode&)>;

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters and digits. The expected value is what the column holds in the database, such as
// JSON text for lists, not the value given to the command.
struct FieldCase {
    const char* name;
    Make make;
    QString label;
    QString column;
    SqlValue afterExecute;
    // True in the table for changes to the title, note or detail, and false for links, tags,
    // icons, style and the collapsed state, which must leave the stored embedding alone.
    bool clearsEmbedding;
};

NodeStyle boxStyle() {
    NodeStyle style;
    style.shape = NodeShape::bubble;
    style.color = QStringLiteral("#ff0000");
    return style;
}

// Work pushed to the history is written later, so a row read straight after push, undo or redo
// could still show the old state. Events are processed while waiting, for up to 10 seconds. A
// failed assertion here ends only this function; the calling test goes on.
void settle(UndoHistory& history) {
    QDeadlineTimer deadline(10'000);
    while (!history.dbWorkQueue()->isIdle() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    ASSERT_TRUE(history.dbWorkQueue()->isIdle());
}

// The table of cases is built before any fixture has a database or a history. So the command's own
// arguments are copied into the returned function now, and the command itself is created when the
// test calls it with the rest.
template <class Command, class... Args>
Make make(Args... args) {
    return [=](std::shared_ptr<MapDatabase> database, const UndoHistory& history, const MapNode& node) {
        return std::make_shared<Command>(std::move(database), history, node, args...);
    };
}

class NodeFieldCommandsTest : public MapFixture, public ::testing::WithParamInterface<FieldCase> {
protected:
    void SetUp() override {
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"), QStringLiteral("a"));
        addNode(QStringLiteral("a"), QStringLiteral("m1"));
        // The node in memory is given the same values as its row, since the commands get the
        // former and the results are compared with the latter. The detail is left empty, which the
        // case that appends a detail to none depends on.
        node.id = QStringLiteral("a");
        node.mapId = QStringLiteral("m1");
        node.sheetId = QStringLiteral("s1");
        node.text = QStringLiteral("Old");
        node.noteHtml = QStringLiteral("<p>old note</p>");
        node.tags = {QStringLiteral("x")};
        node.icons = {QStringLiteral("star")};
        // The single byte stands in the embedding column only so that a cleared embedding can be
        // told from an untouched one.
        run(QStringLiteral("UPDATE nodes SET node_text = ?, note_html = ?, tags_json = ?, icons_json = ?, style_json = ?, "
                           "embedding = x'01' WHERE id = 'a'"),
            {node.text, *node.noteHtml, storedJsonText(node.tags), storedJsonText(node.icons),
             storedJsonText(node.style)});
    }

    // The member hides the free function of the same name, so the call needs the leading "::" to
    // avoid calling itself.
    void settle() { ::settle(history); }
    // value(0) gives an empty row if the node is missing, so the comparisons fail instead of
    // reading past the end.
    SqlRow row() { return rows(QStringLiteral("SELECT * FROM nodes WHERE id = 'a'")).value(0); }

    MapNode node;
    UndoHistory history{{}};
};

}  // namespace

TEST_P(NodeFieldCommandsTest, ExecuteUndoRedoWriteTheNewTheOldAndTheNewValueAgain) {
    const FieldCase& field = GetParam();
    SqlRow before = row();
    auto command = field.make(database_, history, node);
    EXPECT_EQ(command->label(), field.label);

    // Moves the clock to a known later time, so that the new modified_at differs from the one
    // written during set-up.
    clock_->setMilliseconds(1'800'000'000'000);
    history.push(command);
    settle();
    SqlRow executed = row();
    EXPECT_EQ(executed.value(field.column), field.afterExecute);
    EXPECT_EQ(executed.value(QStringLiteral("embedding")),
              field.clearsEmbedding ? SqlValue() : SqlValue(QByteArray("\x01", 1)));
    EXPECT_NE(executed.value(QStringLiteral("modified_at")), before.value(QStringLiteral("modified_at")));

    // Undo is itself a new write to the row. That is why the stamp and revision columns are left
    // out of the comparison below, and with them the embedding, whose state after undo this test
    // does not fix.
    history.undo();
    settle();
    SqlRow undone = row();
    EXPECT_EQ(undone.value(field.column), before.value(field.column));
    // Apart from the bookkeeping columns the row is back to what it was.
    for (const char* bookkeeping : {"modified_at", "embedding", "rev_counter", "rev_author", "origin_id"}) {
        undone.remove(QString::fromLatin1(bookkeeping));
        before.remove(QString::fromLatin1(bookkeeping));
    }
    EXPECT_EQ(undone, before);

    // The same command object is run again here, so it must not have used up its new value in the
    // first run.
    history.redo();
    settle();
    EXPECT_EQ(row().value(field.column), field.afterExecute);
}

// Some rows cover edge cases. Clearing a note stores NULL and not an empty text, while an empty
// icon list is stored as "[]". Appended text is plain, so it is escaped and wrapped in its own
// paragraph after the old note: a < b becomes a &lt; b. A set note or detail is HTML already and
// is stored unchanged.
INSTANTIATE_TEST_SUITE_P(
    Fields, NodeFieldCommandsTest,
    ::testing::Values(
        FieldCase{"Rename", make<RenameNodeCommand>(QStringLiteral("New")), "Rename node", "node_text", QStringLiteral("New"), true},
        FieldCase{"SetNote", make<SetNoteCommand>(std::optional<QString>(QStringLiteral("<p>n</p>"))), "Update note",
                  "note_html", QStringLiteral("<p>n</p>"), true},
        FieldCase{"ClearNote", make<SetNoteCommand>(std::optional<QString>()), "Update note", "note_html", SqlValue(), true},
        FieldCase{"AppendNote", make<AppendNoteCommand>(QStringLiteral("a < b & \"c\"")), "Append AI note", "note_html",
                  QStringLiteral("<p>old note</p><p>a &lt; b &amp; &quot;c&quot;</p>"), true},
        FieldCase{"AppendDetailToNone", make<AppendDetailCommand>(QStringLiteral("d")), "Append AI detail",
                  "detail_html", QStringLiteral("<p>d</p>"), true},
        FieldCase{"SetDetail", make<SetDetailCommand>(std::optional<QString>(QStringLiteral("<b>d</b>"))),
                  "Update detail", "detail_html", QStringLiteral("<b>d</b>"), true},
        FieldCase{"SetLink", make<SetLinkCommand>(std::optional<QString>(QStringLiteral("https://example.org"))),
                  "Set link", "link", QStringLiteral("https://example.org"), false},
        FieldCase{"SetTags", make<SetTagsCommand>(QStringList{QStringLiteral("x"), QStringLiteral("y")}), "Update tags",
                  "tags_json", QStringLiteral("[\"x\",\"y\"]"), false},
        FieldCase{"SetIcons", make<SetIconsCommand>(QStringList{}), "Update icons", "icons_json", QStringLiteral("[]"), false},
        FieldCase{"Restyle", make<RestyleNodeCommand>(boxStyle()), "Restyle node", "style_json",
                  storedJsonText(boxStyle()), false},
        FieldCase{"Collapse", make<ToggleCollapsedCommand>(), "Collapse node", "collapsed", SqlValue(qint64(1)), false}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

TEST(ToggleCollapsedCommand, ACollapsedNodeIsExpandedAndNamedSo) {
    MapNode node;
    node.collapsed = true;
    const UndoHistory history({});
    // The label comes from the node's state when the command is made, so no database is needed.
    // The command is not pushed, because its work would use the null pointer.
    ToggleCollapsedCommand command(nullptr, history, node);
    EXPECT_EQ(command.label(), QStringLiteral("Expand node"));
}

namespace {

// Long enough to make the box both wider and higher than a short title does; the test of a taller
// rename asserts both before relying on them.
const QString kLongTitle = QStringLiteral("A much longer title that wraps onto several lines of the node's box");

// Root r; on its right a (with child a1) between c above and b below; d below on the left. A trigger
// notes every text and position write in `write_order`, so tests see what ran in which order.
class FieldReflowTest : public MapFixture {
protected:
    void SetUp() override {
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"), QStringLiteral("r"));
        addNode(QStringLiteral("r"), QStringLiteral("m1"));
        // The side of the root is given by the sign of x: a, b and c are on the right, d on the
        // left. The right side has siblings both above and below a, so movement in both directions
        // can be seen.
        const struct {
            const char* id;
            const char* parent;
            double x;
            double y;
        } placed[] = {
            {"a", "r", 200, 0}, {"a1", "a", 400, 0}, {"b", "r", 200, 80}, {"c", "r", 200, -80}, {"d", "r", -200, 80}};
        for (const auto& [id, parent, x, y] : placed) {
            addNode(QString::fromLatin1(id), QStringLiteral("m1"), QString::fromLatin1(parent));
            run(QStringLiteral("UPDATE nodes SET position_x = ?, position_y = ? WHERE id = ?"),
                {x, y, QString::fromLatin1(id)});
        }
        // The table and its triggers are created after the nodes are placed, so the writes of the
        // set-up are not noted.
        run(QStringLiteral("CREATE TABLE write_order (what TEXT)"));
        // IS NOT also compares NULL properly. The condition means that a write which leaves the
        // text as it was is not noted, so the tests count real changes only.
        run(QStringLiteral(
            "CREATE TRIGGER text_written AFTER UPDATE OF node_text ON nodes "
            "WHEN OLD.node_text IS NOT NEW.node_text BEGIN INSERT INTO write_order VALUES ('text'); END"));
        // Notes the id of the moved node. A single update that changes both coordinates gives one
        // entry, so the number of entries matches the number of moved nodes.
        run(
            QStringLiteral("CREATE TRIGGER position_written AFTER UPDATE OF position_x, position_y ON nodes "
                           "WHEN OLD.position_x IS NOT NEW.position_x OR OLD.position_y IS NOT NEW.position_y "
                           "BEGIN INSERT INTO write_order VALUES (NEW.id); END"));
        // Read after the positions are set, so the nodes carry the same coordinates as their rows.
        // The list is not refreshed later: during a test it still holds the state before the
        // command.
        for (const DbNode& row : runTask(database_->nodesOfMap(QStringLiteral("m1"))))
            sheetNodes.append(nodeFromRow(row));
    }

    MapNode node(const QString& id) const {
        for (const MapNode& candidate : sheetNodes)
            if (candidate.id == id) return candidate;
        // An unknown id gives an empty node, not a failure, so a mistyped id in a test shows up
        // only in later checks.
        return {};
    }
    ReflowContext context(std::shared_ptr<NodeSizeMeasurer> measurer) const {
        // The context covers the whole sheet and names r as its root, because a resized node also
        // moves siblings and descendants.
        return {sheetNodes, QStringLiteral("r"), std::move(measurer)};
    }
    // Every write noted since the last call, in order.
    QStringList takeWriteOrder() {
        QStringList order;
        // Row ids grow with each insertion, so this order is the order in which the triggers
        // fired.
        for (const SqlRow& row : rows(QStringLiteral("SELECT what FROM write_order ORDER BY rowid")))
            order.append(std::get<QString>(row.value(QStringLiteral("what"))));
        // Emptied after reading, so that each step of a test, such as push or undo, sees its own
        // writes only.
        run(QStringLiteral("DELETE FROM write_order"));
        return order;
    }
    // The node rows with the stamp columns of `id` taken from `actual`; the caller checks them apart.
    static QList<SqlRow> withStampsFrom(QList<SqlRow> expected, const QList<SqlRow>& actual, const QString& id) {
        // Rows are paired by position, so both lists must come from the same ordered dump. If
        // their lengths differ the loop stops early and the caller's comparison fails. Stamps of
        // other nodes are not taken over: a neighbour that is merely moved must keep its
        // modified_at and revision columns, and the reflow tests check that.
        for (qsizetype i = 0; i < expected.size() && i < actual.size(); ++i)
            if (expected[i].value(QStringLiteral("id")) == SqlValue(id))
                for (const char* column : {"modified_at", "rev_counter", "rev_author", "origin_id"})
                    expected[i][QString::fromLatin1(column)] = actual[i].value(QString::fromLatin1(column));
        return expected;
    }
    static void set(QList<SqlRow>& rows, const QString& id, const char* column, SqlValue value) {
        // Moving the value out inside the loop is fine only because a node id occurs once in a
        // dump. An id that is not found changes nothing.
        for (SqlRow& row : rows)
            if (row.value(QStringLiteral("id")) == SqlValue(id)) row[QString::fromLatin1(column)] = std::move(value);
    }

    QList<MapNode> sheetNodes;
    UndoHistory history{{}};
};

}  // namespace

TEST_F(FieldReflowTest, ARenameThatMeasuresTheSameWritesTheTextAndNoPosition) {
    const MapNode renamed = node(QStringLiteral("a")).copyWith({.text = QStringLiteral("Other")});
    // The measurer is handed a ready size for a: stored under the signature of the old title, but
    // equal to what the new title measures. Old and new size then agree exactly, so the rename
    // gives the reflow nothing to do. The signature must match the node before the change, or the
    // ready size would not apply to it.
    auto measurer = std::make_shared<NodeSizeMeasurer>(
        QSet<QString>{}, QHash<QString, PresizedBox>{{QStringLiteral("a"),
                                                      {sizeSignature(node(QStringLiteral("a")), false, false),
                                                       NodeSizeMeasurer().computeSize(renamed, false)}}});
    const QList<SqlRow> before = dump(QStringLiteral("nodes"));
    LogCapture log;

    history.push(std::make_shared<RenameNodeCommand>(database_, history, node(QStringLiteral("a")),
                                                     QStringLiteral("Other"), context(measurer)));
    settle(history);
    EXPECT_EQ(takeWriteOrder(), QStringList{QStringLiteral("text")});
    QList<SqlRow> expected = before;
    set(expected, QStringLiteral("a"), "node_text", QStringLiteral("Other"));
    EXPECT_EQ(dump(QStringLiteral("nodes")),
              withStampsFrom(expected, dump(QStringLiteral("nodes")), QStringLiteral("a")));
    // No position was written, and the reflow must not report a move either.
    EXPECT_TRUE(log.linesWith(QStringLiteral("[cmd] reflow moved a node")).isEmpty());

    history.undo();
    settle(history);
    EXPECT_EQ(takeWriteOrder(), QStringList{QStringLiteral("text")});
    const QList<SqlRow> undone = dump(QStringLiteral("nodes"));
    EXPECT_EQ(undone, withStampsFrom(before, undone, QStringLiteral("a")));
}

TEST_F(FieldReflowTest, ATallerRenameMovesTheNodesAroundAndUndoPutsThemBackBeforeTheOldText) {
    auto measurer = std::make_shared<NodeSizeMeasurer>();
    const MapNode original = node(QStringLiteral("a"));
    // Both sizes are computed with the measurer that the command will use, so the expected shifts
    // follow from the fonts at hand instead of fixed numbers.
    const QSizeF oldSize = measurer->computeSize(original, false);
    const QSizeF newSize = measurer->computeSize(original.copyWith({.text = kLongTitle}), false);
    const double dw = newSize.width() - oldSize.width();
    const double dh = newSize.height() - oldSize.height();
    // If the new title did not enlarge the box both ways, no node would have to move and the
    // checks below would mean nothing.
    ASSERT_GT(dw, 0.01);
    ASSERT_GT(dh, 0.01);
    const QList<SqlRow> before = dump(QStringLiteral("nodes"));
    clock_->setMilliseconds(1'800'000'000'000);
    LogCapture log;

    history.push(std::make_shared<RenameNodeCommand>(database_, history, original, kLongTitle, context(measurer)));
    settle(history);
    QStringList order = takeWriteOrder();
    // One text write and four moves: a, a1, b and c. If the box grew by 40 in width and 30 in
    // height, a would go to x = 220, a1 to x = 440, b to y = 95 and c to y = -95.
    ASSERT_EQ(order.size(), 5);
    EXPECT_EQ(order.first(), QStringLiteral("text"));
    // The widened node moves half its growth outward and its child all of it; the same-side
    // siblings move apart by half the new height each; the left side stays.
    QList<SqlRow> expected = before;
    set(expected, QStringLiteral("a"), "node_text", kLongTitle);
    set(expected, QStringLiteral("a"), "embedding", SqlValue());
    set(expected, QStringLiteral("a"), "position_x", 200 + dw / 2);
    set(expected, QStringLiteral("a1"), "position_x", 400 + dw);
    set(expected, QStringLiteral("b"), "position_y", 80 + dh / 2);
    set(expected, QStringLiteral("c"), "position_y", -80 - dh / 2);
    // The whole table is compared, so this also shows that r and d are untouched and that the
    // moved neighbours changed in their position alone.
    const QList<SqlRow> executed = dump(QStringLiteral("nodes"));
    EXPECT_EQ(executed, withStampsFrom(expected, executed, QStringLiteral("a")));
    EXPECT_EQ(log.linesWith(QStringLiteral("[cmd] reflow moved a node")).size(), 4);

    history.undo();
    settle(history);
    order = takeWriteOrder();
    ASSERT_EQ(order.size(), 5);
    EXPECT_EQ(order.last(), QStringLiteral("text")) << "the nodes go back before the old text is written";
    const QList<SqlRow> undone = dump(QStringLiteral("nodes"));
    EXPECT_EQ(undone, withStampsFrom(before, undone, QStringLiteral("a")));

    // Redo has to bring back the text and all four positions, not just the title; the expected
    // rows of the first run are used again.
    history.redo();
    settle(history);
    EXPECT_EQ(takeWriteOrder().size(), 5);
    const QList<SqlRow> redone = dump(QStringLiteral("nodes"));
    EXPECT_EQ(redone, withStampsFrom(expected, redone, QStringLiteral("a")));
}

TEST_F(FieldReflowTest, WithoutAContextARenameMovesNothing) {
    const QList<SqlRow> before = dump(QStringLiteral("nodes"));
    // The same long title as in the test before, so the nodes would move if a reflow took place.
    // Leaving out the context is what prevents it.
    history.push(std::make_shared<RenameNodeCommand>(database_, history, node(QStringLiteral("a")), kLongTitle));
    settle(history);
    EXPECT_EQ(takeWriteOrder(), QStringList{QStringLiteral("text")});
    QList<SqlRow> expected = before;
    set(expected, QStringLiteral("a"), "node_text", kLongTitle);
    set(expected, QStringLiteral("a"), "embedding", SqlValue());
    const QList<SqlRow> executed = dump(QStringLiteral("nodes"));
    EXPECT_EQ(executed, withStampsFrom(expected, executed, QStringLiteral("a")));
}

namespace {

using MakeWithContext = std::function<std::shared_ptr<EditCommand>(std::shared_ptr<MapDatabase>, const UndoHistory&,
                                                                   const MapNode&, ReflowContext)>;

// Like make, but for commands that also take a reflow context. The context goes last, after the
// command's own arguments, so a command used here must have it as its final parameter.
template <class Command, class... Args>
MakeWithContext makeWithContext(Args... args) {
    return [=](std::shared_ptr<MapDatabase> database, const UndoHistory& history, const MapNode& node,
               ReflowContext context) {
        return std::make_shared<Command>(std::move(database), history, node, args..., std::move(context));
    };
}

// Used to resize the box through its style alone, with the text unchanged.
NodeStyle largeFont() {
    NodeStyle style;
    style.fontSize = 30;
    return style;
}

struct ResizingCase {
    const char* name;
    MakeWithContext make;
};

// Takes the placed nodes from FieldReflowTest and adds the parameter, so each command meets the
// same sheet.
class ResizingFieldTest : public FieldReflowTest, public ::testing::WithParamInterface<ResizingCase> {};

}  // namespace

// Each command measures the node as its own change leaves it: a change that resizes the box moves
// the nodes around, and undo moves them back.
TEST_P(ResizingFieldTest, AResizingChangeMovesTheNodesAroundAndUndoMovesThemBack) {
    // Only positions are read, since the changed field differs from case to case. Sorting by id
    // makes the two lists comparable.
    const auto positions = [this] {
        return rows(QStringLiteral("SELECT id, position_x, position_y FROM nodes ORDER BY id"));
    };
    const QList<SqlRow> before = positions();
    history.push(
        GetParam().make(database_, history, node(QStringLiteral("a")), context(std::make_shared<NodeSizeMeasurer>())));
    settle(history);
    // Says only that something moved; the exact distances are checked by the rename test above,
    // with the measurer shared by all these commands.
    EXPECT_NE(positions(), before);
    history.undo();
    settle(history);
    EXPECT_EQ(positions(), before);
}

// Each value must change the measured box of node a, which starts with a short title and no note,
// detail, link, tags or icons. A value that leaves the size as it is would make the test fail,
// because nothing would move. Detail cases use the long title for that reason, and the restyle
// uses the large font.
INSTANTIATE_TEST_SUITE_P(
    Fields, ResizingFieldTest,
    ::testing::Values(
        ResizingCase{"Rename", makeWithContext<RenameNodeCommand>(kLongTitle)},
        ResizingCase{"SetNote", makeWithContext<SetNoteCommand>(std::optional<QString>(QStringLiteral("<p>n</p>")))},
        ResizingCase{"AppendNote", makeWithContext<AppendNoteCommand>(QStringLiteral("n"))},
        ResizingCase{"AppendDetail", makeWithContext<AppendDetailCommand>(kLongTitle)},
        ResizingCase{"SetDetail", makeWithContext<SetDetailCommand>(std::optional<QString>(kLongTitle))},
        ResizingCase{"SetLink",
                     makeWithContext<SetLinkCommand>(std::optional<QString>(QStringLiteral("https://example.org")))},
        ResizingCase{"SetTags", makeWithContext<SetTagsCommand>(QStringList{QStringLiteral("tag")})},
        ResizingCase{"SetIcons", makeWithContext<SetIconsCommand>(QStringList{QStringLiteral("star")})},
        ResizingCase{"Restyle", makeWithContext<RestyleNodeCommand>(largeFont())}),
    [](const ::testing::TestParamInfo<ResizingCase>& info) { return std::string(info.param.name); });
