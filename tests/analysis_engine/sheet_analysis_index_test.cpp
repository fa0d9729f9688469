// Reading a sheet's analysis nodes back from a document: which nodes have entries, how keys are
// found, and the order of every list.

#include "app/analysis/engine/sheet_analysis_index.h"
#include "app/model/role_palette.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// A node's depth on its sheet picks the entry: 0 is system, 3 is unit, and a depth of 4 or more
// has no level.
const QStringList kLevels{"system", "layer", "module", "unit"};

// Nodes share the creation time 0 unless a test passes one, so their order then falls to the id.
// An empty parent makes a root.
MapNode node(const QString& id, std::optional<QString> parent, QList<NodeAttribute> attributes,
             qint64 createdSeconds = 0, const QString& sheet = QStringLiteral("s1")) {
    MapNode made;
    made.id = id;
    made.sheetId = sheet;
    made.parentId = std::move(parent);
    made.text = QStringLiteral("Title ") + id;
    made.attributes = std::move(attributes);
    made.createdAt = Timestamp::fromSecondsSinceEpoch(createdSeconds);
    return made;
}

// The usual attribute list of an analysed node: its key and no run id.
QList<NodeAttribute> keyed(const QString& key) { return {{QStringLiteral("twl.analysisKey"), key}}; }

// Each child of the root stands for one case: no attributes, a run id without a key, an empty key,
// a real key, and a real key on another sheet.
TEST(SheetAnalysisIndex, EntriesExistOnlyForNodesWithAKeyOrARunId) {
    const QList<MapNode> nodes{
        node("root", {}, keyed("root")),
        node("plain", "root", {}),
        node("keyless", "root", {{"twl.analysisRunId", "run1"}}),
        node("emptykey", "root", {{"twl.analysisKey", ""}}),
        node("child", "root", keyed("layer.api")),
        node("elsewhere", "root", keyed("other"), 0, QStringLiteral("s2")),
    };
    const SheetAnalysisIndex index =
        buildSheetAnalysisIndex(nodes, kLevels, QStringLiteral("root"), QStringLiteral("s1"));
    EXPECT_TRUE(index.isOnSheet(QStringLiteral("plain")));
    EXPECT_FALSE(index.entryOf(QStringLiteral("plain")));
    // An empty key counts as no key. With no run id either, the node is not listed among the
    // keyless children.
    EXPECT_FALSE(index.entryOf(QStringLiteral("emptykey")));
    EXPECT_FALSE(index.isOnSheet(QStringLiteral("elsewhere")));
    // A node with a run id but no key is reached through keylessChildrenOf, not through entryOf or
    // childrenOf.
    EXPECT_FALSE(index.entryOf(QStringLiteral("keyless")));
    const QList<AnalysedNode> keyless = index.keylessChildrenOf(QStringLiteral("root"));
    ASSERT_EQ(keyless.size(), 1);
    EXPECT_EQ(keyless.first().nodeId, QStringLiteral("keyless"));
    EXPECT_EQ(keyless.first().runId, QStringLiteral("run1"));
    const auto children = index.childrenOf(QStringLiteral("root"));
    ASSERT_EQ(children.size(), 1);
    EXPECT_EQ(children.first()->nodeId, QStringLiteral("child"));
    EXPECT_EQ(children.first()->parentKey, QStringLiteral("root"));
    EXPECT_EQ(children.first()->levelKind, QStringLiteral("layer"));
    // Descendants are counted whether or not they have an entry: plain, keyless, emptykey and
    // child. The root itself and the node on s2 are left out.
    EXPECT_EQ(index.descendantsOf(QStringLiteral("root")).size(), 4);
}

// The parent of a lies on s2, so a counts as depth 0. From there b, c and d reach depths 1 to 3,
// and e at depth 4 is past the last of the four levels.
TEST(SheetAnalysisIndex, DepthCountsOnlyParentsOnTheSheet) {
    const QList<MapNode> nodes{node("away", {}, keyed("x"), 0, QStringLiteral("s2")),
                               node("a", "away", keyed("a")),
                               node("b", "a", keyed("b")),
                               node("c", "b", keyed("c")),
                               node("d", "c", keyed("d")),
                               node("e", "d", keyed("e"))};
    const SheetAnalysisIndex index = buildSheetAnalysisIndex(nodes, kLevels, QStringLiteral("a"), QStringLiteral("s1"));
    EXPECT_FALSE(index.entryOf(QStringLiteral("a"))->parentId);
    EXPECT_EQ(index.entryOf(QStringLiteral("a"))->levelKind, QStringLiteral("system"));
    EXPECT_EQ(index.entryOf(QStringLiteral("d"))->levelKind, QStringLiteral("unit"));
    EXPECT_FALSE(index.entryOf(QStringLiteral("e"))->levelKind);
    // With an empty level list even the node at depth 0 has no level kind.
    const SheetAnalysisIndex noLevels = buildSheetAnalysisIndex(nodes, {}, QStringLiteral("a"), QStringLiteral("s1"));
    EXPECT_FALSE(noLevels.entryOf(QStringLiteral("a"))->levelKind);
}

