// Planning a merge without a database: received rows and tombstones against a local snapshot.

#include "app/share/merge_plan.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Checks the plan that planMerge makes from a received payload and a snapshot of the local map.
// Rows start out in nodeRow or as literals and refer to each other by origin id; localRow turns
// those meant for the snapshot into local-id form, and Scenario gathers both sides and runs the
// planner. The outcome is mostly steered by two vectors: snapshot.localVector tells which stamps
// are known here, payload.context which ones the sender knew. A stamp counts as known when the
// vector holds at least its counter for its author. The last test skips Scenario and calls
// orderNodesParentsFirst directly.
const QString kLocal = QStringLiteral("local-author");
// Must sort after kLocal as text: the tie-break cases with equal times expect the greater author
// to win, so renaming either constant can flip their results.
const QString kSender = QStringLiteral("sender-author");

// Builds a row as a sender writes it, with parent_id holding the parent's origin id. An empty
// parent becomes a null value, which means a node at the top. The default time of 100 is what the
// tests weigh against deletion times such as 10, 50 or 500.
SqlRow nodeRow(const QString& origin, const std::optional<QString>& parent, const QString& author, qint64 counter,
               std::optional<qint64> modifiedAt = 100, const QString& text = QStringLiteral("t")) {
    SqlRow row{{"origin_id", origin},
               {"map_id", QStringLiteral("M")},
               {"sheet_id", QStringLiteral("S")},
               {"parent_id", parent ? SqlValue(*parent) : SqlValue()},
               {"node_text", text},
               {"rev_author", author},
               {"rev_counter", counter}};
    // Without a time the key is left out altogether, so localRow finds no integer under it and
    // gives the local row an empty modification time.
    if (modifiedAt) row.insert("modified_at", *modifiedAt);
    return row;
}

// A local row filed under its origin; local ids are the origin with an "L" in front.
LocalRow localRow(const QString& table, SqlRow values) {
    // Rows for the snapshot need a text origin_id, a text rev_author and an integer rev_counter,
    // because std::get throws on any other type.
    const QString origin = std::get<QString>(values.value("origin_id"));
    values.insert("id", QStringLiteral("L") + origin);
    // References inside the snapshot are local ids while received rows use origins, so the planner
    // has to translate between the two. A parent "top" becomes "Ltop" here; a null or missing
    // reference stays as it is.
    for (const char* column : {"parent_id", "source_id", "target_id", "node_id"})
        if (const auto id = sqlText(values.value(column))) values.insert(column, QStringLiteral("L") + *id);
    Q_UNUSED(table);
    const auto modified = values.value("modified_at");
    return {QStringLiteral("L") + origin,
            origin,
            {std::get<QString>(values.value("rev_author")), std::get<qint64>(values.value("rev_counter"))},
            std::holds_alternative<qint64>(modified) ? std::optional(std::get<qint64>(modified)) : std::nullopt,
            CompactRow(values)};
}

// Holds both inputs of one planMerge call. Tests fill it through the helpers, then set the vectors
// and times that decide who wins, and call plan() last.
struct Scenario {
    TransferPayload payload;
    LocalSyncSnapshot snapshot;

    Scenario() {
        payload.senderParticipantId = kSender;
        payload.scope.mapOriginId = QStringLiteral("M");
        payload.scope.whole = true;
        // 5000 seconds lies after every row and deletion time used by the tests, the largest being
        // 900.
        payload.exportedAt = Timestamp::fromSecondsSinceEpoch(5000, true);
        // A local map id stands for a map that is already here; the new-map test clears the whole
        // snapshot to get rid of it.
        snapshot.localMapId = QStringLiteral("LM");
    }
    // Rows are keyed by origin id, so a second call with the same table and origin replaces the
    // first row.
    void local(const QString& table, const SqlRow& values) {
        const LocalRow row = localRow(table, values);
        snapshot.rows[table].insert(row.originId, row);
    }
    // Keeps one TransferTable per name and appends to it in call order, so a test controls the
    // order in which the planner meets the rows. Unlike local(), it does not merge rows with equal
    // origins.
    void received(const QString& table, const SqlRow& row) {
        for (TransferTable& carried : payload.tables)
            if (carried.name == table) {
                carried.rows << row;
                return;
            }
        payload.tables << TransferTable{table, {row}};
    }
    void tombstone(const QString& table, const QString& origin, const QString& author, qint64 counter, qint64 seconds) {
        payload.tombstones << TransferTombstone{table, origin, {author, counter}, Timestamp::fromSecondsSinceEpoch(seconds, true)};
    }
    // The stored row gets the id "T" plus the origin, for example "Tgone". Tests look for that id
    // to prove that the plan carries the replaced or revived tombstone's own row.
    void localTombstone(const QString& table, const QString& origin, const QString& author, qint64 counter, qint64 seconds) {
        snapshot.tombstones[table].insert(origin, LocalTombstone{{author, counter}, seconds, SqlRow{{"id", QStringLiteral("T") + origin}}});
    }
    // Plans afresh from the current fields on every call, so a test may change the scenario
    // between two calls and compare the results.
    MergePlan plan() const { return planMerge(payload, snapshot); }
};

