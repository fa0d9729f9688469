/*
 * Checks what the commands that move, place or delete nodes write to the map database when they
 * are executed, undone and redone. The fixtures store a small tree, load it back as nodes and pair
 * it with a fixed-size measurer. Commands built from those nodes go onto an undo history, which
 * hands its writes to an asynchronous work queue, so a test calls settle() between a step and the
 * rows it reads. Many expected positions come from the layout engine itself, which ties the
 * commands to the layout rather than to literal coordinates.
 */
#include "../db/db_test_support.h"
#include "../db/map_fixture.h"
#include "app/core/errors.h"
#include "app/editor/canvas_commands.h"
#include "app/editor/commands/move_node_command.h"
#include "app/editor/commands/paste_nodes_command.h"
#include "app/editor/commands/realign_children_command.h"
#include "app/editor/commands/rename_node_command.h"
#include "app/editor/commands/reparent_nodes_command.h"
#include "app/editor/commands/reset_layout_command.h"
#include "app/editor/layout_engine.h"
#include "app/editor/undo_history.h"
#include "app/logging/logger.h"
#include "tests/editor/command_test_support.h"
#include "tests/editor/editor_fixtures.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

const QString kRoot = QStringLiteral("root");
// These columns can differ after an undo even though the node's data is back, so comparisons of
// data drop them and stampedBetween() looks at the stamps on their own.
const QStringList kBookkeeping{QStringLiteral("modified_at"), QStringLiteral("origin_id"), QStringLiteral("rev_author"),
                               QStringLiteral("rev_counter")};

// Column changes per node id.
using RowChanges = QHash<QString, SqlRow>;

SqlRow at(double x, double y) { return {{QStringLiteral("position_x"), x}, {QStringLiteral("position_y"), y}}; }

// Replaces the column if the row already has it, so calls can be nested to build up one expected
// row.
SqlRow with(SqlRow row, const QString& column, SqlValue value) {
    row.insert(column, std::move(value));
    return row;
}

// The flag becomes 0 or 1 as a qint64, the same type place() binds for this column, so that it
// compares equal to the value read back.
SqlRow manualFlag(SqlRow row, bool manual) {
    return with(std::move(row), QStringLiteral("position_manual"), qint64(manual));
}

// The map sorts by id, which gives A, A1, B, B1, C, root for this sheet. The expected stamp lists
// rely on that order. A row whose id is not text makes std::get throw.
QMap<QString, SqlRow> byId(const QList<SqlRow>& rows) {
    QMap<QString, SqlRow> keyed;
    for (const SqlRow& row : rows) keyed.insert(std::get<QString>(row.value(QStringLiteral("id"))), row);
    return keyed;
}

// Works on its own copy, so the caller can still pass the full rows to stampedBetween()
// afterwards.
QMap<QString, SqlRow> withoutBookkeeping(QMap<QString, SqlRow> rows) {
    for (SqlRow& row : rows)
        for (const QString& column : kBookkeeping) row.remove(column);
    return rows;
}

// Lays the changes over a copy of the rows and leaves unlisted columns as they were. A change for
// an id that has no row creates one here, so a misspelt id shows up as a mismatch instead of being
// dropped.
QMap<QString, SqlRow> applied(QMap<QString, SqlRow> rows, const RowChanges& changes) {
    for (auto change = changes.begin(); change != changes.end(); ++change)
        for (auto column = change->begin(); column != change->end(); ++column)
            rows[change.key()][column.key()] = *column;
    return rows;
}

// The ids whose revision stamp changed between two dumps; each of them got a new modified_at too.
QStringList stampedBetween(const QMap<QString, SqlRow>& before, const QMap<QString, SqlRow>& after) {
    // The walk goes over the later dump in id order, so a row that exists only in the earlier one
    // is not reported.
    QStringList stamped;
    for (auto row = after.begin(); row != after.end(); ++row) {
        // value() returns a temporary row; binding it to a const reference keeps it alive to the
        // end of this pass of the loop.
        const SqlRow& old = before.value(row.key());
        const bool newStamp = row->value(QStringLiteral("rev_counter")) != old.value(QStringLiteral("rev_counter"));
        const bool touched = row->value(QStringLiteral("modified_at")) != old.value(QStringLiteral("modified_at"));
        // A stamp without a new time, or a new time without a stamp, fails here whatever list the
        // caller expects.
        EXPECT_EQ(newStamp, touched) << row.key().toStdString();
        if (newStamp) stamped.append(row.key());
    }
    return stamped;
}

// Positions relative to the root that the layout engine gives the nodes without one.
QHash<QString, QPointF> layoutOf(const QList<MapNode>& nodes, NodeSizeMeasurer& measurer) {
    // Both coordinates are read without a check, so this relies on the layout having filled them
    // in for each node it returns.
    QHash<QString, QPointF> positions;
    for (const MapNode& node : layoutUnpositionedSheetNodes(nodes, kRoot, measurer))
        positions.insert(node.id, QPointF(*node.positionX, *node.positionY));
    return positions;
}