TEST(SheetAnalysisIndex, ListsAreOldestFirstAndKeysPreferTheGivenParent) {
    // Document order differs from age; equal times fall back to the id.
    const QList<MapNode> nodes{
        node("root", {}, keyed("root")),
        node("p1", "root", keyed("layer.a"), 10),
        node("p2", "root", keyed("layer.b"), 10),
        node("young", "p2", keyed("dup"), 50),
        node("old", "p1", keyed("dup"), 20),
        node("z-same", "p1", keyed("same"), 30),
        node("a-same", "p1", keyed("same"), 30),
        node("k2", "p1", {{"twl.analysisRunId", "r"}}, 9),
        node("k1", "p1", {{"twl.analysisRunId", "r"}}, 40),
    };
    const SheetAnalysisIndex index =
        buildSheetAnalysisIndex(nodes, kLevels, QStringLiteral("root"), QStringLiteral("s1"));
    // The given parent outweighs age: young was created at 50 and old at 20, but young is the one
    // under p2.
    EXPECT_EQ(index.lookupKey(QStringLiteral("dup"), QStringLiteral("p2"))->nodeId, QStringLiteral("young"));
    EXPECT_EQ(index.lookupKey(QStringLiteral("dup"))->nodeId, QStringLiteral("old"));
    // A parent that holds no such key is no failure; the lookup falls back to the oldest node with
    // the key.
    EXPECT_EQ(index.lookupKey(QStringLiteral("dup"), QStringLiteral("nowhere"))->nodeId, QStringLiteral("old"));
    EXPECT_EQ(index.lookupKey(QStringLiteral("same"))->nodeId, QStringLiteral("a-same"));
    EXPECT_FALSE(index.lookupKey(QStringLiteral("missing")));
    QStringList children;
    for (const AnalysedNode* entry : index.childrenOf(QStringLiteral("p1"))) children << entry->nodeId;
    // old was created at 20 and the other two both at 30, so their ids decide. young carries the
    // same key as old but hangs under p2.
    EXPECT_EQ(children, (QStringList{"old", "a-same", "z-same"}));
    QStringList keyless;
    for (const AnalysedNode& entry : index.keylessChildrenOf(QStringLiteral("p1"))) keyless << entry.nodeId;
    // Age goes before id here as well: k2 at 9 precedes k1 at 40.
    EXPECT_EQ(keyless, (QStringList{"k2", "k1"}));
}