QStringList originsOf(const QList<RowChange>& changes) {
    QStringList origins;
    for (const RowChange& change : changes) origins << change.originId;
    return origins;
}

// The table is part of the name because one deleted node can take rows of several tables with it.
QStringList originsOf(const QList<RowDeletion>& deletions) {
    QStringList origins;
    for (const RowDeletion& deletion : deletions) origins << deletion.table + u'/' + deletion.originId;
    return origins;
}

// Returns a pointer into the given list, valid while the plan lives and its list is unchanged.
// Null means the plan has no such change, which several tests expect.
const RowChange* changeOf(const QList<RowChange>& changes, const QString& origin) {
    for (const RowChange& change : changes)
        if (change.originId == origin) return &change;
    return nullptr;
}

TEST(MergePlanTest, ANewMapGivesOnlyAddsAndTakesTheSendersVector) {
    Scenario scenario;
    // Drops the local map id set by the constructor along with everything else, so nothing of the
    // map exists here.
    scenario.snapshot = {};
    scenario.payload.context = VersionVector({{kSender, 3}});
    scenario.received("maps", {{"origin_id", QStringLiteral("M")}, {"title", QStringLiteral("T")}});
    // The child is received before its parent on purpose, otherwise the check of the order below
    // would pass without any sorting.
    scenario.received("nodes", nodeRow("child", QStringLiteral("root"), kSender, 2));
    scenario.received("nodes", nodeRow("root", std::nullopt, kSender, 1));
    // A tombstone for a row that was never here must not stop the plan from counting as adds only.
    scenario.tombstone("nodes", "gone", kSender, 3, 10);
    const MergePlan plan = scenario.plan();
    EXPECT_TRUE(plan.isNewMap);
    EXPECT_TRUE(plan.onlyAdds());
    EXPECT_EQ(originsOf(plan.adds), (QStringList{"M", "root", "child"})) << "parents before their children";
    EXPECT_TRUE(plan.reparents.isEmpty());
    EXPECT_EQ(plan.mergedVector, scenario.payload.context);
}