// The nodes with the chosen ones unpositioned and, when given, a new parent or side.
QList<MapNode> prepared(QList<MapNode> nodes, const QStringList& cleared, const QHash<QString, QString>& parents = {},
                        const QHash<QString, PositionSide>& sides = {}) {
    // The list is a copy, so the fixture's nodes keep their stored positions. Clearing both
    // coordinates is what makes the layout engine place a node again.
    for (MapNode& node : nodes) {
        if (cleared.contains(node.id)) node.positionX = node.positionY = std::nullopt;
        if (parents.contains(node.id)) node.parentId = parents.value(node.id);
        if (sides.contains(node.id)) node.positionSide = sides.value(node.id);
    }
    return nodes;
}

// What a command of the table is made from.
struct Scene {
    // The history is a plain pointer into the fixture, so a Scene must not outlive the test that
    // made it. The database and the measurer are shared.
    std::shared_ptr<MapDatabase> database;
    const UndoHistory* history;
    QList<MapNode> nodes;
    std::shared_ptr<NodeSizeMeasurer> measurer;

    MapNode node(const QString& id) const {
        for (const MapNode& n : nodes)
            if (n.id == id) return n;
        // An unknown id marks the test as failed and hands back a default node, because an ASSERT
        // cannot be used in a function that returns a value.
        ADD_FAILURE() << "no node " << id.toStdString();
        return {};
    }
};

// A sheet whose nodes lie where the layout would put them, but C, which was dragged down:
//   root ── A ── A1
//        ├─ B ── B1   (B hand-placed)
//        └─ C
class PositionCommandsTest : public MapFixture {
protected:
    // Parents are added before their children, and the nodes are loaded last so that they carry
    // the stored positions and flags. The layout steps 220 to the right per level and 62 down per
    // leaf, so three branches centred on the root belong at -62, 0 and 62. A and B are stored
    // there, while C is stored at 300 instead of 62. Several tests count on C being the one node
    // out of place.
    void SetUp() override {
        addMap(QStringLiteral("m1"), /*shared=*/true);
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"), kRoot);
        addNode(kRoot, QStringLiteral("m1"));
        place(QStringLiteral("A"), kRoot, 220, -62);
        place(QStringLiteral("B"), kRoot, 220, 0, /*manual=*/true);
        place(QStringLiteral("C"), kRoot, 220, 300);
        place(QStringLiteral("A1"), QStringLiteral("A"), 440, -62);
        place(QStringLiteral("B1"), QStringLiteral("B"), 440, 0);
        nodes = runTask(database_->loadMapDocument(QStringLiteral("m1"))).nodes;
        measurer = std::make_shared<NodeSizeMeasurer>(fixedSizeMeasurer(nodes, {kRoot}));
    }

    // The row has to be inserted first, since the UPDATE finds it by id and would otherwise change
    // nothing.
    void place(const QString& id, const QString& parent, double x, double y, bool manual = false) {
        addNode(id, QStringLiteral("m1"), parent);
        run(QStringLiteral("UPDATE nodes SET position_x = ?, position_y = ?, position_manual = ? WHERE id = ?"),
            {x, y, qint64(manual), id});
    }

    // Takes the nodes as they are now. A test that alters rows by SQL has to reload `nodes` before
    // it calls this.
    Scene scene() const { return {database_, &history, nodes, measurer}; }
    MapNode node(const QString& id) const { return scene().node(id); }

