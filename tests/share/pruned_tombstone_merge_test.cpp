// Tombstones at the age boundary against later imports: at exactly 365 days the deletion still
// holds and travels; a second later it is forgotten, and a peer that synced before is told so.

#include "app/db/tombstone_pruning.h"
#include "app/share/merge_apply.h"
#include "app/share/merge_plan.h"
#include "app/share/share_snapshot.h"
#include "tests/share/share_test_support.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;
using test::SyncCopy;

constexpr qint64 kStart = 1'700'000'000;
const QString kMapOrigin = QStringLiteral("map0");

// Two copies whose clocks run together: "a" made the map with the node "x", "b" imported it.
class PrunedTombstoneMerge : public ::testing::Test {
protected:
    void SetUp() override {
        for (SyncCopy* copy : {&a_, &b_}) copy->clock->setMilliseconds(kStart * 1000);
        a_.run("INSERT INTO maps (id, title, source_format, created_at, modified_at) VALUES ('map0', 'Shared', 'native', 0, 0)");
        a_.run("INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('s', 'map0', 'Sheet', 'root')");
        a_.run("INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) VALUES "
               "('root', 'map0', 's', NULL, 'root', ?, ?), ('x', 'map0', 's', 'root', 'x', ?, ?)",
               {kStart, kStart, kStart, kStart});
        runTask(a_.database->stampRevision({"map0"}, "map0", TableId::maps));
        runTask(a_.database->stampRevision({"s"}, "map0", TableId::sheets));
        runTask(a_.database->stampRevision({"root", "x"}, "map0", TableId::nodes));
        aFileWithX_ = test::sealForTest(snapshotOf(a_, "map0"));
        test::importForTest(b_.database, aFileWithX_);
        bMapId_ = b_.mapIdOf(kMapOrigin);
        // "a" hears from "b" once before the deletion (a file with a change, so the sync is
        // recorded), and a later horizon then tells it what it missed.
        b_.run("UPDATE nodes SET node_text = 'root from b' WHERE map_id = ? AND node_text = 'root'", {bMapId_});
        const QString bRoot = std::get<QString>(b_.rows("SELECT id FROM nodes WHERE node_text = 'root from b'").first().value("id"));
        runTask(b_.database->stampRevision({bRoot}, bMapId_, TableId::nodes));
        test::importForTest(a_.database, test::sealForTest(snapshotOf(b_, bMapId_)));
    }

    static TransferPayload snapshotOf(SyncCopy& copy, const QString& mapId) {
        return runTask(buildShareSnapshot(copy.database, {}, mapId));
    }
    void advanceBoth(qint64 seconds) {
        for (SyncCopy* copy : {&a_, &b_}) copy->clock->advance(std::chrono::seconds(seconds));
    }
    qint64 nodesNamedX(SyncCopy& copy) {
        return std::get<qint64>(copy.rows("SELECT COUNT(*) AS n FROM nodes WHERE node_text = 'x'").first().value("n"));
    }

    SyncCopy a_;
    SyncCopy b_;
    QString bMapId_;
    QByteArray aFileWithX_;
};

TEST_F(PrunedTombstoneMerge, ADeletionHoldsForExactlyAYearAndOnceForgottenIsNotPassedOffAsSeen) {
    advanceBoth(60);
    const qint64 deletedAt = kStart + 60;
    runTask(b_.database->deleteWithTombstones(TableId::nodes, {"map_id = ? AND node_text = 'x'", {bMapId_}}));
    ASSERT_EQ(nodesNamedX(b_), 0);

    struct Case {
        const char* name;
        qint64 secondsAfterDeletion;
        bool pruned;
    };
    constexpr qint64 kYear = kTombstoneLifetimeSeconds;
    // The clocks stand just short of the next second, so rounding cannot pass for the boundary.
    for (const Case& c : {Case{"exactly 365 days: not yet expired", kYear, false},
                          Case{"a second later: expired and pruned", kYear + 1, true}}) {
        SCOPED_TRACE(c.name);
        for (SyncCopy* copy : {&a_, &b_}) copy->clock->setMilliseconds((deletedAt + c.secondsAfterDeletion) * 1000 + 999);
        runTask(pruneTombstones(b_.database));
        const QList<SqlRow> horizon = b_.rows("SELECT tombstone_horizon FROM maps WHERE id = ?", {bMapId_});
        EXPECT_EQ(b_.rows("SELECT id FROM deletions").isEmpty(), c.pruned);
        EXPECT_EQ(horizon.first().value("tombstone_horizon"), c.pruned ? SqlValue(deletedAt) : SqlValue());

        if (!c.pruned) {
            // A file made before "a" heard of the deletion still carries x; the tombstone keeps it out.
            test::importForTest(b_.database, aFileWithX_);
            EXPECT_EQ(nodesNamedX(b_), 0) << "the deleted node came back";
        }

        // Whatever "b" sends now either carries the deletion or says it has forgotten it.
        const TransferPayload fromB = test::asReadBack(snapshotOf(b_, bMapId_));
        const MergePlan plan = runTask(planMergeFromDatabase(a_.database, fromB));
        if (c.pruned) {
            EXPECT_EQ(plan.refusal, RefusalReason::senderForgotDeletions);
        } else {
            EXPECT_FALSE(plan.refusal.has_value());
            ASSERT_EQ(plan.deletions.size(), 1);
            EXPECT_EQ(plan.deletions.first().originId, "x");
        }
    }
}

}  // namespace
}  // namespace tarnwell