// Which side of one node survives, by stamps, vectors and the tie-break.
TEST(MergePlanTest, RowsAreDecidedByStampsThenByTheSymmetricTieBreak) {
    // The last three fields are the expected outcome: whether the received row replaces the local
    // one, how many local rows are reported as kept, and how many conflicts are reported for
    // review.
    struct Case {
        const char* name;
        SqlRow local;
        SqlRow incoming;
        VersionVector localVector;
        VersionVector context;
        bool updated;
        int kept;
        int conflicts;
    };
    const VersionVector none;
    // A stamp known to the other side loses, whatever the times say: in "seen here, newer here"
    // the local vector holds sender 2, so the received row loses despite its time of 900 against
    // 100. When neither side knows the other's stamp, the later time wins (101 beats 100), then
    // the greater author, then the greater counter. If one side lacks a time, times are ignored:
    // "local-author" beats "aaa" although the received row has time 900. A conflict is expected
    // for concurrent stamps with differing content.
    const QList<Case> cases{
        {"same stamp", nodeRow("n", {}, kLocal, 2, 100, "a"), nodeRow("n", {}, kLocal, 2, 100, "b"), none, none, false, 0, 0},
        {"seen here, newer here", nodeRow("n", {}, kLocal, 5, 100, "a"), nodeRow("n", {}, kSender, 2, 900, "b"),
         VersionVector({{kSender, 2}, {kLocal, 5}}), none, false, 1, 0},
        {"sender saw ours", nodeRow("n", {}, kLocal, 5, 900, "a"), nodeRow("n", {}, kSender, 2, 100, "b"),
         VersionVector({{kLocal, 5}}), VersionVector({{kLocal, 5}, {kSender, 2}}), true, 0, 0},
        {"concurrent, later time wins", nodeRow("n", {}, kLocal, 5, 100, "a"), nodeRow("n", {}, kSender, 2, 101, "b"),
         VersionVector({{kLocal, 5}}), VersionVector({{kSender, 2}}), true, 0, 1},
        {"concurrent, earlier time loses", nodeRow("n", {}, kLocal, 5, 101, "a"), nodeRow("n", {}, "zzz", 2, 100, "b"),
         VersionVector({{kLocal, 5}}), VersionVector({{"zzz", 2}}), false, 1, 1},
        {"concurrent, equal times, greater author", nodeRow("n", {}, kLocal, 5, 100, "a"), nodeRow("n", {}, kSender, 2, 100, "b"),
         VersionVector({{kLocal, 5}}), VersionVector({{kSender, 2}}), true, 0, 1},
        {"concurrent, equal times, smaller author", nodeRow("n", {}, kSender, 5, 100, "a"), nodeRow("n", {}, kLocal, 2, 100, "b"),
         VersionVector({{kSender, 5}}), VersionVector({{kLocal, 2}}), false, 1, 1},
        {"concurrent, equal authors, greater counter", nodeRow("n", {}, kSender, 2, 100, "a"),
         nodeRow("n", {}, kSender, 3, 100, "b"), none, none, true, 0, 1},
        {"concurrent, no times on one side: author decides", nodeRow("n", {}, kLocal, 5, std::nullopt, "a"),
         nodeRow("n", {}, "aaa", 2, 900, "b"), VersionVector({{kLocal, 5}}), VersionVector({{"aaa", 2}}), false, 1, 1},
        // Equal content (a node moved to where it already was) is nothing to review, but a winning
        // stamp must still be taken, or the copies hold the row under different stamps for good.
        {"same content, sender saw ours", nodeRow("n", {}, kLocal, 5, 100, "a"), nodeRow("n", {}, kSender, 2, 200, "a"),
         VersionVector({{kLocal, 5}}), VersionVector({{kLocal, 5}, {kSender, 2}}), true, 0, 0},
        {"same content, seen here", nodeRow("n", {}, kLocal, 5, 200, "a"), nodeRow("n", {}, kSender, 2, 100, "a"),
         VersionVector({{kSender, 2}, {kLocal, 5}}), none, false, 0, 0},
        {"same content, concurrent, later time wins", nodeRow("n", {}, kLocal, 5, 100, "a"), nodeRow("n", {}, kSender, 2, 101, "a"),
         VersionVector({{kLocal, 5}}), VersionVector({{kSender, 2}}), true, 0, 0},
        {"same content, concurrent, earlier time loses", nodeRow("n", {}, kLocal, 5, 101, "a"), nodeRow("n", {}, kSender, 2, 100, "a"),
         VersionVector({{kLocal, 5}}), VersionVector({{kSender, 2}}), false, 0, 0},
    };
    for (const Case& c : cases) {
        Scenario scenario;
        scenario.local("nodes", c.local);
        scenario.received("nodes", c.incoming);
        scenario.snapshot.localVector = c.localVector;
        scenario.payload.context = c.context;
        const MergePlan plan = scenario.plan();
        EXPECT_EQ(plan.updates.size(), c.updated ? 1 : 0) << c.name;
        EXPECT_EQ(plan.kept.size(), c.kept) << c.name;
        EXPECT_EQ(plan.conflicts.size(), c.conflicts) << c.name;
        EXPECT_TRUE(plan.adds.isEmpty()) << c.name;
        // EXPECT_EQ does not end the test, so the size is checked again before first() is called
        // on what may be an empty list.
        if (c.updated && plan.updates.size() == 1) {
            // The update must carry the local row as it stood before the merge, in local-id form.
            EXPECT_EQ(plan.updates.first().previous, scenario.snapshot.rows["nodes"]["n"].values) << c.name;
        }
    }
}

// Two copies that edited the same row without seeing each other must pick the same winner, also
// for tables whose rows have no time.
TEST(MergePlanTest, CrossingFilesPickTheSameWinnerOnBothSides) {
    for (const bool withTimes : {true, false}) {
        for (const QString& table : {QStringLiteral("nodes"), QStringLiteral("edges")}) {
            const SqlRow a = nodeRow("x", {}, QStringLiteral("author-a"), 4, withTimes ? std::optional<qint64>(50) : std::nullopt, "a");
            const SqlRow b = nodeRow("x", {}, QStringLiteral("author-b"), 9, withTimes ? std::optional<qint64>(40) : std::nullopt, "b");
            // Plans the merge as seen by the copy that owns "mine" and returns the text of the row
            // that survives there. No update means the local row stayed.
            const auto winnerAt = [&](const SqlRow& mine, const SqlRow& theirs) {
                Scenario scenario;
                scenario.payload.exportedAt = Timestamp::fromSecondsSinceEpoch(1'000'000, true);
                scenario.local(table, mine);
                scenario.received(table, theirs);
                // Each vector knows just its own author, up to 10, which covers stamps 4 and 9 but
                // nothing of the other side. The edits are therefore concurrent in both
                // directions.
                scenario.snapshot.localVector = VersionVector({{std::get<QString>(mine.value("rev_author")), 10}});
                scenario.payload.context = VersionVector({{std::get<QString>(theirs.value("rev_author")), 10}});
                const MergePlan plan = scenario.plan();
                EXPECT_EQ(plan.conflicts.size(), 1);
                return plan.updates.isEmpty() ? mine.value("node_text") : theirs.value("node_text");
            };
            // Swapping the arguments plays the same meeting from the other copy. For nodes with
            // times "a" wins on both sides, 50 against 40; without times "b" wins, since
            // "author-b" is the greater author.
            EXPECT_EQ(winnerAt(a, b), winnerAt(b, a)) << table.toStdString() << (withTimes ? " with times" : " without");
        }
    }
}