    // Runs the event loop in slices of up to 20 ms until the queue is idle, and gives up after 10
    // seconds. A failing ASSERT leaves only this helper, so the calling test still goes on to its
    // own checks.
    void settle() {
        QDeadlineTimer deadline(10'000);
        while (!history.dbWorkQueue()->isIdle() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        ASSERT_TRUE(history.dbWorkQueue()->isIdle());
    }

    QMap<QString, SqlRow> nodeRows() { return byId(dump(QStringLiteral("nodes"))); }

    QList<MapNode> nodes;
    std::shared_ptr<NodeSizeMeasurer> measurer;
    // Declared last and so destroyed first, while the measurer, the nodes and the base class's
    // database still exist.
    UndoHistory history{{}};
};

// One row of the table. `executeChanges` may list columns that end up with the value they already
// had, because applied() just overlays them. The stamp lists have to be in id order, as
// stampedBetween() returns them, and redo is checked against `stampedOnExecute`.
struct PositionCase {
    const char* name;
    std::function<std::shared_ptr<EditCommand>(const Scene&)> make;
    QString label;
    std::function<RowChanges(const Scene&)> executeChanges;
    QStringList stampedOnExecute;
    QStringList stampedOnUndo;
};

// Without this GoogleTest would print the bytes of the struct. It is found by argument lookup, so
// it has to stay in the namespace of PositionCase.
void PrintTo(const PositionCase& c, std::ostream* os) { *os << c.name; }

// Joins the sheet fixture with the table parameter; SetUp() runs anew for each case, so no case
// sees the rows another one left behind.
class PositionCommandsTable : public PositionCommandsTest, public ::testing::WithParamInterface<PositionCase> {};

// Execute, undo and redo each write exactly the expected columns, and stamp exactly the expected rows.
TEST_P(PositionCommandsTable, ExecuteUndoRedoWriteTheExpectedRows) {
    const PositionCase& c = GetParam();
    // Worked out from the starting nodes, before the command has touched anything.
    const RowChanges changes = c.executeChanges(scene());
    auto command = c.make(scene());
    EXPECT_EQ(command->label(), c.label);
    const QMap<QString, SqlRow> before = nodeRows();

    // Each step gets a later time than the one before. If two steps shared a time, a row stamped
    // again would keep its modified_at and trip the check inside stampedBetween().
    clock_->setMilliseconds(1'800'000'000'000);
    history.push(command);
    settle();
    const QMap<QString, SqlRow> executed = nodeRows();
    // The expected changes name no stamp columns, so those are stripped on both sides and compared
    // through the id lists instead.
    EXPECT_EQ(withoutBookkeeping(executed), withoutBookkeeping(applied(before, changes)));
    EXPECT_EQ(stampedBetween(before, executed), c.stampedOnExecute);

    clock_->setMilliseconds(1'900'000'000'000);
    history.undo();
    settle();
    const QMap<QString, SqlRow> undone = nodeRows();
    // Undo brings the data back but not the old stamps: where a case lists ids for undo, those
    // rows get fresh ones. That is why the rows are compared without bookkeeping.
    EXPECT_EQ(withoutBookkeeping(undone), withoutBookkeeping(before));
    EXPECT_EQ(stampedBetween(executed, undone), c.stampedOnUndo);

    clock_->setMilliseconds(2'000'000'000'000);
    history.redo();
    settle();
    const QMap<QString, SqlRow> redone = nodeRows();
    // Redo has to land on the rows that execute produced, not merely on rows that fit the expected
    // changes.
    EXPECT_EQ(withoutBookkeeping(redone), withoutBookkeeping(executed));
    EXPECT_EQ(stampedBetween(undone, redone), c.stampedOnExecute);
}

// Takes the node's current position as the one to return to on undo, so the node must already have
// both coordinates.
NodeMove move(const MapNode& node, double x, double y) { return {node, x, y, *node.positionX, *node.positionY}; }

// The root is passed twice: first as the parent whose descendants are realigned, then as the root
// of the sheet.
std::shared_ptr<EditCommand> realign(const Scene& t, ManualNodes manualNodes, bool rebalance = false) {
    return std::make_shared<RealignChildrenCommand>(t.database, *t.history, t.measurer, kRoot, t.nodes, kRoot,
                                                    manualNodes, rebalance);
}

// The root's branches placed afresh, A on the left (where balancing puts it when asked).
QHash<QString, QPointF> rootBranchesLaidOut(const Scene& t, const QStringList& cleared, bool aOnTheLeft) {
    // A, B and C weigh the same, 62 each, so the right side starts at 186 against 0. Moving A
    // makes it 124 against 62. Moving B as well would give 62 against 124, which is no narrower,
    // so A alone changes side.
    QHash<QString, PositionSide> sides;
    if (aOnTheLeft) sides.insert(QStringLiteral("A"), PositionSide::topOrLeft);
    return layoutOf(prepared(t.nodes, cleared, {}, sides), *t.measurer);
}

// Fills in the two position columns only; a case that also expects a new side, parent or flag adds
// it to the result.
RowChanges positionsOf(const QHash<QString, QPointF>& positions) {
    RowChanges changes;
    for (auto p = positions.begin(); p != positions.end(); ++p) changes.insert(p.key(), at(p->x(), p->y()));
    return changes;
}

// The function at the end makes each case's name part of its test name, so names have to be unique
// and made of letters and digits. Cases that expect positions from layoutOf() run the same engine
// as the command, so a change of spacing in the engine does not break them.
INSTANTIATE_TEST_SUITE_P(
    Commands, PositionCommandsTable,
    ::testing::Values(
        PositionCase{"DragMarksOnlyTheDraggedNodeManual",
                     [](const Scene& t) {
                         // Both nodes shift by the same 80 to the right and 88 up: A from (220,
                         // -62) to (300, -150), A1 from (440, -62) to (520, -150). The id given
                         // last names the node that was dragged.
                         return std::make_shared<MoveNodeCommand>(
                             t.database, *t.history,
                             QList<NodeMove>{move(t.node("A"), 300, -150), move(t.node("A1"), 520, -150)},
                             QStringLiteral("A"));
                     },
                     "Move node",
                     [](const Scene&) {
                         // A1 merely came along, so its flag stays clear, yet both rows are
                         // stamped.
                         return RowChanges{{"A", manualFlag(at(300, -150), true)}, {"A1", at(520, -150)}};
                     },
                     {"A", "A1"},
                     {"A", "A1"}},
        PositionCase{"ReparentSetsTheParentOnTheBranchRootOnly",
                     [](const Scene& t) {
                         // The whole branch is handed over, although A alone gets a new parent.
                         return std::make_shared<ReparentNodesCommand>(t.database, *t.history,
                                                                       QList<MapNode>{t.node("A"), t.node("A1")},
                                                                       QStringLiteral("C"), t.nodes, kRoot, t.measurer);
                     },
                     "Reparent node",
                     [](const Scene& t) {
                         // The expected places come from a layout in which A already hangs under C
                         // and both moved nodes have no position; the other nodes hold theirs.
                         const auto laid = layoutOf(prepared(t.nodes, {"A", "A1"}, {{"A", "C"}}), *t.measurer);
                         return RowChanges{
                             {"A", with(at(laid["A"].x(), laid["A"].y()), "parent_id", QStringLiteral("C"))},
                             {"A1", at(laid["A1"].x(), laid["A1"].y())}};
                     },
                     {"A", "A1"},
                     {"A", "A1"}},
        PositionCase{"RealignPlacesEveryDescendantAndClearsManualFlagsUnstamped",
                     [](const Scene& t) { return realign(t, ManualNodes::realign); },
                     "Realign children",
                     [](const Scene& t) {
                         // With every descendant cleared, nothing but the root anchors the layout.
                         // C returns from 300 to 62, while the other four come out where they
                         // already were.
                         const QStringList all{"A", "B", "C", "A1", "B1"};
                         RowChanges changes = positionsOf(rootBranchesLaidOut(t, all, false));
                         // B comes out at its old position, so the cleared flag is the one change
                         // in its row. Both stamp lists are empty: a realignment that changes no
                         // side leaves the revision alone.
                         changes["B"] = manualFlag(changes["B"], false);
                         return changes;
                     },
                     {},
                     {}},
        PositionCase{"RealignKeepsHandPlacedBranches",
                     [](const Scene& t) { return realign(t, ManualNodes::keepBranches); },
                     "Realign children",
                     [](const Scene& t) {
                         // B is hand-placed, so B and B1 are not cleared. They stay as they are,
                         // and A, C and A1 are laid out around them.
                         return positionsOf(rootBranchesLaidOut(t, {"A", "C", "A1"}, false));
                     },
                     {},
                     {}},
        PositionCase{"RealignWithBalancingStampsOnlyTheSideChanges",
                     [](const Scene& t) { return realign(t, ManualNodes::realign, /*rebalance=*/true); },
                     "Realign children",
                     [](const Scene& t) {
                         RowChanges changes = positionsOf(rootBranchesLaidOut(t, {"A", "B", "C", "A1", "B1"}, true));
                         // Only the branch root stores the new side. A1 gets a position on the
                         // left, but its own side column is not expected to change. This side
                         // change is what gets A stamped, on undo too.
                         changes["A"] = with(changes["A"], "position_side", QStringLiteral("topOrLeft"));
                         changes["B"] = manualFlag(changes["B"], false);
                         return changes;
                     },
                     {"A"},
                     {"A"}},
        PositionCase{"AutoAlignLaysOutEveryNodeButTheRootAndClearsEveryManualFlag",
                     [](const Scene& t) {
                         // The rows end up as after a balanced realignment of the root. The
                         // difference lies in the stamps.
                         return std::make_shared<ResetLayoutCommand>(t.database, *t.history, t.nodes, kRoot,
                                                                     t.measurer);
                     },
                     "Auto-align layout",
                     [](const Scene& t) {
                         // No change is listed for the root, yet its id is in both stamp lists:
                         // its row gets a new stamp while its data stays the same.
                         RowChanges changes = positionsOf(rootBranchesLaidOut(t, {"A", "B", "C", "A1", "B1"}, true));
                         changes["A"] = with(changes["A"], "position_side", QStringLiteral("topOrLeft"));
                         changes["B"] = manualFlag(changes["B"], false);
                         return changes;
                     },
                     {"A", "A1", "B", "B1", "C", "root"},
                     {"A", "A1", "B", "B1", "C", "root"}}),
    [](const ::testing::TestParamInfo<PositionCase>& info) { return std::string(info.param.name); });

TEST_F(PositionCommandsTest, RealignKeepingWholeBranchesWritesNothingUnderAHandPlacedDescendant) {
    // B1, not a child of the root, is the only hand-placed node here.
    run(QStringLiteral("UPDATE nodes SET position_manual = (id = 'B1')"));
    // The UPDATE stores the result of a comparison, 1 for B1 and 0 for the other rows, B included.
    // The nodes read in SetUp() still hold the old flags, so they are loaded again.
    nodes = runTask(database_->loadMapDocument(QStringLiteral("m1"))).nodes;
    // realign() returns the base type, and targets() belongs to the concrete command. The cast
    // holds because realign() creates nothing else.
    const auto command =
        std::static_pointer_cast<RealignChildrenCommand>(realign(scene(), ManualNodes::keepWholeBranchIfAny));
    // One hand-placed node anywhere below the parent is enough to keep everything in this mode,
    // even two levels down.
    EXPECT_TRUE(command->targets().isEmpty());
    const QList<SqlRow> before = dump(QStringLiteral("nodes"));
    // The capture has to exist before the push, since the line is logged while the command runs.
    LogCapture log;

    history.push(command);
    settle();
    // Compares the full rows, bookkeeping included, so a stray stamp would fail as well.
    EXPECT_EQ(dump(QStringLiteral("nodes")), before);
    const QStringList lines = log.linesWith(QStringLiteral("[realign]"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("[realign] nothing to realign node=root")));
}

TEST_F(PositionCommandsTest, RealignLogsWhatItMoved) {
    LogCapture log;
    // Only C lies away from where the layout puts it.
    history.push(realign(scene(), ManualNodes::realign));
    settle();
    const QStringList lines = log.linesWith(QStringLiteral("[realign]"));
    ASSERT_EQ(lines.size(), 1);
    // The five descendants are affected and the sheet has six nodes with the root. Just C changes
    // place, from 300 to 62; clearing B's flag does not count as a move.
    EXPECT_TRUE(lines[0].contains(
        QStringLiteral("[realign] children realigned node=root affected=5 moved=1 root=root sheetNodes=6")))
        << lines[0].toStdString();
}

// The entry holds what the realignment changed: only C lies away from its place and only B is
// hand-placed, so execute, undo and redo each write the rows of B and C alone.
TEST_F(PositionCommandsTest, RealignWritesOnlyTheRowsItChanges) {
    // The watch reports row ids, so the ids of B and C are looked up before anything is written.
    const QString rowid = QStringLiteral("SELECT rowid FROM nodes WHERE id = ?");
    const QSet<qint64> changed{std::get<qint64>(scalar(rowid, {QStringLiteral("B")})),
                               std::get<qint64>(scalar(rowid, {QStringLiteral("C")}))};
    QSet<qint64> written;
    QObject::connect(&database_->tableWatch(), &TableWatch::nodeRowWritten,
                     [&written](qint64 row, bool) { written.insert(row); });
    const QMap<QString, SqlRow> before = nodeRows();

    history.push(realign(scene(), ManualNodes::realign));
    settle();
    // exchange() empties the set as it is read, so the undo and redo below are judged on their own
    // writes. B is written for its flag and C for its position.
    EXPECT_EQ(std::exchange(written, {}), changed);
    const QMap<QString, SqlRow> executed = nodeRows();
    EXPECT_NE(executed, before);
    history.undo();
    settle();
    EXPECT_EQ(std::exchange(written, {}), changed);
    // The bookkeeping columns are left in this comparison: without a side change nothing is
    // stamped, so undo gives back the rows exactly.
    EXPECT_TRUE(nodeRows() == before);
    history.redo();
    settle();
    EXPECT_EQ(std::exchange(written, {}), changed);
    EXPECT_TRUE(nodeRows() == executed);
}

// Commands are built here but not pushed: the targets are already known after construction, and no
// row is written.
TEST_F(PositionCommandsTest, RealignTargetsAreTheDescendantsDepthFirst) {
    struct Case {
        const char* name;
        QString parent;
        ManualNodes manualNodes;
        QStringList expected;
    };
    // For the whole root, A, B and C are taken first. The walk then enters C, which has no
    // children, then B for B1, then A for A1, hence A, B, C, B1, A1. Skipping B drops B1 with it,
    // which leaves A, C, A1.
    const QList<Case> cases{
        {"realign takes hand-placed nodes", kRoot, ManualNodes::realign, {"A", "B", "C", "B1", "A1"}},
        {"keepBranches skips a hand-placed branch", kRoot, ManualNodes::keepBranches, {"A", "C", "A1"}},
        {"keepWholeBranchIfAny takes nothing", kRoot, ManualNodes::keepWholeBranchIfAny, {}},
        {"a branch without hand-placed nodes", QStringLiteral("A"), ManualNodes::keepWholeBranchIfAny, {"A1"}},
    };
    // Sheet order: the root's children A, B, C; the walk then goes into the last one taken first.
    QList<MapNode> sheet;
    // The order is spelt out here because the result depends on it; the order in which the
    // database returns nodes should not decide this test.
    for (const char* id : {"root", "A", "B", "C", "A1", "B1"}) sheet.append(node(QString::fromLatin1(id)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RealignChildrenCommand command(database_, history, measurer, c.parent, sheet, kRoot, c.manualNodes);
        QStringList ids;
        for (const MapNode& target : command.targets()) ids.append(target.id);
        EXPECT_EQ(ids, c.expected);
    }
}

// One read of the sheet serves realignments of several parents, one after another, each placing
// its targets as a realignment given the sheet alone does.
TEST_F(PositionCommandsTest, RealignmentsSharingOneSheetPlaceAsSeparateOnes) {
    struct Case {
        QString parent;
        ManualNodes manualNodes;
    };
    // The root is realigned first and again last, so anything the commands in between had changed
    // in the shared sheet would show up in the final pass.
    const QList<Case> cases{
        {kRoot, ManualNodes::realign},
        {QStringLiteral("A"), ManualNodes::realign},
        {kRoot, ManualNodes::keepBranches},
        {QStringLiteral("B"), ManualNodes::keepWholeBranchIfAny},
        {QStringLiteral("C"), ManualNodes::realign},
        {kRoot, ManualNodes::realign},
    };
    // A and A1 unplaced as well, so every realignment of the root moves several nodes.
    const QList<MapNode> sheet = prepared(nodes, {QStringLiteral("A"), QStringLiteral("A1")});
    // The shared sheet is const and already knows its root, which is why the second constructor
    // takes no root id.
    const auto shared = std::make_shared<const RealignmentSheet>(sheet, kRoot);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parent.toStdString() + " " + std::to_string(static_cast<int>(c.manualNodes)));
        const RealignChildrenCommand alone(database_, history, measurer, c.parent, sheet, kRoot, c.manualNodes);
        const RealignChildrenCommand together(database_, history, measurer, c.parent, shared, c.manualNodes);
        QStringList aloneIds;
        QStringList togetherIds;
        for (const MapNode& target : alone.targets()) aloneIds.append(target.id);
        for (const MapNode& target : together.targets()) togetherIds.append(target.id);
        // Order counts as well as membership, since the targets are a list.
        EXPECT_EQ(togetherIds, aloneIds);
        const QList<MapNode> want = alone.nodesAfter();
        const QList<MapNode> got = together.nodesAfter();
        // Stops the test on a size mismatch, because the loop below indexes both lists with one
        // counter.
        ASSERT_EQ(got.size(), want.size());
        for (qsizetype i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].positionX, want[i].positionX) << want[i].id.toStdString();
            EXPECT_EQ(got[i].positionY, want[i].positionY) << want[i].id.toStdString();
            EXPECT_EQ(got[i].positionSide, want[i].positionSide) << want[i].id.toStdString();
            EXPECT_EQ(got[i].positionManual, want[i].positionManual) << want[i].id.toStdString();
        }
    }
}

