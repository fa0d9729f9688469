// The undo entry of a share import on the map's work queue.

#include "app/share/merge_plan.h"
#include "app/share/share_import_command.h"
#include "tests/share/share_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

SqlValue text(const char* value) { return QString::fromUtf8(value); }

// Gives map m1 an origin id and a participant, so that a payload from another participant can be
// merged into it. Each test imports one node this way and then undoes it through the command, the
// history or both.
class ShareImportCommandTest : public test::ShareFixture {
protected:
    void SetUp() override {
        addSampleMaps();
        run("UPDATE maps SET origin_id = 'm1', participant_id = 'me', rev_counter_next = 10, shared_at = 1 WHERE id = 'm1'");
        // COALESCE keeps origin ids that are already set and gives the other nodes their own id,
        // because the payload names the parent by its origin id.
        run("UPDATE nodes SET origin_id = COALESCE(origin_id, id)");
    }
    // Adds one node to m1 from sender "peer-b".
    AppliedTransfer importOneNode() {
        TransferPayload payload;
        payload.senderParticipantId = "peer-b";
        // The context reaches 50 for peer-b and so covers the new node's own stamp, peer-b at 1.
        payload.context = VersionVector({{"peer-b", 50}});
        payload.scope.mapOriginId = "m1";
        payload.scope.whole = true;
        payload.tables = {{"nodes", {{{"origin_id", text("n1")}, {"sheet_id", text("s1")}, {"parent_id", text("root")},
                                      {"node_text", text("n1")}, {"created_at", qint64(1)}, {"modified_at", qint64(2)},
                                      {"rev_author", text("peer-b")}, {"rev_counter", qint64(1)}}}}};
        const MergePlan plan = runTask(planMergeFromDatabase(database_, payload));
        return runTask(applyMergePlan(database_, plan));
    }
};

// A step of the map's history before or after the import.
struct CountingEdit final : EditCommand {
    // Runs once when the history takes the step through push(), and again on each redo.
    void execute() override { ++executed; }
    void undo() override { ++undone; }
    QString label() const override { return QStringLiteral("Edit"); }
    int executed = 0;
    int undone = 0;
};

using Stack = QList<std::shared_ptr<EditCommand>>;

TEST_F(ShareImportCommandTest, TheNoticesUndoIsTheHistorysStepAndNeitherTakesItBackTwice) {
    const auto before = everyTable();
    // Drops the whole maps table, not one column, so comparisons made through this say nothing
    // about map rows.
    const auto withoutSharedAt = [](auto tables) {
        tables.remove("maps");
        return tables;
    };
    auto history = std::make_shared<UndoHistory>([] {}, database_);
    auto earlier = std::make_shared<CountingEdit>();
    history->push(earlier);
    int changes = 0;
    auto command = std::make_shared<ShareImportCommand>(database_, history, importOneNode(), [&] { ++changes; });
    // record() takes a step that is already done, where push() would execute it; the import was
    // written by importOneNode() before the command existed.
    history->record(command);
    const auto applied = everyTable();

    runTask(command->undoNow());
    EXPECT_FALSE(command->isApplied());
    EXPECT_EQ(withoutSharedAt(everyTable()), withoutSharedAt(before));
    EXPECT_EQ(history->undoStack(), Stack{earlier}) << "undone as by Ctrl+Z";
    EXPECT_EQ(history->redoStack(), Stack{command});
    EXPECT_EQ(history->undoActionText(), QStringLiteral("Undo: Edit"));

    history->undo();  // Ctrl+Z now reaches the step before the import
    EXPECT_EQ(earlier->undone, 1);
    runTask(command->undoNow());  // the notice again, with the import already off
    // The last entry of the redo stack is the next one to be redone. The first redo below
    // therefore brings back the earlier edit and the second one the import.
    EXPECT_EQ(history->redoStack(), (Stack{command, earlier}));
    history->redo();
    history->redo();  // Ctrl+Shift+Z brings the import back as one step
    // The history's undo and redo do their database work on the queue, so the tables may only be
    // read once it has settled.
    runTask(history->dbWorkQueue()->settled());
    EXPECT_TRUE(command->isApplied());
    EXPECT_EQ(count("nodes"), qint64(applied["nodes"].size()));
    EXPECT_EQ(history->undoStack(), (Stack{earlier, command}));

    history->undo();  // Ctrl+Z first: the notice then has nothing left to take back
    // There is no wait after the history's undo, so this call has to cope with an undo that may
    // still be under way.
    runTask(command->undoNow());
    runTask(history->dbWorkQueue()->settled());
    EXPECT_EQ(withoutSharedAt(everyTable()), withoutSharedAt(before));
    EXPECT_EQ(history->redoStack(), Stack{command});
    history->redo();
    runTask(history->dbWorkQueue()->settled());
    EXPECT_EQ(count("nodes"), qint64(applied["nodes"].size())) << "redone once, not stacked";
    // The callback runs once per real switch: the notice's undo, the redo, the history's undo and
    // the last redo. The two notice calls that found the import already off add nothing.
    EXPECT_EQ(changes, 4);
}

