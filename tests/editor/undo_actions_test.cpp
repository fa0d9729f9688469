/*
 * Checks that undo and redo called through the provider scope do more than step the history:
 * undoing an AI change ends its review and deletes its contribution rows, and the map document is
 * reloaded once the queued write is in. The fixture loads m1's document, takes that map's history
 * from the scope and notes in reloads the argument of each invalidation of the document provider.
 * Tracing commands write to one shared list, so a test can read back which step ran. Database
 * effects arrive through the history's work queue, so tests call settle() before they look at rows
 * or reloads.
 */
#include "app/db/database_providers.h"
#include "app/db/map_document_provider.h"
#include "app/editor/ai_review.h"
#include "app/editor/undo_actions.h"
#include "app/editor/undo_history.h"
#include "app/storage/master_key.h"
#include "bridge/channel_names.h"
#include "canvas_test_support.h"
#include "command_test_support.h"
#include "../db/db_test_support.h"
#include "../db/map_fixture.h"
#include "tests/support/run_task.h"
#include "tests/support/fake_channels.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// Its undo queues a write that waits for a gate, so a reload can be caught running too early.
class GatedUndoCommand final : public EditCommand {
public:
    // The gate is held by reference and must outlive the queued write. The queue has to be the
    // history's own, because that is the one settle() watches.
    GatedUndoCommand(std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue, ManualGate& gate)
        : database_(std::move(database)), queue_(std::move(queue)), gate_(gate) {}
    // Does nothing, so push and redo leave the map as it is and a changed title can come from
    // undo() alone.
    void execute() override {}
    // Returns with nothing written yet. The queued task captures this, so the command must stay
    // alive until the task has run; after the undo the history holds it on the redo stack.
    void undo() override {
        queue_->enqueue([this]() -> QCoro::Task<> {
            co_await gate_.wait();
            co_await database_->runStatement(QStringLiteral("UPDATE maps SET title = 'Undone' WHERE id = 'm1'"));
        });
    }
    QString label() const override { return QStringLiteral("Gated"); }

private:
    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    ManualGate& gate_;
};

// The application's scope over the fixture's database file, with the map's document loaded.
class UndoActionsTest : public OpenedMapFixture {
protected:
    // The signal is connected last, so reloads starts empty and counts what happens after the
    // set-up.
    void SetUp() override {
        OpenedMapFixture::SetUp();
        // Both rows sit on the same node: c1 will belong to the change under review, while c2 is
        // the control that must survive its undo.
        run(QStringLiteral("INSERT INTO ai_contributions (id, node_id, map_id, contribution_type, model_name, added_at) "
                           "VALUES ('c1', 'root', 'm1', 'expand', 'model', 0), ('c2', 'root', 'm1', 'expand', 'model', 0)"));
        const MapDocument loaded = runTask(scope.read(mapDocumentProvider(QStringLiteral("m1")))->document());
        ASSERT_EQ(loaded.sheets.size(), 1);
        history = scope.read(undoHistoryFor(QStringLiteral("m1")));
        QObject::connect(&scope, &ProviderScope::invalidated, [this](const QString& name, const QString& argument) {
            if (name == QStringLiteral("mapDocumentProvider")) reloads.append(argument);
        });
    }