// Undo is asked for straight after the push, before the queue has run. The full dump is compared,
// so even a stamp on the root, the id passed as the dragged node, would fail.
TEST_F(PositionCommandsTest, AnEmptyDragWritesNothing) {
    const QList<SqlRow> before = dump(QStringLiteral("nodes"));
    auto command = std::make_shared<MoveNodeCommand>(database_, history, QList<NodeMove>{}, kRoot);
    history.push(command);
    history.undo();
    settle();
    EXPECT_EQ(dump(QStringLiteral("nodes")), before);
}

// A branch under itself, or the root under anything, would cut nodes off from the root.
TEST_F(PositionCommandsTest, AReparentIntoItsOwnBranchIsRefusedBeforeAnythingIsWrittenOrFiled) {
    const QList<SqlRow> before = dump(QStringLiteral("nodes"));
    // Covers A under its own child, A under itself and the root under one of its descendants.
    const struct {
        QList<MapNode> moved;
        QString newParent;
    } cases[] = {{{node(QStringLiteral("A")), node(QStringLiteral("A1"))}, QStringLiteral("A1")},
                 {{node(QStringLiteral("A"))}, QStringLiteral("A")},
                 {{node(kRoot)}, QStringLiteral("B1")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.newParent.toStdString());
        // Built outside EXPECT_THROW, so the refusal has to come from push(): an exception from
        // the constructor would fail the test.
        auto command =
            std::make_shared<ReparentNodesCommand>(database_, history, c.moved, c.newParent, nodes, kRoot, measurer);
        EXPECT_THROW(history.push(command), UserFacingError);
    }
    // Lets anything that was queued despite the exception reach the database before the rows are
    // compared.
    settle();
    EXPECT_FALSE(history.canUndo());
    EXPECT_EQ(dump(QStringLiteral("nodes")), before);
}