TEST(MergePlanTest, TombstonesDeleteCascadeAndReparentToTheNearestSurvivor) {
    Scenario scenario;
    // top ── mid ── low ── leaf; mid and low are deleted by the sender.
    scenario.local("nodes", nodeRow("top", {}, kLocal, 1));
    scenario.local("nodes", nodeRow("mid", QStringLiteral("top"), kLocal, 1));
    scenario.local("nodes", nodeRow("low", QStringLiteral("mid"), kLocal, 1));
    scenario.local("nodes", nodeRow("leaf", QStringLiteral("low"), kLocal, 1));
    scenario.local("nodes", nodeRow("other", QStringLiteral("mid"), kLocal, 1));
    scenario.local("edges", {{"origin_id", QStringLiteral("e")}, {"source_id", QStringLiteral("top")}, {"target_id", QStringLiteral("low")},
                          {"rev_author", kLocal}, {"rev_counter", qint64(1)}});
    scenario.local("node_chat_messages", {{"origin_id", QStringLiteral("chat")}, {"node_id", QStringLiteral("mid")},
                                       {"rev_author", kLocal}, {"rev_counter", qint64(1)}});
    scenario.local("ai_contributions", {{"origin_id", QStringLiteral("ai")}, {"node_id", QStringLiteral("low")},
                                     {"rev_author", kLocal}, {"rev_counter", qint64(1)}});
    // The sender knows counter 1 of the local author, so it had seen all the local rows when it
    // deleted, while its own stamps 2 and 3 are unknown here. Both deletions therefore win,
    // although their time of 10 is earlier than the nodes' 100.
    scenario.snapshot.localVector = VersionVector({{kLocal, 1}});
    scenario.payload.context = VersionVector({{kLocal, 1}, {kSender, 3}});
    scenario.tombstone("nodes", "mid", kSender, 2, 10);
    scenario.tombstone("nodes", "low", kSender, 3, 10);
    // "other" is updated by the transfer, so it brings its own parent and gets no reparent.
    scenario.received("nodes", nodeRow("top", {}, kLocal, 1));
    scenario.received("nodes", nodeRow("other", QStringLiteral("mid"), kSender, 3, 100, "moved"));
    // A new row may also name a deleted parent. From "low" the search climbs over "mid", which is
    // deleted too, and stops at "top".
    scenario.received("nodes", nodeRow("fresh", QStringLiteral("low"), kSender, 3));
    const MergePlan plan = scenario.plan();

    // Sorted because this test is about which rows go, not about the order of their removal.
    QStringList deleted = originsOf(plan.deletions);
    deleted.sort();
    EXPECT_EQ(deleted, (QStringList{"ai_contributions/ai", "edges/e", "node_chat_messages/chat", "nodes/low", "nodes/mid"}));
    // Just "leaf" is left to move: "other" gets its parent through its update and "fresh" through
    // its add.
    ASSERT_EQ(plan.reparents.size(), 1);
    // Reparents speak in local ids, while the values of adds and updates below keep origin ids, so
    // "Ltop" here and "top" there are the same node.
    EXPECT_EQ(plan.reparents.first().localId, "Lleaf");
    EXPECT_EQ(plan.reparents.first().oldParentId, "Llow");
    EXPECT_EQ(plan.reparents.first().newParentId, std::optional<QString>("Ltop"));
    ASSERT_NE(changeOf(plan.adds, "fresh"), nullptr);
    EXPECT_EQ(changeOf(plan.adds, "fresh")->values.value("parent_id"), SqlValue(QStringLiteral("top")));
    ASSERT_NE(changeOf(plan.updates, "other"), nullptr);
    EXPECT_EQ(changeOf(plan.updates, "other")->values.value("parent_id"), SqlValue(QStringLiteral("top")));
    // Five rows are deleted but two tombstones are kept: the relation, the chat message and the
    // contribution go with their nodes without tombstones of their own.
    EXPECT_EQ(plan.tombstones.size(), 2) << "applied deletions keep the sender's tombstones";
}

