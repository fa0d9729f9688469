/*
 * Pushes one relation command through the undo history and checks the database after execute, undo
 * and redo. The database work runs through the history's queue, so settle() has to follow each
 * step before any row is read.
 */
#include "app/editor/commands/add_relation_command.h"
#include "app/editor/undo_history.h"
#include "command_test_support.h"
#include "../db/map_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// Starts from a shared map with two nodes and an edge that exists only in memory until the command
// inserts it.
class AddRelationCommandTest : public MapFixture {
protected:
    void SetUp() override {
        addMap(QStringLiteral("m1"), /*shared=*/true);
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"), QStringLiteral("a"));
        addNode(QStringLiteral("a"), QStringLiteral("m1"));
        addNode(QStringLiteral("b"), QStringLiteral("m1"), QStringLiteral("a"));
        edge.id = QStringLiteral("e1");
        edge.mapId = QStringLiteral("m1");
        edge.sheetId = QStringLiteral("s1");
        edge.sourceId = QStringLiteral("a");
        edge.targetId = QStringLiteral("b");
        edge.label = QStringLiteral("depends on");
    }
    // Keeps the event loop running until the queue is idle. The 10 s limit turns a stuck write
    // into a failure instead of a hang.
    void settle() {
        QDeadlineTimer deadline(10'000);
        while (!history.dbWorkQueue()->isIdle() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        ASSERT_TRUE(history.dbWorkQueue()->isIdle());
    }

    MapEdge edge;
    UndoHistory history{{}};
};

}  // namespace

TEST_F(AddRelationCommandTest, ExecuteInsertsAStampedRowAndUndoLeavesATombstoneInASharedMap) {
    // Created before the push so that the command's log line is captured.
    LogCapture log;
    history.push(std::make_shared<AddRelationCommand>(database_, history, edge));
    settle();
    const QList<SqlRow> edges = rows(QStringLiteral("SELECT * FROM edges"));
    ASSERT_EQ(edges.size(), 1);
    EXPECT_EQ(edges[0].value(QStringLiteral("label")), SqlValue(QStringLiteral("depends on")));
    EXPECT_EQ(edges[0].value(QStringLiteral("target_id")), SqlValue(QStringLiteral("b")));
    EXPECT_NE(edges[0].value(QStringLiteral("rev_counter")), SqlValue()) << "the insert is stamped";
    const QStringList added = log.linesWith(QStringLiteral("[cmd] add relation"));
    ASSERT_EQ(added.size(), 1);
    EXPECT_TRUE(added[0].contains("labelled=true")) << added[0].toStdString();

    history.undo();
    settle();
    EXPECT_EQ(count(QStringLiteral("edges")), 0);
    // The shared map matters here: undo removes the row and also records the deletion.
    EXPECT_EQ(std::get<qint64>(scalar(QStringLiteral("SELECT COUNT(*) FROM deletions WHERE table_name = 'edges'"))), 1);

    history.redo();
    settle();
    EXPECT_EQ(count(QStringLiteral("edges")), 1);
}