TEST_F(ShareImportCommandTest, TheNoticeTakesBackAnImportBelowLaterStepsAndTheHistoryLetsItGo) {
    auto history = std::make_shared<UndoHistory>([] {}, database_);
    auto command = std::make_shared<ShareImportCommand>(database_, history, importOneNode(), nullptr);
    history->record(command);
    auto later = std::make_shared<CountingEdit>();
    history->push(later);

    // The import is not the top step here, so it leaves the history altogether instead of moving
    // to the redo stack, and the later edit stays undoable.
    runTask(command->undoNow());
    EXPECT_FALSE(command->isApplied());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM nodes WHERE origin_id = 'n1'"), SqlValue(qint64(0)));
    EXPECT_EQ(history->undoStack(), Stack{later});
    EXPECT_TRUE(history->redoStack().isEmpty());

    history->undo();
    history->redo();
    runTask(history->dbWorkQueue()->settled());
    EXPECT_EQ(later->undone, 1);
    // One execution from push() and one from the redo.
    EXPECT_EQ(later->executed, 2);
    EXPECT_FALSE(command->isApplied()) << "nothing brings the removed import back";
}

TEST_F(ShareImportCommandTest, WithItsHistoryGoneTheNoticeStillUndoes) {
    auto history = std::make_shared<UndoHistory>([] {}, database_);
    auto command = std::make_shared<ShareImportCommand>(database_, history, importOneNode(), nullptr);
    history->record(command);
    // Drops the test's handle on the history, which held the command as a step. The command lives
    // on through its own pointer and must undo without a history to go through.
    history.reset();
    runTask(command->undoNow());
    EXPECT_FALSE(command->isApplied());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM nodes WHERE origin_id = 'n1'"), SqlValue(qint64(0)));
}

TEST_F(ShareImportCommandTest, AFailingUndoIsLoggedAndLeavesTheImport) {
    auto history = std::make_shared<UndoHistory>([] {});
    int changes = 0;
    auto command = std::make_shared<ShareImportCommand>(database_, history, importOneNode(),
                                                        [&] { ++changes; });
    history->record(command);
    // Undoing an added node has to delete its row, so a failing DELETE on nodes makes the undo
    // fail.
    failOn("DELETE", "nodes", "1");
    test::LogCapture log;
    // Nobody awaits an undo started from the history, so its failure can only go to the log.
    // undoNow() hands the exception to its caller instead, which is why the count of log lines
    // stays at 1 afterwards.
    history->undo();
    runTask(history->dbWorkQueue()->settled());
    EXPECT_TRUE(command->isApplied());
    // A failed undo changes nothing, so the callback must not run.
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(log.linesWith("[share] undoing an import failed").size(), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM nodes WHERE origin_id = 'n1'"), SqlValue(qint64(1)));
    EXPECT_ANY_THROW(runTask(command->undoNow())) << "the notice hears of the failure";
    EXPECT_EQ(log.linesWith("[share] undoing an import failed").size(), 1) << "the notice's caller reports it";
}

TEST_F(ShareImportCommandTest, LabelsCountAddsAndChanges) {
    struct Case {
        int adds;
        int updates;
        int deletions;
        const char* label;
    };
    const auto history = std::make_shared<UndoHistory>([] {});
    // Deletions count as changes: 3 updates and 1 deletion read as 4 changed. With neither, that
    // part of the label is left out. Empty rows will do, as the label depends on how many there
    // are.
    for (const Case& c : {Case{12, 0, 0, "Import (12 added)"}, Case{12, 3, 1, "Import (12 added, 4 changed)"}}) {
        AppliedTransfer applied;
        for (int i = 0; i < c.adds; ++i) applied.plan.adds << RowChange{};
        for (int i = 0; i < c.updates; ++i) applied.plan.updates << RowChange{};
        for (int i = 0; i < c.deletions; ++i) applied.plan.deletions << RowDeletion{};
        EXPECT_EQ(ShareImportCommand(database_, history, applied, {}).label(), c.label);
    }
}

}  // namespace
}  // namespace tarnwell