TEST(MergePlanTest, ANodeWithoutSurvivingAncestorsMovesToTheTop) {
    Scenario scenario;
    scenario.local("nodes", nodeRow("a", {}, kLocal, 1));
    scenario.local("nodes", nodeRow("b", QStringLiteral("a"), kLocal, 1));
    scenario.payload.context = VersionVector({{kLocal, 1}, {kSender, 1}});
    scenario.tombstone("nodes", "a", kSender, 1, 10);
    const MergePlan plan = scenario.plan();
    ASSERT_EQ(plan.reparents.size(), 1);
    // An empty parent is a real target, the top level, and not a sign that the search failed.
    EXPECT_EQ(plan.reparents.first().newParentId, std::nullopt);
}

// A row deleted here comes back only when it is newer than the deletion.
TEST(MergePlanTest, AReceivedRowIsComparedWithTheLocalTombstone) {
    struct Case {
        const char* name;
        VersionVector localVector;
        VersionVector context;
        qint64 deletedAt;
        bool revived;
    };
    // The tombstone has stamp local 7 and the row sender 2 with time 100. In the first case the
    // row's stamp is known here, so it stays deleted although 100 is later than 50. In the second
    // the sender knew of the deletion, so its row wins. In the last two neither knew of the other,
    // and the time decides: 100 beats 50 but loses to 500.
    const QList<Case> cases{
        {"file made before it saw our delete", VersionVector({{kSender, 2}, {kLocal, 7}}), VersionVector({{kSender, 2}}), 50, false},
        {"sender saw our delete and wrote again", VersionVector({{kLocal, 7}}), VersionVector({{kSender, 4}, {kLocal, 7}}), 50, true},
        {"concurrent, row is later", VersionVector({{kLocal, 7}}), VersionVector({{kSender, 4}}), 50, true},
        {"concurrent, delete is later", VersionVector({{kLocal, 7}}), VersionVector({{kSender, 4}}), 500, false},
    };
    for (const Case& c : cases) {
        Scenario scenario;
        scenario.snapshot.localVector = c.localVector;
        scenario.payload.context = c.context;
        scenario.local("nodes", nodeRow("root", {}, kSender, 1));
        scenario.localTombstone("nodes", "gone", kLocal, 7, c.deletedAt);
        scenario.received("nodes", nodeRow("root", {}, kSender, 1));
        scenario.received("nodes", nodeRow("gone", QStringLiteral("root"), kSender, 2, 100));
        // "kid" and the relation "e" both depend on "gone", and they show the two ways out when it
        // stays deleted: a child moves to the nearest survivor, a relation is left out.
        scenario.received("nodes", nodeRow("kid", QStringLiteral("gone"), kSender, 2, 100));
        scenario.received("edges", {{"origin_id", QStringLiteral("e")}, {"source_id", QStringLiteral("gone")},
                                 {"target_id", QStringLiteral("root")}, {"rev_author", kSender}, {"rev_counter", qint64(2)}});
        const MergePlan plan = scenario.plan();
        const RowChange* gone = changeOf(plan.adds, "gone");
        EXPECT_EQ(gone != nullptr, c.revived) << c.name;
        const RowChange* kid = changeOf(plan.adds, "kid");
        // "kid" must be added in every case, even the first, where the local vector already covers
        // its stamp: with no row and no tombstone for it here, there is nothing for it to lose
        // against.
        ASSERT_NE(kid, nullptr) << c.name;
        if (c.revived) {
            EXPECT_EQ(gone->revivedTombstone->value("id"), SqlValue(QStringLiteral("Tgone"))) << c.name;
            EXPECT_EQ(kid->values.value("parent_id"), SqlValue(QStringLiteral("gone"))) << c.name;
            EXPECT_NE(changeOf(plan.adds, "e"), nullptr) << c.name;
        } else {
            EXPECT_EQ(kid->values.value("parent_id"), SqlValue(QStringLiteral("root"))) << c.name << ": to the survivor";
            EXPECT_EQ(changeOf(plan.adds, "e"), nullptr) << c.name << ": a relation to a deleted node stays out";
            EXPECT_FALSE(plan.changesNothing()) << c.name;
        }
    }
}

