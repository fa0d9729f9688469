/*
 * Checks which tombstones a pruning run drops and how it moves each map's horizon. The tests fix
 * the clock, write maps, peers and tombstones straight into the tables, run pruneTombstones once
 * and read back what is left. A tombstone goes when the peers' vectors show that they have seen
 * its counter, or when it is more than a year old. Expiry alone raises the horizon. Two further
 * tests cover input that cannot be read, which either ends the run or skips one map.
 */
#include "app/db/tombstone_pruning.h"
#include "tests/db/map_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// In seconds, as are the deletion times and horizons below.
constexpr qint64 kNow = 1'800'000'000;
constexpr qint64 kDay = 24 * 60 * 60;

class TombstonePruning : public test::MapFixture {
protected:
    // The clock stands 999 ms into the second, so rounding up instead of cutting off would age
    // exactly-a-year past the limit.
    void SetUp() override { clock_->setMilliseconds(kNow * 1000 + 999); }

    void addTombstone(const char* id, const char* mapId, const char* author, qint64 counter, qint64 deletedAt) {
        run("INSERT INTO deletions (id, map_id, table_name, origin_id, rev_author, rev_counter, deleted_at) "
            "VALUES (?, ?, 'nodes', ?, ?, ?, ?)",
            {QString::fromLatin1(id), QString::fromLatin1(mapId), QString::fromLatin1(id), QString::fromLatin1(author),
             counter, deletedAt});
    }
    // The vector is stored as given, so a test can pass one that is malformed.
    void addPeer(const char* id, const char* mapId, const char* vectorJson) {
        run("INSERT INTO sync_peers (id, map_id, peer_participant_id, last_synced_at, peer_vector_json) "
            "VALUES (?, ?, ?, 0, ?)",
            {QString::fromLatin1(id), QString::fromLatin1(mapId), QString::fromLatin1(id), QString::fromLatin1(vectorJson)});
    }
    QStringList tombstoneIds() {
        QStringList ids;
        for (const SqlRow& row : dump("deletions")) ids << std::get<QString>(row.value("id"));
        ids.sort();
        return ids;
    }
    SqlValue horizon(const char* mapId) {
        return scalar(QStringLiteral("SELECT tombstone_horizon FROM maps WHERE id = ?"), {QString::fromLatin1(mapId)});
    }
};

TEST_F(TombstonePruning, DropsWhatEveryPeerHasSeenAndWhatExpiredAndRaisesTheHorizonOnlyByAge) {
    addMap("peers", true);
    // For alice the lower count of the two peers is 2, so counters 1 and 2 are seen and 3 and 4
    // are not. For bob the second peer has the text "7", which does not count as a number, so his
    // tombstone is not seen.
    addPeer("p1", "peers", R"({"alice":5,"bob":1})");
    addPeer("p2", "peers", R"({"alice":2,"bob":"7","carol":0})");
    addTombstone("unseen", "peers", "alice", 3, kNow - 10 * kDay);
    addTombstone("seen", "peers", "alice", 2, kNow - 10 * kDay);
    addTombstone("seen-and-old", "peers", "alice", 1, kNow - 900 * kDay);
    addTombstone("old", "peers", "alice", 4, kNow - 400 * kDay);
    addTombstone("exactly-a-year", "peers", "bob", 1, kNow - 365 * kDay);

    addMap("lonely", true);
    // This map has no peers, so nothing counts as seen and age alone decides.
    addTombstone("lonely-older", "lonely", "alice", 1, kNow - 500 * kDay);
    addTombstone("lonely-old", "lonely", "alice", 2, kNow - 370 * kDay);
    addTombstone("lonely-new", "lonely", "alice", 3, kNow - kDay);

    addMap("late-horizon", true);
    run("UPDATE maps SET tombstone_horizon = ? WHERE id = 'late-horizon'", {kNow - 100 * kDay});
    addTombstone("behind-horizon", "late-horizon", "alice", 1, kNow - 400 * kDay);

    addMap("clean", true);

    runTask(pruneTombstones(database_));

    EXPECT_EQ(tombstoneIds(), (QStringList{"exactly-a-year", "lonely-new", "unseen"}));
    EXPECT_EQ(horizon("peers"), SqlValue(kNow - 400 * kDay)) << "seen-and-old counts as seen, not as expired";
    EXPECT_EQ(horizon("lonely"), SqlValue(kNow - 370 * kDay)) << "the later of the expired ones";
    EXPECT_EQ(horizon("late-horizon"), SqlValue(kNow - 100 * kDay)) << "never lowered";
    EXPECT_TRUE(std::holds_alternative<std::monostate>(horizon("clean")));
}

TEST_F(TombstonePruning, APeerVectorThatIsNoObjectEndsTheRunAfterTheMapsBefore) {
    addMap("first", true);
    addTombstone("first-old", "first", "alice", 1, kNow - 400 * kDay);
    addMap("broken", true);
    addPeer("p1", "broken", "[1, 2]");
    addTombstone("broken-old", "broken", "alice", 1, kNow - 400 * kDay);

    EXPECT_THROW(runTask(pruneTombstones(database_)), FormatException);
    // Both tombstones are past the limit. The first map's pruning stands despite the later
    // exception, while the broken map keeps its row.
    EXPECT_EQ(tombstoneIds(), QStringList{"broken-old"});
    EXPECT_EQ(horizon("first"), SqlValue(kNow - 400 * kDay));
}

TEST_F(TombstonePruning, AMapsRowThatCannotBeReadIsSkippedAndLoggedAndTheOthersArePruned) {
    addMap("unreadable", true);
    // Far too large for a 64-bit integer, so reading the map row fails. Unlike a bad peer vector,
    // this does not end the run.
    run("UPDATE maps SET modified_at = 1e300 WHERE id = 'unreadable'");
    addTombstone("unreadable-old", "unreadable", "alice", 1, kNow - 400 * kDay);
    addMap("after", true);
    addTombstone("after-old", "after", "alice", 1, kNow - 400 * kDay);

    // Has to exist before the run to catch the line it logs.
    const test::LogCapture log;
    runTask(pruneTombstones(database_));
    EXPECT_EQ(tombstoneIds(), QStringList{"unreadable-old"});
    EXPECT_EQ(horizon("after"), SqlValue(kNow - 400 * kDay));
    const QStringList skipped =
        log.linesWith(QStringLiteral("tombstones not pruned for a map whose row cannot be read"));
    ASSERT_EQ(skipped.size(), 1);
    EXPECT_TRUE(skipped[0].contains(QStringLiteral("map=unreadable err=FormatException"))) << skipped[0].toStdString();
}

}  // namespace
}  // namespace tarnwell