TEST(SheetAnalysisIndex, EntryFieldsReadTheReservedAttributes) {
    MapNode styled = node("n", "root",
                          {{"twl.analysisKey", "module.cart"},
                           {"twl.analysisRole", "Service "},
                           {"twl.analysisStale", ""},
                           {"twl.analysisHash", "t:0123abcd;x:1"},
                           {"twl.analysisEvidence", R"([" a.cpp ", 3, ""])"},
                           {"twl.analysisKey", "ignored.second"}});
    // The role attribute reads "Service " with a capital and a trailing space, and must still
    // match the palette's style for service.
    styled.style = roleStyleFor(QStringLiteral("service"))->style;
    styled.detailHtml = QStringLiteral("<p>a</p><p>b</p>");
    MapNode bold = node("bold", "root", keyed("bold"));
    bold.style.bold = true;
    const SheetAnalysisIndex index = buildSheetAnalysisIndex(
        {node("root", {}, keyed("root")), styled, bold,
         node("wrongrole", "root", {{"twl.analysisKey", "w"}, {"twl.analysisRole", "service"}})},
        kLevels, QStringLiteral("root"), QStringLiteral("s1"));
    const AnalysedNode* entry = index.entryOf(QStringLiteral("n"));
    ASSERT_TRUE(entry);
    // When an attribute appears twice, the first one counts.
    EXPECT_EQ(entry->key, QStringLiteral("module.cart"));
    // A mark that is present but empty still counts as set, unlike the root below, which has no
    // such attribute and so no value at all.
    EXPECT_EQ(entry->stale, QString());
    EXPECT_EQ(entry->hash.t, QStringLiteral("0123abcd"));
    EXPECT_EQ(entry->hashText, QStringLiteral("t:0123abcd;x:1"));
    // Of the JSON array only non-empty strings are kept, so 3 and the empty string go. The spaces
    // around the file name stay.
    EXPECT_EQ(entry->evidence, QStringList{QStringLiteral(" a.cpp ")});
    EXPECT_EQ(entry->detailText, QStringLiteral("a b"));
    EXPECT_TRUE(entry->styleMatchesRole);
    // Without a role the plain default style is the matching one, which is why the bold node below
    // does not match.
    EXPECT_TRUE(index.entryOf(QStringLiteral("root"))->styleMatchesRole);
    EXPECT_FALSE(index.entryOf(QStringLiteral("root"))->stale);
    EXPECT_FALSE(index.entryOf(QStringLiteral("bold"))->styleMatchesRole);
    EXPECT_FALSE(index.entryOf(QStringLiteral("wrongrole"))->styleMatchesRole);
}

TEST(SheetAnalysisIndex, ARepeatedIdIsTheNodeOfItsLastRowAndParentLoopsEnd) {
    // A hostile file: the second row with id "a" hangs it under its own child "b".
    const QList<MapNode> nodes{node("root", {}, keyed("root")), node("a", "root", keyed("a")),
                               node("b", "a", keyed("b")),      node("a", "b", keyed("a2")),
                               node("c", "a", keyed("c")),      node("far", "gone", keyed("far"))};
    const SheetAnalysisIndex index =
        buildSheetAnalysisIndex(nodes, kLevels, QStringLiteral("root"), QStringLiteral("s1"));
    // The last row for a names b as its parent, and b names a, so the two form a loop that walks
    // up and down the tree must leave.
    EXPECT_EQ(index.parentOf(QStringLiteral("a")), QStringLiteral("b"));
    EXPECT_EQ(index.parentOf(QStringLiteral("c")), QStringLiteral("a"));
    // A parent id that no node on the sheet has is treated as no parent, which puts far at depth
    // 0.
    EXPECT_FALSE(index.parentOf(QStringLiteral("far")));
    EXPECT_FALSE(index.parentOf(QStringLiteral("nowhere")));
    EXPECT_EQ(index.descendantsOf(QStringLiteral("root")), (QStringList{"a", "b", "c"}));
    // The walk goes from b to a and on to c. It meets b again through a but does not list the node
    // it began with.
    EXPECT_EQ(index.descendantsOf(QStringLiteral("b")), (QStringList{"a", "c"}));
    EXPECT_EQ(index.entryOf(QStringLiteral("a"))->key, QStringLiteral("a2"));
    // The key of the first row still finds a, but the entry it returns has the parent given by the
    // last row.
    EXPECT_EQ(index.lookupKey(QStringLiteral("a"))->parentId, QStringLiteral("b"));
    EXPECT_EQ(index.entryOf(QStringLiteral("b"))->parentKey, QStringLiteral("a2"));
    // One step from b leads to a and the next would return to b, so the depth is 1. For c the
    // steps are a and b, which makes 2.
    EXPECT_EQ(index.entryOf(QStringLiteral("b"))->levelKind, QStringLiteral("layer"));
    EXPECT_EQ(index.entryOf(QStringLiteral("c"))->levelKind, QStringLiteral("module"));
    EXPECT_EQ(index.entryOf(QStringLiteral("far"))->levelKind, QStringLiteral("system"));
    QStringList children;
    for (const AnalysedNode* entry : index.childrenOf(QStringLiteral("root"))) children << *entry->key;
    // The first row keeps a in the root's list, yet the entry shown there carries the key of the
    // last row.
    EXPECT_EQ(children, QStringList{"a2"});
    children.clear();
    for (const AnalysedNode* entry : index.childrenOf(QStringLiteral("a"))) children << entry->nodeId;
    EXPECT_EQ(children, (QStringList{"b", "c"}));
}

}  // namespace
}  // namespace tarnwell