// "kid" was received here while its parent "p" stood deleted, so it went to "root"; a newer edit of
// "p" then beats the deletion. The sender never lost "p" and holds the same write of "kid" under it,
// so "kid" must return there too, or the copies keep different parents under equal stamps.
TEST(MergePlanTest, AChildMovedOffADeletedParentReturnsWhenTheParentDoes) {
    struct Case {
        const char* name;
        bool parentBack;
        std::optional<QString> kidsParentHere;
        bool restored;
    };
    for (const Case& c : {Case{"parent revived, child under the survivor", true, QStringLiteral("root"), true},
                          Case{"parent revived, child at the top", true, std::nullopt, true},
                          Case{"parent still deleted", false, QStringLiteral("root"), false},
                          Case{"child already under it", true, QStringLiteral("p"), false}}) {
        Scenario scenario;
        // The sender's 4 on "p" is unknown here and the local 5 of the deletion is unknown to the
        // sender, so the two are concurrent and the times decide.
        scenario.snapshot.localVector = VersionVector({{kSender, 3}, {kLocal, 5}});
        scenario.payload.context = VersionVector({{kSender, 4}});
        scenario.local("nodes", nodeRow("root", {}, kSender, 1));
        scenario.local("nodes", nodeRow("kid", c.kidsParentHere, kSender, 3));
        scenario.localTombstone("nodes", "p", kLocal, 5, 50);
        scenario.received("nodes", nodeRow("root", {}, kSender, 1));
        // The deletion was at 50, so a time of 100 brings "p" back and 10 leaves it deleted.
        scenario.received("nodes", nodeRow("p", QStringLiteral("root"), kSender, 4, c.parentBack ? 100 : 10));
        // The stamp equals that of the local "kid", which by itself would mean no change. An
        // update can thus come only from the return of the parent.
        scenario.received("nodes", nodeRow("kid", QStringLiteral("p"), kSender, 3));
        // For the last case "p" has to exist here as well, or "kid" would point to a missing row.
        // An empty optional compares unequal to any string, so the case at the top does not get
        // in.
        if (c.kidsParentHere == QStringLiteral("p")) scenario.local("nodes", nodeRow("p", QStringLiteral("root"), kSender, 4));
        const MergePlan plan = scenario.plan();
        const RowChange* kid = changeOf(plan.updates, "kid");
        EXPECT_EQ(kid != nullptr, c.restored) << c.name;
        if (kid) {
            EXPECT_EQ(kid->values.value("parent_id"), SqlValue(QStringLiteral("p"))) << c.name;
            EXPECT_EQ(kid->previous, scenario.snapshot.rows["nodes"]["kid"].values) << c.name;
        }
    }
}

TEST(MergePlanTest, TombstonesWithoutALocalRowAreKeptOnceAndLocalWinsKeepsTheRow) {
    Scenario scenario;
    scenario.localTombstone("nodes", "known", kSender, 1, 10);
    scenario.tombstone("nodes", "known", kSender, 1, 10);
    scenario.tombstone("nodes", "unknown", kSender, 2, 10);
    // The local vector covers the tombstone's sender 3, while the payload's context does not know
    // local 9, so the edited row stays. It is reported as kept, and its losing tombstone is not
    // stored.
    scenario.local("nodes", nodeRow("edited", {}, kLocal, 9));
    scenario.snapshot.localVector = VersionVector({{kLocal, 9}, {kSender, 3}});
    scenario.tombstone("nodes", "edited", kSender, 3, 10);
    const MergePlan plan = scenario.plan();
    // "known" is already stored with the same stamp, so "unknown" is the one left to record, even
    // though the local vector covers its stamp too.
    ASSERT_EQ(plan.tombstones.size(), 1);
    EXPECT_EQ(plan.tombstones.first().originId, "unknown");
    EXPECT_TRUE(plan.deletions.isEmpty());
    EXPECT_EQ(plan.kept.size(), 1);
}

