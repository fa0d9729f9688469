/*
 * Checks the order and the failure handling of the queue that carries the database writes of
 * undoable commands. A command pushed to an UndoHistory puts a coroutine job on the history's
 * queue, and a gate holds chosen jobs back so that more work piles up behind them before they
 * succeed or fail. The tests then turn the event loop until the queue is idle and look at the
 * database, the undo stack, the log and the notices. Most run both with a history that knows the
 * database and with one that does not; those at the end need the transaction that only the first
 * kind opens.
 */
#include "app/editor/serial_db_work_queue.h"
#include "../db/db_test_support.h"
#include "../db/map_fixture.h"
#include "app/editor/commands/rename_node_command.h"
#include "app/editor/compound_command.h"
#include "app/editor/undo_history.h"
#include "tests/support/run_task.h"
#include "command_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// Renames a map through the history's queue; the execute's write waits for a gate so that the
// undo is issued while that write is still under way.
class RenameMapCommand final : public EditCommand {
public:
    RenameMapCommand(std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue, ManualGate& gate)
        : database_(std::move(database)), queue_(std::move(queue)), gate_(gate) {}

    void execute() override {
        // Waiting at the gate comes before the write, so execute() returns with nothing written
        // yet.
        queue_->enqueue([this]() -> QCoro::Task<> {
            co_await gate_.wait();
            co_await database_->runStatement(QStringLiteral("UPDATE maps SET title = 'New' WHERE id = 'm1'"));
        });
    }
    void undo() override {
        // The title is read before it is overwritten, so the test can tell afterwards which state
        // the undo found: 'New' if it waited its turn, 'Map' if it overtook the write.
        queue_->enqueue([this]() -> QCoro::Task<> {
            const SqlRow row = co_await database_->readSingleRow(QStringLiteral("SELECT title FROM maps WHERE id = 'm1'"));
            titleSeenByUndo = std::get<QString>(row.value(QStringLiteral("title")));
            co_await database_->runStatement(QStringLiteral("UPDATE maps SET title = 'Map' WHERE id = 'm1'"));
        });
    }
    QString label() const override { return QStringLiteral("Rename map"); }

    // Stays empty as long as the undo's job has not run, which the failure test relies on.
    QString titleSeenByUndo;

private:
    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    // Held by reference, so the gate has to outlive each job that still waits at it.
    ManualGate& gate_;
};

// Runs a given job on execute and nothing on undo.
class JobCommand final : public EditCommand {
public:
    JobCommand(std::shared_ptr<SerialDbWorkQueue> queue, SerialDbWorkQueue::Job job)
        : queue_(std::move(queue)), job_(std::move(job)) {}

    // Queues a copy and keeps the member, so the same job can be queued again by another
    // execute().
    void execute() override { queue_->enqueue(job_); }
    void undo() override {}
    QString label() const override { return QStringLiteral("Job"); }

private:
    std::shared_ptr<SerialDbWorkQueue> queue_;
    SerialDbWorkQueue::Job job_;
};

