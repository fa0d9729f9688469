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

class ShareImportCommandTest : public test::ShareFixture {
protected:
    void SetUp() override {
        addSampleMaps();
        run("UPDATE maps SET origin_id = 'm1', participant_id = 'me', rev_counter_next = 10, shared_at = 1 WHERE id = 'm1'");
        run("UPDATE nodes SET origin_id = COALESCE(origin_id, id)");
    }
    // Adds one node to m1 from sender "peer-b".
    AppliedTransfer importOneNode() {
        TransferPayload payload;
        payload.senderParticipantId = "peer-b";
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

TEST_F(ShareImportCommandTest, TheCommandUndoesOnceWhateverAsksAndRedoesOnTheQueue) {
    const auto before = everyTable();
    UndoHistory history([] {});
    int changes = 0;
    auto command = std::make_shared<ShareImportCommand>(database_, history, importOneNode(),
                                                        [&] { ++changes; });
    history.record(command);
    const auto applied = everyTable();

    runTask(command->undoNow());
    EXPECT_FALSE(command->isApplied());
    history.undo();  // the notice already took it back
    runTask(history.dbWorkQueue()->settled());
    auto now = everyTable();
    now["maps"] = before["maps"];
    EXPECT_EQ(now, before);
    EXPECT_EQ(changes, 1);

    history.redo();
    history.undo();
    history.redo();
    runTask(history.dbWorkQueue()->settled());
    EXPECT_TRUE(command->isApplied());
    EXPECT_EQ(count("nodes"), qint64(applied["nodes"].size())) << "redone once, not stacked";
    EXPECT_EQ(changes, 4);
}

TEST_F(ShareImportCommandTest, AFailingUndoIsLoggedAndLeavesTheImport) {
    UndoHistory history([] {});
    int changes = 0;
    auto command = std::make_shared<ShareImportCommand>(database_, history, importOneNode(),
                                                        [&] { ++changes; });
    history.record(command);
    failOn("DELETE", "nodes", "1");
    test::LogCapture log;
    history.undo();
    runTask(history.dbWorkQueue()->settled());
    EXPECT_TRUE(command->isApplied());
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(log.linesWith("[share] undoing an import failed").size(), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM nodes WHERE origin_id = 'n1'"), SqlValue(qint64(1)));
    EXPECT_ANY_THROW(runTask(command->undoNow())) << "the notice hears of the failure";
}

TEST_F(ShareImportCommandTest, LabelsCountAddsAndChanges) {
    struct Case {
        int adds;
        int updates;
        int deletions;
        const char* label;
    };
    UndoHistory history([] {});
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