// Without a measurer each command measures with the layout's default one.
TEST_F(PositionCommandsTest, CommandsGivenNoMeasurerMeasureWithTheDefaultOne) {
    const QString longTitle = QStringLiteral("A much longer title that wraps onto several lines of the node's box");
    const struct {
        const char* name;
        // Each command takes the measurer from the Scene it is given, so the loop below can swap
        // it without touching the cases.
        std::function<std::shared_ptr<EditCommand>(const Scene&)> make;
    } cases[] = {
        {"realign", [](const Scene& t) { return realign(t, ManualNodes::realign, /*rebalance=*/true); }},
        {"auto-align",
         [](const Scene& t) {
             return std::make_shared<ResetLayoutCommand>(t.database, *t.history, t.nodes, kRoot, t.measurer);
         }},
        {"paste",
         [](const Scene& t) {
             // A copy of C under a new id, put below A without a position, so that the paste has
             // to measure in order to place it.
             MapNode copy = t.node("C");
             copy.id = QStringLiteral("P");
             copy.parentId = QStringLiteral("A");
             copy.positionX = copy.positionY = std::nullopt;
             return std::make_shared<PasteNodesCommand>(t.database, *t.history, QList<MapNode>{copy}, t.nodes, kRoot,
                                                        t.measurer);
         }},
        {"rename with reflow",
         [&longTitle](const Scene& t) {
             // The long title is captured by reference; it is declared before the table and
             // outlives it.
             return std::make_shared<RenameNodeCommand>(t.database, *t.history, t.node("A"), longTitle,
                                                        ReflowContext{t.nodes, kRoot, t.measurer});
         }},
    };
    const QMap<QString, SqlRow> before = withoutBookkeeping(nodeRows());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QList<QMap<QString, SqlRow>> results;
        // First an explicit default measurer, then none at all. Both runs have to give the same
        // rows.
        for (const std::shared_ptr<NodeSizeMeasurer>& given :
             {std::make_shared<NodeSizeMeasurer>(), std::shared_ptr<NodeSizeMeasurer>()}) {
            Scene t = scene();
            t.measurer = given;
            history.push(c.make(t));
            settle();
            results.append(withoutBookkeeping(nodeRows()));
            // Takes the command back so that the second run, and the next case, start from the
            // same rows and `nodes` still matches the database.
            history.undo();
            settle();
        }
        // Without this check two runs that did nothing would pass as equal.
        EXPECT_NE(results[0], before);
        EXPECT_EQ(results[1], results[0]);
    }
}

