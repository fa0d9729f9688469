// Which nodes the stale pass marks, unmarks or withholds after a run.

#include "app/analysis/engine/stale_pass.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

const QString kRun = QStringLiteral("run-2");
const QString kTime = QStringLiteral("2026-01-02T03:04:05.678Z");

MapNode keyed(const QString& id, std::optional<QString> parent, const QString& key, const QString& runId,
              bool stale = false) {
    MapNode made;
    made.id = id;
    made.sheetId = QStringLiteral("s1");
    made.parentId = std::move(parent);
    made.attributes = {{"twl.analysisKey", key}, {"twl.analysisRunId", runId}};
    if (stale) made.attributes << NodeAttribute{"twl.analysisStale", "T0"};
    return made;
}

// The root and the expanded layer "p" (both written by this run), `toMark` children of p that the
// run did not find, `beneath` keyed nodes under the first of them, and `found` nodes the run found.
// Every node but the root and p was written by an earlier run.
QList<MapNode> sheet(int toMark, int beneath, int found) {
    QList<MapNode> nodes{keyed("root", std::nullopt, "root", kRun), keyed("p", "root", "layer.p", kRun)};
    for (int i = 0; i < toMark; ++i)
        nodes << keyed(QStringLiteral("m%1").arg(i), "p", QStringLiteral("unit.m%1").arg(i), "run-1");
    for (int i = 0; i < beneath; ++i)
        nodes << keyed(QStringLiteral("b%1").arg(i), "m0", QStringLiteral("detail.b%1").arg(i), "run-1");
    for (int i = 0; i < found; ++i)
        nodes << keyed(QStringLiteral("f%1").arg(i), "p", QStringLiteral("unit.f%1").arg(i), "run-1");
    return nodes;
}

QSet<QString> foundKeys(int found) {
    QSet<QString> keys{"root", "layer.p"};
    for (int i = 0; i < found; ++i) keys << QStringLiteral("unit.f%1").arg(i);
    return keys;
}

StalePassResult decide(const QList<MapNode>& nodes, const QSet<QString>& keys, bool complete = true,
                       const QSet<QString>& expanded = {"root", "layer.p"}) {
    const SheetAnalysisIndex index = buildSheetAnalysisIndex(nodes, {}, QStringLiteral("root"), QStringLiteral("s1"));
    return computeStaleChanges(complete, keys, expanded, kTime, kRun, index);
}

TEST(StalePass, TooManyMarksAreWithheldAgainstHalfOfTheAnalysedNodes) {
    struct Case {
        const char* name;
        int toMark;
        int beneath;
        int found;
        bool withheld;
    };
    // d counts every node but the root not written by this run: toMark + beneath + found.
    const QList<Case> cases{
        {"S=7 of d=40 is marked", 4, 3, 33, false},        {"S=7 of d=10 is withheld", 4, 3, 3, true},
        {"S=5 is always marked", 5, 0, 0, false},          {"S=6 above half of d=11 is withheld", 6, 0, 5, true},
        {"S=6 at half of d=12 is marked", 6, 0, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StalePassResult result = decide(sheet(c.toMark, c.beneath, c.found), foundKeys(c.found));
        QStringList toMark;
        for (int i = 0; i < c.toMark; ++i) toMark << QStringLiteral("m%1").arg(i);
        if (c.withheld) {
            EXPECT_TRUE(result.marked.isEmpty());
            EXPECT_EQ(result.withheld, toMark);
            EXPECT_EQ(result.skipped, StaleSkip::tooMany);
            EXPECT_TRUE(result.isEmpty());
        } else {
            EXPECT_EQ(result.marked, toMark);
            EXPECT_TRUE(result.withheld.isEmpty());
            EXPECT_FALSE(result.skipped);
            ASSERT_EQ(result.changes.size(), c.toMark);
            // Only the nodes themselves get the mark, not what lies beneath them.
            EXPECT_EQ(result.changes[0].first, QStringLiteral("m0"));
            EXPECT_EQ(result.changes[0].second,
                      (ReservedAttributeChanges{{QStringLiteral("twl.analysisStale"), kTime}}));
        }
    }
}

TEST(StalePass, AnIncompleteRunMarksNothingButStillUnmarksWhatItFound) {
    QList<MapNode> nodes = sheet(2, 0, 1);
    nodes[nodes.size() - 1] = keyed("f0", "p", "unit.f0", "run-1", true);
    const StalePassResult result = decide(nodes, foundKeys(1), false);
    EXPECT_TRUE(result.marked.isEmpty());
    EXPECT_TRUE(result.stillStale.isEmpty());
    EXPECT_EQ(result.skipped, StaleSkip::runIncomplete);
    EXPECT_EQ(result.unmarked, (QList<std::pair<QString, QString>>{{"unit.f0", "f0"}}));
    ASSERT_EQ(result.changes.size(), 1);
    EXPECT_EQ(result.changes[0].second,
              (ReservedAttributeChanges{{QStringLiteral("twl.analysisStale"), std::nullopt}}));
}

TEST(StalePass, OnlyEarlierNodesUnderAnExpandedParentAreCandidates) {
    QList<MapNode> nodes{keyed("root", std::nullopt, "root", "run-1"), keyed("p", "root", "layer.p", "run-1"),
                         keyed("q", "root", "layer.q", "run-1"),       keyed("own", "p", "unit.own", kRun),
                         keyed("underQ", "q", "unit.q1", "run-1"),     keyed("old", "p", "unit.old", "run-1", true),
                         keyed("new", "p", "unit.new", "run-1")};
    MapNode noRun = keyed("norun", "p", "unit.norun", "");
    noRun.attributes.removeLast();
    nodes << noRun;
    // The root and q were not found; q was not expanded, so nothing under it is a candidate.
    const StalePassResult result = decide(nodes, {"layer.p"}, true, {"layer.p"});
    EXPECT_EQ(result.marked, QStringList{"new"});
    EXPECT_EQ(result.stillStale, QStringList{"old"});
    ASSERT_EQ(result.changes.size(), 1);
    EXPECT_EQ(result.changes[0].first, QStringLiteral("new"));
}

TEST(StalePass, MarksShownAreThoseOfKeyedNodes) {
    MapNode keyless = keyed("k", "p", "", "run-1", true);
    keyless.attributes[0].value.clear();
    const QList<MapNode> nodes{keyed("a", "p", "unit.a", "run-1", true), keyed("b", "p", "unit.b", "run-1"), keyless};
    EXPECT_EQ(staleMarkedNodeIds(nodes), QSet<QString>{"a"});
}

}  // namespace
}  // namespace tarnwell
