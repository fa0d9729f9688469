/*
 * Checks that a reflow stores new node positions and puts the old ones back on undo, without
 * marking the node as modified. Its fixture stores one child at a known place, and settle() lets
 * the queued write finish before the row is read.
 */
#include "app/editor/commands/reflow_nodes_command.h"
#include "app/editor/undo_history.h"
#include "../db/map_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

class ReflowNodesCommandTest : public MapFixture {
protected:
    void SetUp() override {
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"), QStringLiteral("a"));
        addNode(QStringLiteral("a"), QStringLiteral("m1"));
        addNode(QStringLiteral("b"), QStringLiteral("m1"), QStringLiteral("a"));
        run(QStringLiteral("UPDATE nodes SET position_x = 10, position_y = 20 WHERE id = 'b'"));
    }
    void settle() {
        QDeadlineTimer deadline(10'000);
        while (!history.dbWorkQueue()->isIdle() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        ASSERT_TRUE(history.dbWorkQueue()->isIdle());
    }
    // Gives an empty row if the node is missing, so the comparisons fail instead of reading past
    // the end.
    SqlRow nodeB() {
        return rows(QStringLiteral("SELECT position_x, position_y, modified_at, rev_counter FROM nodes WHERE id = 'b'"))
            .value(0);
    }

    UndoHistory history{{}};
};

}  // namespace

TEST_F(ReflowNodesCommandTest, MovesAndRestoresPositionsWithoutTouchingModifiedAtOrStamps) {
    const SqlRow before = nodeB();
    // Only the id and the new position are filled in. The old position, (10, 20), goes to the
    // command separately for undo.
    MapNode moved;
    moved.id = QStringLiteral("b");
    moved.positionX = 10.0;
    moved.positionY = 95.5;
    history.push(std::make_shared<ReflowNodesCommand>(
        database_, history, QList<MapNode>{moved}, QHash<QString, NodePosition>{{QStringLiteral("b"), {10.0, 20.0}}}));
    settle();
    SqlRow after = nodeB();
    EXPECT_EQ(after.value(QStringLiteral("position_y")), SqlValue(95.5));
    EXPECT_EQ(after.value(QStringLiteral("modified_at")), before.value(QStringLiteral("modified_at")));
    EXPECT_EQ(after.value(QStringLiteral("rev_counter")), before.value(QStringLiteral("rev_counter")));

    history.undo();
    settle();
    // Compares modified_at and rev_counter too, so undo must not stamp the row either.
    EXPECT_EQ(nodeB(), before);
}
