/*
 * Builds snapshots of sample maps and checks which rows they carry, how ids and links are
 * rewritten, and what building one changes in the map's own row. The fixture fills the database
 * before each of its tests, and the helpers look up rows by origin id, which for some nodes
 * differs from the local id. A whole map, a branch and a map of many pages are covered, and one
 * test sends snapshots through sealing and opening. The last two tests need no database: they call
 * the branch walk and the link parser directly.
 */
#include "app/db/schema_creation.h"
#include "app/share/share_container.h"
#include "app/share/share_snapshot.h"
#include "app/share/transfer_validation.h"
#include "tests/share/share_test_support.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Goes through QString so that the value holds text and compares equal to text read from the
// database.
SqlValue text(const char* value) { return QString::fromUtf8(value); }

// Keeps the order of the payload's rows. The payload has to carry the table, if only with no rows,
// as a branch does for map_chat_messages.
QStringList originsOf(const TransferPayload& payload, const QString& table) {
    QStringList origins;
    for (const CompactRow& row : *payload.rowsOf(table)) origins << std::get<QString>(row.value("origin_id"));
    return origins;
}

SqlRow rowOf(const TransferPayload& payload, const QString& table, const QString& origin) {
    for (const CompactRow& row : *payload.rowsOf(table))
        if (row.value("origin_id") == SqlValue(origin)) return row.toSqlRow();
    // Marks the test as failed but lets it run on with an empty row, so the checks that follow may
    // fail as well.
    ADD_FAILURE() << "no row " << origin.toStdString() << " in " << table.toStdString();
    return {};
}

// For lists whose order is not part of what a test promises; where the order matters the lists are
// compared directly.
QStringList sorted(QStringList list) {
    list.sort();
    return list;
}

class ShareSnapshotTest : public test::ShareFixture {
protected:
    void SetUp() override { addSampleMaps(); }
    TransferPayload snapshot(const QStringList& nodeIds = {}) {
        return runTask(buildShareSnapshot(database_, nodeIds, QStringLiteral("m1")));
    }
    SqlRow mapRow() { return rows("SELECT participant_id, rev_counter_next, shared_at FROM maps WHERE id = 'm1'").first(); }
};