// Two copies deleted the same row; this copy keeps one tombstone per row, so the later deletion
// must take the stored one's place, or an edit made between the two would revive the row here only.
TEST(MergePlanTest, AReceivedTombstoneReplacesTheStoredOneOnlyWhenItWins) {
    struct Case {
        const char* name;
        qint64 storedSeconds;
        qint64 receivedCounter;
        qint64 receivedSeconds;
        qint64 localSeenOfSender;
        bool replaced;
    };
    // The stored tombstone is local 5, except in the last case. Concurrent deletions go by time,
    // so 20 replaces 10 but 10 does not replace 20. In the third case the local vector already
    // holds sender 4, so the received one loses in spite of its later time.
    const Case cases[] = {
        {"concurrent, received later", 10, 4, 20, 0, true},
        {"concurrent, received earlier", 20, 4, 10, 0, false},
        {"received already seen here", 10, 4, 20, 4, false},
        {"the same tombstone", 10, 1, 10, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario;
        // The name is a plain char pointer, and comparing it directly with a literal would compare
        // addresses, so it is wrapped in a string_view to compare the text.
        if (std::string_view(c.name) == "the same tombstone")
            scenario.localTombstone("nodes", "n", kSender, 1, c.storedSeconds);
        else
            scenario.localTombstone("nodes", "n", kLocal, 5, c.storedSeconds);
        scenario.snapshot.localVector = VersionVector({{kLocal, 5}, {kSender, c.localSeenOfSender}});
        scenario.payload.context = VersionVector({{kSender, c.receivedCounter}});
        scenario.tombstone("nodes", "n", kSender, c.receivedCounter, c.receivedSeconds);
        const MergePlan plan = scenario.plan();
        // A replacement is listed apart from new tombstones because it has a stored row to take
        // the place of, and that row travels along as previous.
        EXPECT_TRUE(plan.tombstones.isEmpty());
        ASSERT_EQ(plan.replacedTombstones.size(), c.replaced ? 1 : 0);
        if (c.replaced) {
            EXPECT_EQ(plan.replacedTombstones.first().incoming.stamp, (RevisionStamp{kSender, c.receivedCounter}));
            EXPECT_EQ(plan.replacedTombstones.first().previous.value("id"), SqlValue(QStringLiteral("Tn")));
            EXPECT_TRUE(plan.raisesVector);
        }
    }
}

// The relation's own tombstone loses to the local relation, but the relation goes anyway with its
// deleted node; its tombstone must be kept now, or a second import of the file would store it.
TEST(MergePlanTest, ATombstoneWhoseRowGoesByTheCascadeIsKeptToo) {
    Scenario scenario;
    scenario.local("nodes", nodeRow("n", {}, kLocal, 1));
    scenario.local("nodes", nodeRow("m", {}, kLocal, 1));
    scenario.local("edges", {{"origin_id", QStringLiteral("e")}, {"source_id", QStringLiteral("n")}, {"target_id", QStringLiteral("m")},
                          {"rev_author", kLocal}, {"rev_counter", qint64(9)}});
    // The relation's tombstone, sender 2, is known here and its local stamp 9 is unknown to the
    // sender, so on its own the relation would stay. The node's stamp, local 1, is known to the
    // sender and the deletion, sender 3, is new here, so "n" goes and takes "e" with it.
    scenario.snapshot.localVector = VersionVector({{kLocal, 9}, {kSender, 2}});
    scenario.payload.context = VersionVector({{kLocal, 1}, {kSender, 3}});
    scenario.tombstone("edges", "e", kSender, 2, 10);
    scenario.tombstone("nodes", "n", kSender, 3, 10);
    const MergePlan plan = scenario.plan();
    // Not sorted, unlike the cascade test above: the node must come first and the relation that
    // falls with it after.
    EXPECT_EQ(originsOf(plan.deletions), (QStringList{"nodes/n", "edges/e"}));
    QStringList kept;
    for (const TransferTombstone& tombstone : plan.tombstones) kept << tombstone.table + u'/' + tombstone.originId;
    EXPECT_EQ(kept, (QStringList{"edges/e", "nodes/n"}));
}

TEST(MergePlanTest, ABranchLeavesTheLocalVectorAsItWas) {
    Scenario scenario;
    scenario.snapshot.localVector = VersionVector({{kLocal, 4}});
    // A branch carries just part of the map. Taking over sender 9 from it would make rows outside
    // the branch look already seen, and they would lose when they arrive later.
    scenario.payload.context = VersionVector({{kSender, 9}, {kLocal, 2}});
    scenario.payload.scope.whole = false;
    EXPECT_EQ(scenario.plan().mergedVector, scenario.snapshot.localVector);
    scenario.payload.scope.whole = true;
    // Merging takes the greater counter per author: 4 against 2 for the local one, and 9 for the
    // sender, who was unknown here.
    EXPECT_EQ(scenario.plan().mergedVector, VersionVector({{kLocal, 4}, {kSender, 9}}));
}

TEST(MergePlanTest, ChatsAndContributionsHereAreNeverOverwritten) {
    Scenario scenario;
    for (const QString& table : {QStringLiteral("ai_contributions"), QStringLiteral("node_chat_messages"),
                                QStringLiteral("map_chat_messages")}) {
        scenario.local(table, {{"origin_id", QStringLiteral("x-") + table}, {"content", QStringLiteral("old")},
                            {"rev_author", kLocal}, {"rev_counter", qint64(1)}});
        scenario.received(table, {{"origin_id", QStringLiteral("x-") + table}, {"content", QStringLiteral("new")},
                               {"rev_author", kSender}, {"rev_counter", qint64(8)}});
    }
    // The sender knows local 1 and wrote 8 after it, which for a node would be a clear update.
    // These three tables are expected to stay as they are all the same.
    scenario.payload.context = VersionVector({{kSender, 8}, {kLocal, 1}});
    EXPECT_TRUE(scenario.plan().changesNothing());
}

TEST(MergePlanTest, TheHorizonRefusesWarnsOrPasses) {
    struct Case {
        const char* name;
        std::optional<qint64> horizon;
        std::optional<qint64> lastSync;
        bool refused;
        bool warned;
    };
    // The sender has dropped tombstones from before the horizon. If that is later than the last
    // sync, 200 against 100, a deletion may have been missed and the merge is refused; an equal
    // time still passes. Without an earlier sync there is nothing to compare with, so the merge
    // goes on with a warning.
    const QList<Case> cases{
        {"no horizon", std::nullopt, std::nullopt, false, false},
        {"later than the last sync", 200, 100, true, false},
        {"equal to the last sync", 100, 100, false, false},
        {"earlier than the last sync", 50, 100, false, false},
        {"never synced", 100, std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        Scenario scenario;
        scenario.local("nodes", nodeRow("n", {}, kLocal, 1));
        scenario.snapshot.localVector = VersionVector({{kLocal, 1}});
        if (c.horizon) scenario.payload.tombstoneHorizon = Timestamp::fromSecondsSinceEpoch(*c.horizon, true);
        if (c.lastSync) scenario.snapshot.lastSyncedWithSender = Timestamp::fromSecondsSinceEpoch(*c.lastSync);
        // Gives the merge one deletion that would succeed, so that an empty plan proves the
        // refusal and a single deletion proves that the merge went ahead.
        scenario.tombstone("nodes", "n", kSender, 1, 10);
        scenario.payload.context = VersionVector({{kSender, 1}, {kLocal, 1}});
        const MergePlan plan = scenario.plan();
        EXPECT_EQ(plan.refusal.has_value(), c.refused) << c.name;
        EXPECT_EQ(plan.warnings.size(), c.warned ? 1 : 0) << c.name;
        if (c.refused) {
            EXPECT_TRUE(plan.deletions.isEmpty() && plan.adds.isEmpty()) << c.name;
            // A refused merge must not raise the vector either, or the sender's stamps would count
            // as seen although nothing was applied.
            EXPECT_EQ(plan.mergedVector, scenario.snapshot.localVector) << c.name;
            EXPECT_EQ(refusalText(*plan.refusal), "RefusalReason.senderForgotDeletions");
        } else {
            EXPECT_EQ(plan.deletions.size(), 1) << c.name;
        }
        if (c.warned) {
            // Compares the fixed start and end of the text and leaves out what stands between them
            // for the cut-off.
            EXPECT_TRUE(plan.warnings.first().startsWith(
                "This file comes from someone you have not synced with before, and they have forgotten deletions older than "));
            EXPECT_TRUE(plan.warnings.first().endsWith(". Anything deleted before then may reappear."));
        }
    }
}

TEST(MergePlanTest, OrderingSurvivesParentLoopsAndDuplicates) {
    // "a", "b" and "c" form a loop: a under c, c under b, b under a. The parent of "d" is not in
    // the list, "b" appears twice, and the last row has a number for an origin id.
    const QList<CompactRow> nodes{
        nodeRow("a", QStringLiteral("c"), kSender, 1), nodeRow("b", QStringLiteral("a"), kSender, 1),
        nodeRow("c", QStringLiteral("b"), kSender, 1), nodeRow("d", QStringLiteral("outside"), kSender, 1),
        nodeRow("b", QStringLiteral("a"), kSender, 2), SqlRow{{"origin_id", qint64(5)}}};
    QStringList order;
    const QList<CompactRow> placed = orderNodesParentsFirst(nodes);
    for (const CompactRow& row : placed) order << std::get<QString>(row.value("origin_id"));
    // Climbing from "a" goes to "c" and "b" and stops when it would meet "a" again; placed from
    // the far end, that gives b, c, a. "d" counts as a root, and the row without a text id is
    // dropped.
    EXPECT_EQ(order, (QStringList{"b", "c", "a", "d"}));
    // A duplicate keeps its first place and its last row.
    EXPECT_EQ(placed.first().value("rev_counter"), SqlValue(qint64(2)));

    // A long chain is ordered without recursion.
    QList<CompactRow> chain;
    // Runs from the deepest node down to the root, the worst order for a climb: the first row has
    // 199999 ancestors, enough to exhaust the stack if each step were a nested call.
    for (int i = 200000; i > 0; --i)
        chain << nodeRow(QString::number(i), i > 1 ? std::optional(QString::number(i - 1)) : std::nullopt, kSender, 1);
    const QList<CompactRow> ordered = orderNodesParentsFirst(chain);
    ASSERT_EQ(ordered.size(), chain.size());
    EXPECT_EQ(ordered.first().value("origin_id"), SqlValue(QStringLiteral("1")));
}

}  // namespace
}  // namespace tarnwell