    // A pushed AI change under review: one touched node and one contribution row of its own.
    std::shared_ptr<TracingCommand> pushAiChange() {
        // One command object goes both onto the history and into the pending change, and a test
        // below compares the two by pointer. Only c1 is listed as new, although c2 hangs on the
        // same node.
        auto change = std::make_shared<TracingCommand>(QStringLiteral("ai"), trace);
        history->push(change);
        scope.read(pendingAiChange(QStringLiteral("m1")))->set(change);
        scope.read(aiTouchedNodeIds(QStringLiteral("s1")))->set({QStringLiteral("root")});
        scope.read(newContributionIds(QStringLiteral("s1")))->set({QStringLiteral("c1")});
        return change;
    }
    // Turns the event loop until the queue is idle or ten seconds have passed. On a timeout the
    // assertion marks the test as failed but leaves just this helper, so the caller's next lines
    // still run.
    void settle() {
        QDeadlineTimer deadline(10'000);
        while (!history->dbWorkQueue()->isIdle() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        ASSERT_TRUE(history->dbWorkQueue()->isIdle());
    }
    // Sorted by id, so the lists compare the same way whatever the order of insertion.
    QStringList contributionIds() {
        QStringList ids;
        for (const SqlRow& row : rows(QStringLiteral("SELECT id FROM ai_contributions ORDER BY id")))
            ids.append(std::get<QString>(row.value(QStringLiteral("id"))));
        return ids;
    }

    // The test's own share in the history keeps the object alive after the scope lets go of it, so
    // that a disposed history can still be questioned.
    std::shared_ptr<UndoHistory> history;
    std::shared_ptr<QStringList> trace = std::make_shared<QStringList>();
    QStringList reloads;
};

}  // namespace

TEST_F(UndoActionsTest, UndoingThePendingAiChangeEndsItsReviewAndDeletesItsContributionRows) {
    pushAiChange();
    runTask(undoLastCommand(scope, QStringLiteral("m1")));
    settle();

    EXPECT_EQ(*trace, (QStringList{QStringLiteral("ai.execute"), QStringLiteral("ai.undo")}));
    // c2 remains: the deletion follows the list of new ids, not the node the rows belong to.
    EXPECT_EQ(contributionIds(), QStringList{QStringLiteral("c2")});
    EXPECT_EQ(scope.read(pendingAiChange(QStringLiteral("m1")))->state(), nullptr);
    EXPECT_TRUE(scope.read(aiTouchedNodeIds(QStringLiteral("s1")))->state().isEmpty());
    EXPECT_TRUE(scope.read(newContributionIds(QStringLiteral("s1")))->state().isEmpty());
    EXPECT_EQ(reloads, QStringList{QStringLiteral("m1")});
}

TEST_F(UndoActionsTest, AnUndoOfALaterCommandLeavesTheReviewAlone) {
    auto change = pushAiChange();
    // Now lies above the AI change, so the undo takes this command and the change under review
    // stays applied.
    history->push(std::make_shared<TracingCommand>(QStringLiteral("later"), trace));
    runTask(undoLastCommand(scope, QStringLiteral("m1")));
    settle();

    EXPECT_EQ(trace->last(), QStringLiteral("later.undo"));
    EXPECT_EQ(contributionIds(), (QStringList{QStringLiteral("c1"), QStringLiteral("c2")}));
    EXPECT_EQ(scope.read(pendingAiChange(QStringLiteral("m1")))->state(), change);
    EXPECT_EQ(scope.read(aiTouchedNodeIds(QStringLiteral("s1")))->state(), QSet<QString>{QStringLiteral("root")});
}

TEST_F(UndoActionsTest, TheDocumentReloadsOnlyAfterTheUndosWriteAndRedoReloadsToo) {
    ManualGate gate;
    // The scope's own database: the map's writes all go through one connection.
    history->push(std::make_shared<GatedUndoCommand>(scope.read(mapDatabaseProvider), history->dbWorkQueue(), gate));
    // The undo call finishes while its write is still held at the gate. The single pass of the
    // event loop after it gives a reload that came too early the chance to show up.
    runTask(undoLastCommand(scope, QStringLiteral("m1")));
    QCoreApplication::processEvents();
    EXPECT_TRUE(reloads.isEmpty()) << "a reload now would show the map before the undo";

    // With the gate open the write completes and one reload follows. Reading the document again
    // proves the order: its title is already the one the undo wrote.
    gate.open();
    settle();
    ASSERT_EQ(reloads, QStringList{QStringLiteral("m1")});
    const MapDocument reloaded = runTask(scope.read(mapDocumentProvider(QStringLiteral("m1")))->document());
    EXPECT_EQ(reloaded.title, QStringLiteral("Undone"));

    // The command's execute() queues nothing, yet the redo still asks for a reload, which makes
    // two in all.
    redoLastCommand(scope, QStringLiteral("m1"));
    settle();
    EXPECT_EQ(reloads.size(), 2);
}

TEST_F(UndoActionsTest, EmptyStacksNeitherStepNorReload) {
    runTask(undoLastCommand(scope, QStringLiteral("m1")));
    redoLastCommand(scope, QStringLiteral("m1"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(reloads.isEmpty());
}

TEST_F(UndoActionsTest, EachMapHasItsOwnHistoryAndDisposalEmptiesItAndTellsItsListeners) {
    EXPECT_EQ(scope.read(undoHistoryFor(QStringLiteral("m1"))), history);
    EXPECT_NE(scope.read(undoHistoryFor(QStringLiteral("m2"))), history);
    EXPECT_NE(scope.read(pendingAiChange(QStringLiteral("m1"))), scope.read(pendingAiChange(QStringLiteral("m2"))));

    // Two pushes and one undo leave a command on either stack, so both checks after the disposal
    // would fail if one stack were kept.
    history->push(std::make_shared<TracingCommand>(QStringLiteral("a"), trace));
    history->push(std::make_shared<TracingCommand>(QStringLiteral("b"), trace));
    history->undo();
    int told = 0;
    history->addListener([&] { ++told; });
    // Invalidating the provider empties the history it had handed out and tells the listener once,
    // not once per stack. The next read builds a new history.
    scope.invalidate(undoHistoryFor(QStringLiteral("m1")));

    EXPECT_EQ(told, 1);
    EXPECT_FALSE(history->canUndo());
    EXPECT_FALSE(history->canRedo());
    EXPECT_NE(scope.read(undoHistoryFor(QStringLiteral("m1"))), history);
}

// A lock, a passphrase change or a data folder move closes the database: a history still bound to
// it would fail every later edit of the map ("could not be saved"), so the history goes with it.
TEST_F(UndoActionsTest, AClosedDatabaseTakesTheMapsHistoryWithIt) {
    history->push(std::make_shared<TracingCommand>(QStringLiteral("a"), trace));
    // Just the database provider is invalidated here, so the history must go because it depends on
    // the database, not because the test dropped it directly.
    scope.read(mapDatabaseProvider)->close();
    scope.invalidate(mapDatabaseProvider);

    EXPECT_FALSE(history->canUndo()) << "the old history is emptied";
    const auto reopened = scope.read(undoHistoryFor(QStringLiteral("m1")));
    EXPECT_NE(reopened.get(), history.get());
    EXPECT_FALSE(reopened->canUndo());
}