// A free function with the database and the statement passed by value: the coroutine keeps its own
// copies while it is suspended, whereas the captures of a lambda coroutine could be gone by then.
// The gate is only pointed to and has to outlive the task.
QCoro::Task<> insertAfter(ManualGate* gate, std::shared_ptr<MapDatabase> database, QString sql) {
    co_await gate->wait();
    auto insert = database->runStatement(sql);
    co_await insert;
}

// A drag right after an add, in one batch: the position must not be written before the row exists.
TEST_F(PositionCommandsTest, PositionWritesWaitForTheMapWorkQueuedBeforeThem) {
    ManualGate gate;
    // This job goes in first and waits at the gate, which holds the queue for as long as the test
    // needs.
    history.dbWorkQueue()->enqueue([this, &gate] {
        return insertAfter(&gate, database_,
                           QStringLiteral("INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, "
                                          "modified_at) VALUES ('N', 'm1', 's1', 'root', 'N', 0, 0)"));
    });
    // The node exists in memory only at this point. Its position (0, 0) serves as the place an
    // undo would return to, which move() reads without a check.
    MapNode added = withPosition(makeNode(QStringLiteral("N"), kRoot), 0, 0);
    added.mapId = QStringLiteral("m1");
    history.push(std::make_shared<MoveNodeCommand>(database_, history, QList<NodeMove>{move(added, 100, 200)},
                                                   QStringLiteral("N")));
    // Gives a write that did not wait a chance to run too early. An UPDATE at this moment would
    // match no row, and N would end up without its position.
    QCoreApplication::processEvents();
    EXPECT_FALSE(history.dbWorkQueue()->isIdle());

    gate.open();
    settle();
    // The insert sets neither position nor flag, so these values can only come from the move that
    // ran after it.
    EXPECT_EQ(rows(QStringLiteral("SELECT position_x, position_y, position_manual FROM nodes WHERE id = 'N'")),
              QList<SqlRow>{manualFlag(at(100, 200), true)});
}