// Run with a history that knows the map's database (each run in one transaction) and one that does not.
class SerialDbWorkQueueTest : public MapFixture, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override { addMap(QStringLiteral("m1")); }

    // Turns the event loop until the queue has run everything, or fails after a generous bound.
    void waitUntilIdle(const SerialDbWorkQueue& queue) {
        // The bound of ten seconds turns a stuck queue into a failed test instead of a hanging
        // one. The ASSERT only leaves this helper; the calling test goes on to its own checks.
        QDeadlineTimer deadline(10'000);
        while (!queue.isIdle() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        ASSERT_TRUE(queue.isIdle());
    }
    QString title() { return std::get<QString>(scalar(QStringLiteral("SELECT title FROM maps WHERE id = 'm1'"))); }

    // This initialiser runs before SetUp(), so database_ has to be set by the time the base
    // fixture is constructed.
    UndoHistory history{{}, GetParam() ? database_ : nullptr};
    ManualGate gate;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(History, SerialDbWorkQueueTest, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? "WithTheDatabase" : "WithoutTheDatabase";
});

// Both jobs are queued while the gate is still shut. Only after it opens can the write of 'New'
// happen, and the undo must find that value before it puts 'Map' back.
TEST_P(SerialDbWorkQueueTest, AnUndoIssuedRightAfterThePushRunsAfterTheExecutesWrite) {
    auto command = std::make_shared<RenameMapCommand>(database_, history.dbWorkQueue(), gate);
    history.push(command);
    history.undo();
    gate.open();
    waitUntilIdle(*history.dbWorkQueue());

    EXPECT_EQ(command->titleSeenByUndo, QStringLiteral("New"));
    EXPECT_EQ(title(), QStringLiteral("Map"));
}

TEST_P(SerialDbWorkQueueTest, AFailedWriteStopsTheWorkQueuedBehindItAndLaterWorkRunsAgain) {
    // Only a change to 'New' is refused. The undo's 'Map' and the 'Later' further down would both
    // go through, so if they do not appear, it is because their jobs did not run.
    failOn(QStringLiteral("UPDATE"), QStringLiteral("maps"), QStringLiteral("NEW.title = 'New'"));
    auto command = std::make_shared<RenameMapCommand>(database_, history.dbWorkQueue(), gate);
    LogCapture log;
    history.push(command);
    history.undo();
    gate.open();
    waitUntilIdle(*history.dbWorkQueue());

    // One line is for the write that failed and one for the undo that was skipped behind it.
    EXPECT_EQ(log.linesWith(QStringLiteral("[cmd] database work failed")).size(), 2);
    EXPECT_TRUE(command->titleSeenByUndo.isEmpty()) << "the undo's job must not start";
    EXPECT_FALSE(history.canRedo()) << "a command whose writes did not land cannot be redone";

    bool ran = false;
    // Queued only after the failure has been dealt with, so this job shows that the queue is not
    // blocked for good.
    history.dbWorkQueue()->enqueue([&]() -> QCoro::Task<> {
        co_await database_->runStatement(QStringLiteral("UPDATE maps SET title = 'Later' WHERE id = 'm1'"));
        ran = true;
    });
    waitUntilIdle(*history.dbWorkQueue());
    EXPECT_TRUE(ran);
    EXPECT_EQ(title(), QStringLiteral("Later"));
}

TEST_P(SerialDbWorkQueueTest, AMapHistoryWritesTheMapsModifiedAtAfterAPush) {
    const auto modifiedAt = [this] { return scalar(QStringLiteral("SELECT modified_at FROM maps WHERE id = 'm1'")); };
    const SqlValue before = modifiedAt();
    auto mapHistory = makeMapUndoHistory(database_, QStringLiteral("m1"));
    auto trace = std::make_shared<QStringList>();
    // The clock is moved after the old value has been read, so that a mark made from here on
    // differs from it.
    clock_->setMilliseconds(1'800'000'000'000);

    mapHistory->push(std::make_shared<TracingCommand>(QStringLiteral("B"), trace));
    // Watches the column itself and not the queue, so the test does not depend on how the mark is
    // scheduled.
    QDeadlineTimer deadline(10'000);
    while (modifiedAt() == before && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    EXPECT_NE(modifiedAt(), before);
}

// The mark lands in the change's own transaction: a change that is taken back leaves no mark, and
// the next change that lands marks the map again.
TEST_P(SerialDbWorkQueueTest, AMapHistoryMarksTheMapOnlyWithAChangeThatLands) {
    const auto modifiedAt = [this] { return scalar(QStringLiteral("SELECT modified_at FROM maps WHERE id = 'm1'")); };
    const SqlValue before = modifiedAt();
    // This history is made from the database whatever the test parameter is, so the rollback below
    // is expected in both runs.
    auto mapHistory = makeMapUndoHistory(database_, QStringLiteral("m1"));
    clock_->setMilliseconds(1'800'000'000'000);
    LogCapture log;

    // The update itself succeeds and the exception comes after it. The title can therefore only be
    // 'Map' again if the finished statement was rolled back.
    mapHistory->push(std::make_shared<JobCommand>(mapHistory->dbWorkQueue(), [this]() -> QCoro::Task<> {
        co_await database_->runStatement(QStringLiteral("UPDATE maps SET title = 'New' WHERE id = 'm1'"));
        throw std::runtime_error("disk full");
    }));
    waitUntilIdle(*mapHistory->dbWorkQueue());
    EXPECT_EQ(title(), QStringLiteral("Map"));
    EXPECT_EQ(modifiedAt(), before) << "the mark must go back with the change it marks";

    mapHistory->push(std::make_shared<JobCommand>(mapHistory->dbWorkQueue(), [this]() -> QCoro::Task<> {
        co_await database_->runStatement(QStringLiteral("UPDATE maps SET title = 'New' WHERE id = 'm1'"));
    }));
    waitUntilIdle(*mapHistory->dbWorkQueue());
    EXPECT_EQ(title(), QStringLiteral("New"));
    EXPECT_NE(modifiedAt(), before);
}

TEST_P(SerialDbWorkQueueTest, ASettledCallbackRunsAfterTheWorkQueuedBeforeItWhetherItSucceededOrFailed) {
    failOn(QStringLiteral("UPDATE"), QStringLiteral("maps"), QStringLiteral("NEW.title = 'New'"));
    auto command = std::make_shared<RenameMapCommand>(database_, history.dbWorkQueue(), gate);
    QStringList seen;
    history.push(command);
    // This callback is queued between the failing write and the 'Later' job, so it must see the
    // untouched title 'Map', while the last callback sees 'Later'. The job between them runs
    // despite the failure, since it was put on the queue directly and belongs to no command.
    history.dbWorkQueue()->whenSettled([&] { seen.append(QStringLiteral("after failure: ") + title()); });
    history.dbWorkQueue()->enqueue([&]() -> QCoro::Task<> {
        co_await database_->runStatement(QStringLiteral("UPDATE maps SET title = 'Later' WHERE id = 'm1'"));
    });
    // Throws on purpose, with another callback behind it that still has to be called.
    history.dbWorkQueue()->whenSettled([&] { throw std::runtime_error("callback failed"); });
    history.dbWorkQueue()->whenSettled([&] { seen.append(QStringLiteral("last: ") + title()); });
    EXPECT_TRUE(seen.isEmpty()) << "no callback may run before the work ahead of it";

    gate.open();
    waitUntilIdle(*history.dbWorkQueue());
    // The job of no command queued behind the failure ran; a throwing callback does not stop the rest.
    EXPECT_EQ(seen, (QStringList{QStringLiteral("after failure: Map"), QStringLiteral("last: Later")}));

    // With nothing left in the queue there is nothing to wait for, so the callback runs inside the
    // call itself, without a turn of the event loop.
    bool calledAtOnce = false;
    history.dbWorkQueue()->whenSettled([&] { calledAtOnce = true; });
    EXPECT_TRUE(calledAtOnce);
}

namespace {

// The text follows the pattern of the fixture's rows, 'text a' for a. Undoing a rename is expected
// to bring that text back, so the two have to agree.
MapNode nodeOfM1(const QString& id) {
    MapNode node;
    node.id = id;
    node.mapId = QStringLiteral("m1");
    node.sheetId = QStringLiteral("s1");
    node.parentId = QStringLiteral("root");
    node.text = QStringLiteral("text ") + id;
    return node;
}

}  // namespace

// A batch renames a (which fails) and c; a later command renames b. Everything is queued before the
// failure, so only the batch's own later write may be skipped.
TEST_P(SerialDbWorkQueueTest, AFailedWriteSkipsOnlyItsOwnCommandsWorkAndTakesThatCommandOffWithANotice) {
    addSheet(QStringLiteral("s1"), QStringLiteral("m1"));
    addNode(QStringLiteral("root"), QStringLiteral("m1"));
    for (const char* id : {"a", "b", "c"})
        addNode(QString::fromLatin1(id), QStringLiteral("m1"), QStringLiteral("root"));
    failOn(QStringLiteral("UPDATE"), QStringLiteral("nodes"), QStringLiteral("NEW.node_text = 'Bad'"));
    const auto text = [this](const char* id) {
        return scalar(QStringLiteral("SELECT node_text FROM nodes WHERE id = ?"), {QString::fromLatin1(id)});
    };
    // Read in advance, because the check on c is that its text stays as it was.
    const SqlValue textOfC = text("c");
    QStringList notices;
    history.addNoticeListener([&](const QString& notice) { notices.append(notice); });
    int told = 0;
    history.addListener([&] { ++told; });
    LogCapture log;

    // This job belongs to no command and only blocks the head of the queue, so that both pushes
    // are queued before the first write can fail.
    history.dbWorkQueue()->enqueue([this]() -> QCoro::Task<> { co_await gate.wait(); });
    history.push(std::make_shared<CompoundCommand>(
        CompoundCommand::Steps{
            std::make_shared<RenameNodeCommand>(database_, history, nodeOfM1("a"), QStringLiteral("Bad")),
            std::make_shared<RenameNodeCommand>(database_, history, nodeOfM1("c"), QStringLiteral("Also"))},
        QStringLiteral("Rename node")));
    const auto later = std::make_shared<RenameNodeCommand>(database_, history, nodeOfM1("b"), QStringLiteral("Good"));
    history.push(later);
    // The pushes notify the listeners as well. Counting from here leaves only what is told once
    // the gate is open, when the failed command is taken off the stack.
    const int toldBefore = told;
    gate.open();
    waitUntilIdle(*history.dbWorkQueue());

    EXPECT_EQ(text("b"), SqlValue(QStringLiteral("Good")));
    EXPECT_EQ(text("c"), textOfC) << "the batch's write behind its failed one must not run";
    // With the database, the failure ends the run's transaction before the skipped write is reached.
    EXPECT_EQ(log.linesWith(QStringLiteral("[cmd] database work failed")).size(), GetParam() ? 1 : 2);
    EXPECT_EQ(history.undoStack(), (QList<std::shared_ptr<EditCommand>>{later}));
    // The notice names the command by the label of the whole batch and ends with the error that
    // the database reported.
    EXPECT_EQ(notices, QStringList{QStringLiteral("“Rename node” could not be saved and was removed from the undo "
                                                  "history. SqliteException: injected failure (code 1811)")});
    EXPECT_GT(told, toldBefore);

    // Taking the failed batch out from below it must leave the later command usable, so its undo
    // still has to restore the old text of b.
    history.undo();
    waitUntilIdle(*history.dbWorkQueue());
    EXPECT_EQ(text("b"), SqlValue(QStringLiteral("text b")));
}

// A full disk makes the engine take back the whole transaction by itself; the notice says why, and
// the next change is written as usual.
TEST_P(SerialDbWorkQueueTest, AWriteOnAFullDiskIsTakenOffWithANoticeThatSaysSo) {
    addNode(QStringLiteral("root"), QStringLiteral("m1"));
    addNode(QStringLiteral("a"), QStringLiteral("m1"), QStringLiteral("root"));
    runTask(failAsOnAFullDisk(*database_, QStringLiteral("UPDATE"), QStringLiteral("nodes")));
    QStringList notices;
    history.addNoticeListener([&](const QString& notice) { notices.append(notice); });

    // The injected failure concerns updates of nodes only, so this rename is lost while the rename
    // of the map further down can be written.
    history.push(std::make_shared<RenameNodeCommand>(database_, history, nodeOfM1("a"), QStringLiteral("Lost")));
    waitUntilIdle(*history.dbWorkQueue());
    EXPECT_EQ(notices, QStringList{QStringLiteral("“Rename node” could not be saved and was removed from the undo "
                                                  "history. The disk is full. Free some space, then try again.")});
    EXPECT_FALSE(history.canUndo());
    EXPECT_EQ(scalar(QStringLiteral("SELECT node_text FROM nodes WHERE id = 'a'")), SqlValue(QStringLiteral("text a")));

    history.push(std::make_shared<RenameMapCommand>(database_, history.dbWorkQueue(), gate));
    gate.open();
    waitUntilIdle(*history.dbWorkQueue());
    EXPECT_EQ(title(), QStringLiteral("New"));
    // Still the one notice from the lost rename: the write that succeeded adds none.
    EXPECT_EQ(notices.size(), 1);
}

TEST_P(SerialDbWorkQueueTest, AHistoryGoneBeforeItsCommandsWriteFailedIsNotCalledBack) {
    failOn(QStringLiteral("UPDATE"), QStringLiteral("maps"), QStringLiteral("NEW.title = 'New'"));
    std::shared_ptr<SerialDbWorkQueue> queue;
    {
        // Lives only to the end of the block, while its command's write is still waiting at the
        // gate. The queue is taken out through a shared pointer, so it goes on after the history
        // has ended and meets the failure alone.
        UndoHistory shortLived({});
        shortLived.addNoticeListener([](const QString&) { ADD_FAILURE() << "told after the history ended"; });
        shortLived.push(std::make_shared<RenameMapCommand>(database_, shortLived.dbWorkQueue(), gate));
        queue = shortLived.dbWorkQueue();
    }
    LogCapture log;
    gate.open();
    waitUntilIdle(*queue);
    // Shows that the write did run and fail after the history was gone; otherwise the silent
    // listener would prove nothing.
    EXPECT_EQ(log.linesWith(QStringLiteral("[cmd] database work failed")).size(), 1);
}

namespace {

// Runs with the database only, because without it the history does not put the steps of a run into
// one transaction.
class RunTransactionTest : public SerialDbWorkQueueTest {
protected:
    std::shared_ptr<EditCommand> job(std::function<QCoro::Task<>()> work) {
        return std::make_shared<JobCommand>(history.dbWorkQueue(), std::move(work));
    }
    // Takes its own copies of the database pointer and the SQL text, so the job can run after this
    // call has returned and its argument is gone.
    std::function<QCoro::Task<>()> statement(const QString& sql) {
        return [database = database_, sql] { return database->runStatement(sql); };
    }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(History, RunTransactionTest, testing::Values(true), [](const testing::TestParamInfo<bool>&) {
    return "WithTheDatabase";
});

// The first step's write is not visible to another connection until the run's last step has ended.
TEST_P(RunTransactionTest, TheStepsOfOneRunCommitTogether) {
    // A connection of its own for each look, so that it holds no lock while the run commits.
    const auto titleSeenByAnotherConnection = [this] {
        auto reader = databaseIn(directory_.path(), makeKey());
        const SqlRow row = runTask(reader->readSingleRow(QStringLiteral("SELECT title FROM maps WHERE id = 'm1'")));
        reader->close();
        return std::get<QString>(row.value(QStringLiteral("title")));
    };
    // The first step writes as soon as the command is pushed, and the second holds the run open at
    // the gate. The fixture's own connection already reads 'New' then, while a separate one still
    // reads 'Map', since the transaction has not been committed.
    history.push(std::make_shared<CompoundCommand>(
        CompoundCommand::Steps{job(statement(QStringLiteral("UPDATE maps SET title = 'New' WHERE id = 'm1'"))),
                               job([this]() -> QCoro::Task<> { co_await gate.wait(); })},
        QStringLiteral("Two steps")));
    EXPECT_EQ(title(), QStringLiteral("New"));
    EXPECT_EQ(titleSeenByAnotherConnection(), QStringLiteral("Map"));

    gate.open();
    waitUntilIdle(*history.dbWorkQueue());
    EXPECT_EQ(titleSeenByAnotherConnection(), QStringLiteral("New"));
}

// The failing step's own earlier statement goes, so does the step before it; the one after never runs.
TEST_P(RunTransactionTest, AFailingStepRollsBackTheWholeRun) {
    addSheet(QStringLiteral("s1"), QStringLiteral("m1"));
    failOn(QStringLiteral("UPDATE"), QStringLiteral("maps"), QStringLiteral("NEW.title = 'Bad'"));
    // Each step leaves a trace of its own: 'First' in the map, 'Half' in the sheet before the
    // statement that fails, and 'Last' in the sheet if the third step ran. Only 'Map' and 'Sheet'
    // together show that all of it was undone or never started.
    history.push(std::make_shared<CompoundCommand>(
        CompoundCommand::Steps{
            job(statement(QStringLiteral("UPDATE maps SET title = 'First' WHERE id = 'm1'"))),
            job([this]() -> QCoro::Task<> {
                co_await database_->runStatement(QStringLiteral("UPDATE sheets SET title = 'Half' WHERE id = 's1'"));
                co_await database_->runStatement(QStringLiteral("UPDATE maps SET title = 'Bad' WHERE id = 'm1'"));
            }),
            job(statement(QStringLiteral("UPDATE sheets SET title = 'Last' WHERE id = 's1'")))},
        QStringLiteral("Three steps")));
    waitUntilIdle(*history.dbWorkQueue());

    EXPECT_EQ(title(), QStringLiteral("Map"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT title FROM sheets WHERE id = 's1'")), SqlValue(QStringLiteral("Sheet")));
    EXPECT_FALSE(history.canUndo());
}

// Another writer's statement that ran while a step waited landed in that step's savepoint: the step's
// failure must not take it away.
TEST_P(RunTransactionTest, AStepFailingAfterItWaitedKeepsAnotherWritersRows) {
    failOn(QStringLiteral("UPDATE"), QStringLiteral("maps"), QStringLiteral("NEW.title = 'New'"));
    history.push(std::make_shared<RenameMapCommand>(database_, history.dbWorkQueue(), gate));
    // Runs on the same database while the command's step is waiting at the gate, so it falls
    // inside the open transaction without being part of the command.
    run(QStringLiteral("INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('other', 'm1', 'Other', 'r')"));
    gate.open();
    waitUntilIdle(*history.dbWorkQueue());

    EXPECT_EQ(title(), QStringLiteral("Map"));
    // The test adds no sheet of its own besides 'other', so a count of 1 means that this row
    // outlived the failed step.
    EXPECT_EQ(count(QStringLiteral("sheets")), 1);
    EXPECT_FALSE(history.canUndo());
}
