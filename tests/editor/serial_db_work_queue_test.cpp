#include "app/editor/serial_db_work_queue.h"
#include "app/editor/undo_history.h"
#include "command_test_support.h"
#include "../db/db_test_support.h"
#include "../db/map_fixture.h"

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
        queue_->enqueue([this]() -> QCoro::Task<> {
            co_await gate_.wait();
            co_await database_->runStatement(QStringLiteral("UPDATE maps SET title = 'New' WHERE id = 'm1'"));
        });
    }
    void undo() override {
        queue_->enqueue([this]() -> QCoro::Task<> {
            const SqlRow row = co_await database_->readSingleRow(QStringLiteral("SELECT title FROM maps WHERE id = 'm1'"));
            titleSeenByUndo = std::get<QString>(row.value(QStringLiteral("title")));
            co_await database_->runStatement(QStringLiteral("UPDATE maps SET title = 'Map' WHERE id = 'm1'"));
        });
    }
    QString label() const override { return QStringLiteral("Rename map"); }

    QString titleSeenByUndo;

private:
    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    ManualGate& gate_;
};

class SerialDbWorkQueueTest : public MapFixture {
protected:
    void SetUp() override { addMap(QStringLiteral("m1")); }

    // Turns the event loop until the queue has run everything, or fails after a generous bound.
    void waitUntilIdle(const SerialDbWorkQueue& queue) {
        QDeadlineTimer deadline(10'000);
        while (!queue.isIdle() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        ASSERT_TRUE(queue.isIdle());
    }
    QString title() { return std::get<QString>(scalar(QStringLiteral("SELECT title FROM maps WHERE id = 'm1'"))); }

    UndoHistory history{{}};
    ManualGate gate;
};

}  // namespace

TEST_F(SerialDbWorkQueueTest, AnUndoIssuedRightAfterThePushRunsAfterTheExecutesWrite) {
    auto command = std::make_shared<RenameMapCommand>(database_, history.dbWorkQueue(), gate);
    history.push(command);
    history.undo();
    gate.open();
    waitUntilIdle(*history.dbWorkQueue());

    EXPECT_EQ(command->titleSeenByUndo, QStringLiteral("New"));
    EXPECT_EQ(title(), QStringLiteral("Map"));
}

TEST_F(SerialDbWorkQueueTest, AFailedWriteStopsTheWorkQueuedBehindItAndLaterWorkRunsAgain) {
    failOn(QStringLiteral("UPDATE"), QStringLiteral("maps"), QStringLiteral("NEW.title = 'New'"));
    auto command = std::make_shared<RenameMapCommand>(database_, history.dbWorkQueue(), gate);
    LogCapture log;
    history.push(command);
    history.undo();
    gate.open();
    waitUntilIdle(*history.dbWorkQueue());

    EXPECT_EQ(log.linesWith(QStringLiteral("[cmd] database work failed")).size(), 2);
    EXPECT_TRUE(command->titleSeenByUndo.isEmpty()) << "the undo's job must not start";

    bool ran = false;
    history.dbWorkQueue()->enqueue([&]() -> QCoro::Task<> {
        co_await database_->runStatement(QStringLiteral("UPDATE maps SET title = 'Later' WHERE id = 'm1'"));
        ran = true;
    });
    waitUntilIdle(*history.dbWorkQueue());
    EXPECT_TRUE(ran);
    EXPECT_EQ(title(), QStringLiteral("Later"));
}

TEST_F(SerialDbWorkQueueTest, AMapHistoryWritesTheMapsModifiedAtAfterAPush) {
    const auto modifiedAt = [this] { return scalar(QStringLiteral("SELECT modified_at FROM maps WHERE id = 'm1'")); };
    const SqlValue before = modifiedAt();
    auto mapHistory = makeMapUndoHistory(database_, QStringLiteral("m1"));
    auto trace = std::make_shared<QStringList>();
    clock_->setMilliseconds(1'800'000'000'000);

    mapHistory->push(std::make_shared<TracingCommand>(QStringLiteral("B"), trace));
    QDeadlineTimer deadline(10'000);
    while (modifiedAt() == before && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    EXPECT_NE(modifiedAt(), before);
}

TEST_F(SerialDbWorkQueueTest, ASettledCallbackRunsAfterTheWorkQueuedBeforeItWhetherItSucceededOrFailed) {
    failOn(QStringLiteral("UPDATE"), QStringLiteral("maps"), QStringLiteral("NEW.title = 'New'"));
    auto command = std::make_shared<RenameMapCommand>(database_, history.dbWorkQueue(), gate);
    QStringList seen;
    history.push(command);
    history.dbWorkQueue()->whenSettled([&] { seen.append(QStringLiteral("after failure: ") + title()); });
    history.dbWorkQueue()->enqueue([&]() -> QCoro::Task<> {
        co_await database_->runStatement(QStringLiteral("UPDATE maps SET title = 'Later' WHERE id = 'm1'"));
    });
    history.dbWorkQueue()->whenSettled([&] { throw std::runtime_error("callback failed"); });
    history.dbWorkQueue()->whenSettled([&] { seen.append(QStringLiteral("last: ") + title()); });
    EXPECT_TRUE(seen.isEmpty()) << "no callback may run before the work ahead of it";

    gate.open();
    waitUntilIdle(*history.dbWorkQueue());
    // The job queued behind the failure was skipped; a throwing callback does not stop the rest.
    EXPECT_EQ(seen, (QStringList{QStringLiteral("after failure: Map"), QStringLiteral("last: Map")}));

    bool calledAtOnce = false;
    history.dbWorkQueue()->whenSettled([&] { calledAtOnce = true; });
    EXPECT_TRUE(calledAtOnce);
}