TEST_F(ShareSnapshotTest, TheFirstSnapshotMakesTheMapSharedWithoutAStamp) {
    EXPECT_EQ(mapRow().value("participant_id"), SqlValue());
    const TransferPayload first = snapshot();
    const SqlRow shared = mapRow();
    const QString participant = std::get<QString>(shared.value("participant_id"));
    // 36 characters is the length of a UUID written with hyphens and without braces.
    EXPECT_EQ(participant.size(), 36);
    EXPECT_EQ(first.senderParticipantId, participant);
    EXPECT_EQ(shared.value("rev_counter_next"), SqlValue(qint64(1)));
    EXPECT_EQ(shared.value("shared_at"), SqlValue(qint64(1'700'000'000)));
    EXPECT_EQ(rowOf(first, "maps", "m1").value("rev_counter"), SqlValue(qint64(1))) << "no revision stamp is written";
    EXPECT_EQ(first.context, VersionVector({{QStringLiteral("peer"), 4}}));

    clock_->advance(std::chrono::seconds(60));
    // Sets a value other than the 1 a first snapshot writes, so a counter that was reset would
    // show.
    run("UPDATE maps SET rev_counter_next = 7 WHERE id = 'm1'");
    snapshot();
    EXPECT_EQ(mapRow(), (SqlRow{{"participant_id", participant},
                                {"rev_counter_next", qint64(7)},
                                {"shared_at", qint64(1'700'000'060)}}))
        << "the participant stays for good; shared_at moves to the latest snapshot";

    // Without a participant the map looks unshared again, but its counter of 7 is still there.
    // Starting over at 1 would hand out numbers that have been used.
    run("UPDATE maps SET participant_id = NULL WHERE id = 'm1'");
    snapshot();
    EXPECT_EQ(mapRow().value("rev_counter_next"), SqlValue(qint64(7))) << "a counter that exists is kept";
}

TEST_F(ShareSnapshotTest, AWholeMapCarriesEveryRowInOriginIds) {
    // Gives the map a horizon, so that the check of tombstoneHorizon further down has a value to
    // find.
    run("UPDATE maps SET tombstone_horizon = 1600000000 WHERE id = 'm1'");
    const TransferPayload payload = snapshot();
    QStringList tableNames;
    for (const TransferTable& table : payload.tables) tableNames << table.name;
    EXPECT_EQ(tableNames, syncedTableNames());
    EXPECT_EQ(sorted(originsOf(payload, "nodes")), sorted({"root", "oa", "b", "b1", "c", "orphan", "r2", "d"}))
        << "only m1's nodes, the unreachable one included";
    EXPECT_EQ(originsOf(payload, "map_chat_messages"), QStringList{"mc1"});
    EXPECT_EQ(sorted(originsOf(payload, "boundaries")), sorted({"g-ab", "g-bc", "g-empty"}));

    // The local id, participant_id, rev_counter_next and shared_at are not among the columns. The
    // participant travels as the payload's senderParticipantId instead.
    EXPECT_EQ(rowOf(payload, "maps", "m1").keys(),
              sorted({"title", "source_format", "created_at", "modified_at", "last_opened", "properties_json", "origin_id",
                      "rev_author", "rev_counter"}));
    EXPECT_EQ(rowOf(payload, "maps", "m1").value("properties_json"), text(R"({"autoCompactLayout":true})"));
    const SqlRow b = rowOf(payload, "nodes", "b");
    EXPECT_FALSE(b.contains("embedding"));
    EXPECT_FALSE(b.contains("id"));
    // The parent's local id is a and its origin id is oa, so a reference that was not rewritten
    // would read a here.
    EXPECT_EQ(b.value("parent_id"), text("oa")) << "references hold origin ids";
    EXPECT_EQ(b.value("map_id"), text("m1"));
    const SqlRow a = rowOf(payload, "nodes", "oa");
    EXPECT_EQ(a.value("link"), text("node:b"));
    EXPECT_EQ(a.value("summary_of_json"), text(R"(["b","c","zz"])")) << "ids without an entry are kept";
    const SqlRow c = rowOf(payload, "nodes", "c");
    EXPECT_EQ(c.value("link"), SqlValue()) << "a node of another map is not linked across";
    EXPECT_EQ(c.value("future_col"), text("x")) << "ext_json entries travel as columns";
    EXPECT_EQ(c.value("node_text"), text("c")) << "a column wins over an entry of the same name";
    EXPECT_FALSE(c.contains("nested"));
    EXPECT_FALSE(c.contains("ext_json"));
    EXPECT_EQ(rowOf(payload, "nodes", "d").value("link"), text("https://example.org"));
    EXPECT_EQ(rowOf(payload, "edges", "e-ab").value("source_id"), text("oa"));
    EXPECT_EQ(rowOf(payload, "boundaries", "g-ab").value("node_ids_json"), text(R"(["oa","b"])"));
    EXPECT_EQ(rowOf(payload, "ai_contributions", "ai-a").value("node_id"), text("oa"));

    EXPECT_EQ(payload.tombstones,
              (QList<TransferTombstone>{{"nodes", "gone", {"peer", 4}, Timestamp::fromSecondsSinceEpoch(1'650'000'000, true)}}));
    EXPECT_EQ(payload.tombstoneHorizon, Timestamp::fromSecondsSinceEpoch(1'600'000'000, true));
    EXPECT_EQ(payload.dbSchemaVersion, kSchemaVersion);
    EXPECT_EQ(payload.appVersion, QString());
    EXPECT_FALSE(payload.since.has_value());
    const ShareScope& scope = payload.scope;
    EXPECT_EQ(scope.mapOriginId, QStringLiteral("m1"));
    EXPECT_EQ(scope.sheetOriginIds, (QStringList{"s1", "s2"}));
    EXPECT_EQ(scope.anchorOriginIds, (QStringList{"root", "r2"}));
    EXPECT_TRUE(scope.ancestorOriginIds.isEmpty());
    // The orphan is missing here although its row is in the nodes table: members are what the walk
    // down from the anchors root and r2 reaches, while the rows are taken from the whole map.
    EXPECT_EQ(sorted(scope.memberOriginIds), sorted({"root", "oa", "b", "b1", "c", "r2", "d"}));
    EXPECT_TRUE(scope.whole);
    EXPECT_NO_THROW(validateTransfer(payload));
}

TEST_F(ShareSnapshotTest, ABranchCarriesItsNodesTheirParentsAndWhatLiesWhollyInside) {
    // The parents root and oa travel as rows so that b has its place in the tree, but the scope
    // lists them as ancestors and not as members.
    const TransferPayload payload = snapshot({"b"});
    EXPECT_EQ(sorted(originsOf(payload, "nodes")), sorted({"root", "oa", "b", "b1"}));
    EXPECT_EQ(originsOf(payload, "sheets"), (QStringList{"s1", "s2"}));
    EXPECT_EQ(originsOf(payload, "named_styles"), QStringList{"st1"});
    EXPECT_FALSE(rowOf(payload, "maps", "m1").contains("properties_json"));
    EXPECT_TRUE(originsOf(payload, "map_chat_messages").isEmpty());
    EXPECT_EQ(originsOf(payload, "edges"), QStringList{"e-ab"}) << "relations reaching outside stay home";
    EXPECT_EQ(originsOf(payload, "boundaries"), QStringList{"g-ab"}) << "neither a partial nor an empty grouping";
    EXPECT_EQ(sorted(originsOf(payload, "ai_contributions")), sorted({"ai-a", "ai-b1"})) << "a parent's contributions travel";
    EXPECT_EQ(originsOf(payload, "node_chat_messages"), QStringList{"nc-a"});
    EXPECT_EQ(payload.tombstones.size(), 1) << "every tombstone travels, also in a branch";
    EXPECT_EQ(payload.scope.anchorOriginIds, QStringList{"b"});
    EXPECT_EQ(payload.scope.ancestorOriginIds, (QStringList{"root", "oa"}));
    EXPECT_EQ(payload.scope.memberOriginIds, (QStringList{"b", "b1"}));
    EXPECT_FALSE(payload.scope.whole);
    EXPECT_NO_THROW(validateTransfer(payload));

    // The ids passed in are local ones, and b lies below a, so both anchors reach b and b1. An id
    // that matches no node stays among the anchors as it was given and adds no member.
    const TransferPayload nested = snapshot({"a", "b", "not-a-node"});
    EXPECT_EQ(nested.scope.memberOriginIds, (QStringList{"b", "b1", "oa"})) << "one set, without duplicates";
    EXPECT_EQ(nested.scope.ancestorOriginIds, QStringList{"root"});
    EXPECT_EQ(nested.scope.anchorOriginIds, (QStringList{"oa", "b", "not-a-node"}));
}

TEST_F(ShareSnapshotTest, AWholeMapAndABranchSealedAndOpenedEqualTheirSnapshot) {
    // The empty list stands for the whole map and the other for a branch.
    for (const QStringList& nodeIds : {QStringList(), QStringList{"b"}}) {
        SCOPED_TRACE(nodeIds.join(",").toStdString());
        const TransferPayload payload = snapshot(nodeIds);
        const QByteArray file = runTask(sealShareFile(payload, QByteArray("key"), QStringLiteral("pw")));
        EXPECT_EQ(readShareHeader(file).usesKeyFile, true);
        EXPECT_EQ(runTask(openSharePayload(file, QByteArray("key"), QStringLiteral("pw"))), test::asReadBack(payload));
    }
}

// A map larger than a page of the read: its rows come in the order they were written, none lost or
// repeated at the pages' edges, and none of another map's rows written between them.
TEST_F(ShareSnapshotTest, AMapOfManyPagesCarriesItsRowsInWrittenOrder) {
    // The rows m1 has already are the start of the expected order; the new ones must follow them.
    QStringList written = originsOf(snapshot(), "nodes");
    // Each of m1's new nodes is written just before one of m2's.
    run("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 999) "
        "INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) "
        "SELECT iif(own, 'n', 'other') || i, iif(own, 'm1', 'm2'), iif(own, 's1', 's-m2'), iif(own, 'b1', 'x2'), "
        "'t', 1, 1 FROM k, (SELECT 1 AS own UNION ALL SELECT 0) ORDER BY i, own DESC");
    // The query counts from 0 to 999, so this adds the same 1000 ids in the order of insertion.
    // Sorting by id would fail the comparison, because as text n10 comes before n2.
    for (int i = 0; i < 1'000; ++i) written << QStringLiteral("n%1").arg(i);
    const TransferPayload payload = snapshot();
    EXPECT_EQ(originsOf(payload, "nodes"), written);

    // The size is worked out by a separate call and has to agree with the scope of the full
    // snapshot.
    const ShareScopeSize whole = runTask(shareSnapshotScopeSize(database_, {}, QStringLiteral("m1")));
    EXPECT_EQ(whole.members, payload.scope.memberOriginIds.size());
    EXPECT_EQ(whole.ancestors, 0);
    const ShareScopeSize branch = runTask(shareSnapshotScopeSize(database_, {QStringLiteral("b")}, QStringLiteral("m1")));
    EXPECT_EQ(branch.members, 1'002) << "b, b1 and b1's children";
    EXPECT_EQ(branch.ancestors, 2);
}

TEST(SelectBranchTest, WalksAreBoundedAndSurviveLoops) {
    // The chain is n0 to n600, each node the child of the one before, so it is longer than the 512
    // steps a walk may take in either direction.
    QList<NodeParentLink> chain{{"n0", std::nullopt}};
    for (int i = 1; i <= 600; ++i) chain.append({QStringLiteral("n%1").arg(i), QStringLiteral("n%1").arg(i - 1)});
    const BranchSelection fromTop = selectBranch({"n0"}, chain);
    EXPECT_EQ(fromTop.members.size(), 513) << "the anchor and 512 levels below it";
    EXPECT_TRUE(fromTop.ancestors.isEmpty());
    // 512 steps up from n600 end at n88, since 600 - 512 = 88; n87 and those above it are left
    // out.
    const BranchSelection fromBottom = selectBranch({"n600"}, chain);
    EXPECT_EQ(fromBottom.ancestors.size(), 512);
    EXPECT_EQ(fromBottom.ancestors.first(), QStringLiteral("n88")) << "root first, as far as the walk reached";
    EXPECT_EQ(fromBottom.ancestors.last(), QStringLiteral("n599"));

    // Each pair is a node and its parent, so a, b and c form a ring and d hangs below c. Going up
    // from d meets c, a and b and stops when c comes round again; listed from the far end that is
    // b, a, c.
    const QList<NodeParentLink> loop{{"a", "b"}, {"b", "c"}, {"c", "a"}, {"d", "c"}};
    const BranchSelection looped = selectBranch({"d"}, loop);
    EXPECT_EQ(looped.members, QStringList{"d"});
    EXPECT_EQ(looped.ancestors, (QStringList{"b", "a", "c"}));
    // Going down from a finds c, then b and d below c, and stops at a. Going up meets only b and
    // c, which are members already.
    const BranchSelection inLoop = selectBranch({"a"}, loop);
    EXPECT_EQ(sorted(inLoop.members), sorted({"a", "b", "c", "d"}));
    EXPECT_TRUE(inLoop.ancestors.isEmpty()) << "members are never ancestors";

    EXPECT_TRUE(selectBranch({"nothing"}, loop).members.isEmpty());
    // No anchors select nothing here, whereas an empty list given to buildShareSnapshot means the
    // whole map.
    EXPECT_TRUE(selectBranch({}, loop).members.isEmpty());
}

// The prefix is case-sensitive, blanks around the id are trimmed, and an id that is then empty
// counts as no link. A value that is not text gives no link either and does not throw.
TEST(ParseNodeLinkTest, OnlyNodeLinksWithAnIdCount) {
    EXPECT_EQ(parseNodeLink(text("node:abc")), QStringLiteral("abc"));
    EXPECT_EQ(parseNodeLink(text("node:  abc ")), QStringLiteral("abc"));
    EXPECT_EQ(parseNodeLink(text("node:   ")), std::nullopt);
    EXPECT_EQ(parseNodeLink(text("Node:abc")), std::nullopt);
    EXPECT_EQ(parseNodeLink(text("https://x")), std::nullopt);
    EXPECT_EQ(parseNodeLink(qint64(3)), std::nullopt);
}

}  // namespace
}  // namespace tarnwell