// A root with 300 leaves on its right and one on its left, all stored where the layout puts them;
// its history writes each step in one transaction, as the editor's does.
class BranchDeleteTest : public MapFixture {
protected:
    static constexpr int kRight = 300;

    // The nodes are stored unplaced, loaded, laid out and written back, then loaded again so that
    // `nodes` matches the rows. As they start where the layout wants them, a delete has no other
    // displacement to correct.
    void SetUp() override {
        addMap(QStringLiteral("m1"), /*shared=*/true);
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"), kRoot);
        addNode(kRoot, QStringLiteral("m1"));
        for (int i = 0; i < kRight; ++i) addNode(QStringLiteral("R%1").arg(i), QStringLiteral("m1"), kRoot);
        addNode(QStringLiteral("L"), QStringLiteral("m1"), kRoot);
        run(QStringLiteral("UPDATE nodes SET position_side = 'topOrLeft' WHERE id = 'L'"));
        nodes = runTask(database_->loadMapDocument(QStringLiteral("m1"))).nodes;
        measurer = std::make_shared<NodeSizeMeasurer>(fixedSizeMeasurer(nodes, {kRoot}));
        for (const MapNode& placed : layoutUnpositionedSheetNodes(nodes, kRoot, *measurer))
            run(QStringLiteral("UPDATE nodes SET position_x = ?, position_y = ? WHERE id = ?"),
                {*placed.positionX, *placed.positionY, placed.id});
        nodes = runTask(database_->loadMapDocument(QStringLiteral("m1"))).nodes;
        // Connected after the fixture's own updates, which are not to count as writes of a test.
        QObject::connect(&database_->tableWatch(), &TableWatch::nodeRowWritten,
                         [this](qint64 rowid, bool) { written.insert(rowid); });
    }

    // The id must be among the loaded nodes, because the search result is used without a check.
    // Nothing is deleted until the command is pushed.
    std::shared_ptr<EditCommand> deleteOf(const QString& id) {
        const auto node = std::find_if(nodes.cbegin(), nodes.cend(), [&id](const MapNode& n) { return n.id == id; });
        return makeDeleteBranchCommand(*history, database_, *node, nodes, kRoot, measurer);
    }
    // Has to be called while the row exists, since the lookup goes by node id.
    qint64 rowOf(const QString& id) {
        return std::get<qint64>(scalar(QStringLiteral("SELECT rowid FROM nodes WHERE id = ?"), {id}));
    }
    void settle() {
        QDeadlineTimer deadline(10'000);
        while (!history->dbWorkQueue()->isIdle() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        ASSERT_TRUE(history->dbWorkQueue()->isIdle());
    }
    QMap<QString, SqlRow> nodeRows() { return withoutBookkeeping(byId(dump(QStringLiteral("nodes")))); }

    QList<MapNode> nodes;
    std::shared_ptr<NodeSizeMeasurer> measurer;
    // Set up while the fixture is constructed, before SetUp() adds the map, so it can rely on the
    // base class's database but not on the row of m1.
    std::shared_ptr<UndoHistory> history = makeMapUndoHistory(database_, QStringLiteral("m1"));
    QSet<qint64> written;
};

// The delete's entry writes the branch and the siblings that close up over it: the leaf on the
// other side and the root are never written, and undo and redo write back exactly what was there.
TEST_F(BranchDeleteTest, DeleteUndoAndRedoWriteWhatTheDeleteChanged) {
    const QMap<QString, SqlRow> before = nodeRows();
    // Row ids are fetched before the delete, in the form in which the watch reports writes.
    const QSet<qint64> untouched{rowOf(QStringLiteral("L")), rowOf(kRoot)};

    history->push(deleteOf(QStringLiteral("R0")));
    settle();
    const QMap<QString, SqlRow> executed = nodeRows();
    EXPECT_FALSE(executed.contains(QStringLiteral("R0")));
    EXPECT_NE(executed.value(QStringLiteral("R299")), before.value(QStringLiteral("R299"))) << "the siblings close up";
    EXPECT_EQ(executed.value(QStringLiteral("L")), before.value(QStringLiteral("L")));
    // Checks that two rows stay out of the write, not which siblings are in it. The set is emptied
    // for the undo that follows.
    EXPECT_FALSE(std::exchange(written, {}).intersects(untouched));

    history->undo();
    settle();
    // Covers R0, which has to come back, as well as the siblings that had moved.
    EXPECT_TRUE(nodeRows() == before);
    EXPECT_FALSE(std::exchange(written, {}).intersects(untouched));

    history->redo();
    settle();
    EXPECT_TRUE(nodeRows() == executed);
    EXPECT_FALSE(written.intersects(untouched));
}

// The siblings' positions are written with turns of the event loop between runs of rows; a row
// that fails after such a turn still takes back every position of that write, and the entry goes
// off the history with a notice.
TEST_F(BranchDeleteTest, AFailedPositionWriteTakesAllItsRowsBack) {
    QMap<QString, SqlRow> before = nodeRows();
    // Makes the update of a single sibling fail, so other leaves may already have new positions
    // when the error arrives.
    failOn(QStringLiteral("UPDATE"), QStringLiteral("nodes"), QStringLiteral("OLD.id = 'R290'"));
    QStringList notices;
    history->addNoticeListener([&notices](const QString& notice) { notices.append(notice); });

    history->push(deleteOf(QStringLiteral("R0")));
    settle();
    // The branch itself stays deleted, so R0 is taken out of the expected rows; what remains has
    // to match the old positions.
    before.remove(QStringLiteral("R0"));
    const QMap<QString, SqlRow> after = nodeRows();
    EXPECT_TRUE(after == before) << "no sibling moved; the delete's own job stands";
    EXPECT_FALSE(history->canUndo());
    EXPECT_EQ(notices.size(), 1);
    // A transaction left suspended here would mean that the failed write had not been wound up.
    EXPECT_EQ(database_->suspendedTransactions(), 0);
}

}  // namespace
