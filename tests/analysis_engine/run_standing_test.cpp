// How a map's newest run stands, the lenses of a map and its stale marks, read from a real
// encrypted database.

#include "app/analysis/engine/run_standing.h"
#include "app/analysis/engine/run_store.h"
#include "tests/db/map_fixture.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Writes runs, nodes and events into a test database and checks what is derived from them: the
// summary of a map's or sheet's run, the overview of its lenses, its stale marks, and the maps
// that were analysed from a folder. Most tests insert runs through addRun and then ask summary or
// one of the loading functions. Start times decide which run is newest, so tests choose them on
// purpose, often out of insertion order. Final states and node attributes are set by plain SQL,
// which lets a test store combinations directly.
class RunStandingTest : public test::MapFixture {
protected:
    // Map m1 starts with the sheets s1 and s2 and no runs. Tests that name s3 or s4 as real sheets
    // add them first; others use s3 precisely because it has no runs.
    RunStandingTest() {
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"));
        addSheet(QStringLiteral("s2"), QStringLiteral("m1"), QStringLiteral("root2"));
        addNode(QStringLiteral("root"), QStringLiteral("m1"));
    }

    // Inserts the run as running, records its nodes while it is still in that state, and only then
    // moves it to the wanted state. Setting the final state first would break the recording step.
    // The root node is added in every case, so a run holds one node more than the list passed in.
    void addRun(const QString& id, const QString& sheetId, AnalysisRunState state, qint64 startedMs,
                const QString& lens = QStringLiteral("architecture"), QList<AnalysisRunNode> nodes = {},
                const QString& mapId = QStringLiteral("m1"), const QString& rootPath = QStringLiteral("/p")) {
        AnalysisRun run;
        run.id = id;
        run.mapId = mapId;
        run.sheetId = sheetId;
        run.rootPath = rootPath;
        run.lens = lens;
        run.modelId = QStringLiteral("model");
        run.maxLevel = 2;
        // Results are recorded only while the run is running.
        run.state = AnalysisRunState::running;
        run.startedAt = Timestamp::fromMillisecondsSinceEpoch(startedMs);
        AnalysisRunNode root;
        root.key = QStringLiteral("root");
        root.status = AnalysisNodeStatus::expanded;
        runTask(store_.insertRun(run, root));
        if (!nodes.isEmpty()) {
            RunResultRecord record{root, nodes, 0, false};
            runTask(store_.recordResult(id, record));
        }
        // The local variable run hides the fixture's method of the same name, hence this->. The
        // state is written by SQL straight into the row, so any state can be reached without
        // playing through a session.
        this->run(QStringLiteral("UPDATE analysis_runs SET state = ? WHERE id = ?"), {name(state), id});
    }

    // The live session is handed over as a function that returns the given value. With no
    // arguments, the newest run of m1 is asked for, with no session alive.
    std::optional<AnalysisRunSummary> summary(std::optional<QString> sheetId = {},
                                              std::optional<LiveSessionState> live = {}) {
        return runTask(computeRunSummary(database_, [live] { return live; }, QStringLiteral("m1"), sheetId));
    }

    // Adds the node first and then overwrites its attributes as raw text, so that malformed JSON
    // can be stored as well.
    void addNodeWithAttributes(const QString& id, const QString& sheetId, const QString& attributes) {
        addNode(id, QStringLiteral("m1"), QStringLiteral("root"), sheetId);
        run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = ?"), {attributes, id});
    }

    AnalysisRunStore store_{database_};
};

AnalysisRunNode childNode(const QString& key, int level, AnalysisNodeStatus status) {
    AnalysisRunNode node;
    node.key = key;
    node.parentKey = QStringLiteral("root");
    node.level = level;
    node.status = status;
    return node;
}

// Both calls answer with an empty optional here, not with a record full of defaults.
TEST_F(RunStandingTest, AMapWithoutRunsHasNoSummaryAndNoOverview) {
    EXPECT_FALSE(summary());
    EXPECT_FALSE(runTask(loadMapAnalysisOverview(database_, QStringLiteral("m1"))));
}

TEST_F(RunStandingTest, StandingFollowsTheRunStateAndTheLiveSession) {
    struct Case {
        const char* name;
        AnalysisRunState state;
        std::optional<LiveSessionState> live;
        AnalysisRunStanding standing;
    };
    // The members are the run's id, whether the session has started and whether it has ended, as
    // the cases below show.
    const LiveSessionState running{QStringLiteral("r1"), true, false};
    // The session matters only for a run stored as running, and it must name that run, have
    // started and not have ended; otherwise the run counts as interrupted. The finished and
    // reverted cases pass a live session on purpose, to show that a stored end state wins over it.
    const QList<Case> cases{
        {"running without a session", AnalysisRunState::running, std::nullopt, AnalysisRunStanding::interrupted},
        {"running in the started session", AnalysisRunState::running, running, AnalysisRunStanding::going},
        {"a session not started yet", AnalysisRunState::running, LiveSessionState{"r1", false, false},
         AnalysisRunStanding::interrupted},
        {"an ended session still held", AnalysisRunState::running, LiveSessionState{"r1", true, true},
         AnalysisRunStanding::interrupted},
        {"a session of another run", AnalysisRunState::running, LiveSessionState{"r0", true, false},
         AnalysisRunStanding::interrupted},
        {"finished", AnalysisRunState::finished, running, AnalysisRunStanding::finished},
        {"cancelled", AnalysisRunState::cancelled, std::nullopt, AnalysisRunStanding::stoppedByUser},
        {"stopped", AnalysisRunState::stopped, std::nullopt, AnalysisRunStanding::stoppedAtLimit},
        {"failed", AnalysisRunState::failed, std::nullopt, AnalysisRunStanding::failed},
        {"reverted", AnalysisRunState::reverted, running, AnalysisRunStanding::reverted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Frees the id for the next case. On the first pass there is no r1 yet, so deleting an
        // absent run has to be harmless.
        runTask(store_.deleteRun(QStringLiteral("r1")));
        addRun(QStringLiteral("r1"), QStringLiteral("s1"), c.state, 1000);
        const std::optional<AnalysisRunSummary> found = summary(QStringLiteral("s1"), c.live);
        // A fatal check, because the lines after it dereference the optional.
        ASSERT_TRUE(found);
        EXPECT_EQ(found->standing, c.standing);
        EXPECT_EQ(found->run.run.id, QStringLiteral("r1"));
    }
}

TEST_F(RunStandingTest, TheBannerStaysDismissedUntilTheRunIsResumed) {
    struct Case {
        const char* name;
        QStringList kinds;
        bool dismissed;
    };
    // Of bannerDismissed and resumed, the later one decides; other kinds do not count. In the last
    // case marked comes after bannerDismissed and the banner still stays dismissed.
    const QList<Case> cases{
        {"neither", {"nodesAdded"}, false},
        {"dismissed", {"bannerDismissed", "nodesAdded"}, true},
        {"dismissed then resumed", {"bannerDismissed", "resumed"}, false},
        {"resumed then dismissed", {"resumed", "bannerDismissed", "marked"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runTask(store_.deleteRun(QStringLiteral("r1")));
        addRun(QStringLiteral("r1"), QStringLiteral("s1"), AnalysisRunState::cancelled, 1000);
        QList<AnalysisRunEvent> events;
        // The events carry no time and all have 0 as their first value, so the outcome can rest
        // only on their order in the list.
        for (const QString& kind : c.kinds) events << AnalysisRunEvent{0, kind, OrderedJson::object(), std::nullopt};
        runTask(store_.appendEvents(QStringLiteral("r1"), events));
        EXPECT_EQ(summary()->bannerDismissed, c.dismissed);
    }
}

TEST_F(RunStandingTest, OpenWorkCountsPendingAndFailedNodesAboveTheDeepestLevel) {
    // The run's maxLevel is 2. Nodes a and b are open: one pending, one failed, both on level 1.
    // Node c is pending but already on the deepest level, where nothing further is expanded, and d
    // and e have states that do not count. That gives 2 open out of 6, the sixth node being the
    // root that addRun inserts.
    addRun(QStringLiteral("r1"), QStringLiteral("s1"), AnalysisRunState::cancelled, 1000, "architecture",
           {childNode("a", 1, AnalysisNodeStatus::pending), childNode("b", 1, AnalysisNodeStatus::failed),
            childNode("c", 2, AnalysisNodeStatus::pending), childNode("d", 1, AnalysisNodeStatus::incomplete),
            childNode("e", 1, AnalysisNodeStatus::leaf)});
    const AnalysisRunSummary found = *summary();
    EXPECT_EQ(found.nodeCount, 6);
    EXPECT_EQ(found.openCount, 2);
}

TEST_F(RunStandingTest, ASheetWithoutRunsIsDescribedByTheNewestRunOfTheMap) {
    addRun(QStringLiteral("old"), QStringLiteral("s1"), AnalysisRunState::finished, 1000);
    addRun(QStringLiteral("new"), QStringLiteral("s2"), AnalysisRunState::finished, 2000);
    EXPECT_EQ(summary(QStringLiteral("s1"))->run.run.id, QStringLiteral("old"));
    // Sheet s3 has no runs, so the newest run of the whole map answers, started at 2000 on s2.
    // Sheet s1 keeps its own run although that one is older.
    EXPECT_EQ(summary(QStringLiteral("s3"))->run.run.id, QStringLiteral("new"));
    EXPECT_EQ(summary()->run.run.id, QStringLiteral("new"));
}

TEST_F(RunStandingTest, TheOverviewListsLensesBySheetAndLensesOnlyReverted) {
    addSheet(QStringLiteral("s3"), QStringLiteral("m1"), QStringLiteral("root3"));
    addSheet(QStringLiteral("s4"), QStringLiteral("m1"), QStringLiteral("root4"));
    // Puts s2 before s1, against both their names and their creation order, so the expected list
    // can come only from display_order.
    run(QStringLiteral("UPDATE sheets SET display_order = CASE id WHEN 's2' THEN 0 WHEN 's1' THEN 1 ELSE 2 END"));
    // s1: features (stored loosely), one run standing; s2: architecture, one older run standing.
    addRun(QStringLiteral("a"), QStringLiteral("s1"), AnalysisRunState::finished, 1000, QStringLiteral(" Features"));
    addRun(QStringLiteral("b"), QStringLiteral("s2"), AnalysisRunState::finished, 2000);
    addRun(QStringLiteral("c"), QStringLiteral("s2"), AnalysisRunState::reverted, 3000);
    // s3: features, only reverted (features stands on s1); s4: tech stack, only reverted.
    addRun(QStringLiteral("d"), QStringLiteral("s3"), AnalysisRunState::reverted, 4000, QStringLiteral("features"));
    addRun(QStringLiteral("e"), QStringLiteral("s4"), AnalysisRunState::reverted, 5000, QStringLiteral("techstack"));
    // This run's lens name matches none of the known ones, and it adds nothing to the reverted
    // lenses expected below.
    addRun(QStringLiteral("f"), QStringLiteral("s4"), AnalysisRunState::reverted, 500, QStringLiteral("unknown"));
    addNodeWithAttributes(QStringLiteral("st"), QStringLiteral("s1"),
                          R"([{"key":"twl.analysisKey","value":"a"},{"key":"twl.analysisStale","value":"T"}])");

    const AnalysisMapOverview overview = *runTask(loadMapAnalysisOverview(database_, QStringLiteral("m1")));
    // The newest run is taken whatever its state: e is reverted but started last, at 5000.
    EXPECT_EQ(overview.newestRun.id, QStringLiteral("e"));
    const QList<std::pair<QString, AnalysisLens>> expected{{"s2", AnalysisLens::architecture},
                                                           {"s1", AnalysisLens::features}};
    // Each sheet is listed by its run that still stands. For s2 that is b, although the reverted c
    // is newer, and the loosely stored " Features" on s1 is recognised despite its space and
    // capital.
    EXPECT_EQ(overview.lensBySheet, expected);
    // Features is missing here because a run with that lens still stands on s1, even though d on
    // s3 was reverted. Tech stack has only reverted runs.
    EXPECT_EQ(overview.revertedLenses, QList<AnalysisLens>{AnalysisLens::techstack});
    EXPECT_EQ(overview.staleCount, 1);
}

TEST_F(RunStandingTest, StaleMarksSkipUnreadableNodesAndNodesWithoutAKey) {
    struct Case {
        const char* id;
        const char* sheet;
        const char* attributes;
    };
    // A node counts when its attributes parse as a list of well-formed entries that has both keys,
    // in either order. badElement is skipped whole because one value is a number. notStale holds
    // the mark's name as a value, and badJson contains both names without parsing, so a plain text
    // search would wrongly count them.
    const QList<Case> nodes{
        {"counted", "s1", R"([{"key":"twl.analysisKey","value":"a"},{"key":"twl.analysisStale","value":"T"}])"},
        {"emptyKey", "s2", R"([{"key":"twl.analysisStale","value":""},{"key":"twl.analysisKey","value":""}])"},
        {"noKey", "s1", R"([{"key":"twl.analysisStale","value":"T"}])"},
        {"badJson", "s1", R"([{"key":"twl.analysisKey","value":"b"},{"key":"twl.analysisStale")"},
        {"notAList", "s1", R"({"key":"twl.analysisStale"})"},
        {"badElement", "s1", R"([{"key":"twl.analysisKey","value":"c"},{"key":"twl.analysisStale","value":1}])"},
        {"notStale", "s1", R"([{"key":"twl.analysisKey","value":"d"},{"key":"x","value":"twl.analysisStale"}])"},
    };
    for (const Case& c : nodes) addNodeWithAttributes(c.id, c.sheet, c.attributes);
    // A marked node of another map is not this map's.
    addMap(QStringLiteral("m2"));
    addSheet(QStringLiteral("t1"), QStringLiteral("m2"), QStringLiteral("other"));
    addNode(QStringLiteral("other"), QStringLiteral("m2"), std::nullopt, QStringLiteral("t1"));
    // Gives the node on m2 the very attributes that make the first case count, so only the
    // restriction to the map can keep it out.
    run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = 'other'"),
        {QString::fromUtf8(nodes[0].attributes)});
    const QHash<QString, QSet<QString>> marks = runTask(staleMarksOfMap(database_, QStringLiteral("m1")));
    // The result maps a sheet's id to the ids of its marked nodes; sheets without any have no
    // entry.
    const QHash<QString, QSet<QString>> expected{{"s1", {"counted"}}, {"s2", {"emptyKey"}}};
    EXPECT_EQ(marks, expected);
}

// The marks are read through the index of marked rows, which follows every write: a mark set,
// cleared or moved to another sheet is read as it now stands.
TEST_F(RunStandingTest, StaleMarksFollowTheWritesOfTheirRows) {
    const QString marked = QStringLiteral(R"([{"key":"twl.analysisKey","value":"a"},{"key":"twl.analysisStale","value":"T"}])");
    const QString keyOnly = QStringLiteral(R"([{"key":"twl.analysisKey","value":"a"}])");
    addNodeWithAttributes(QStringLiteral("x"), QStringLiteral("s1"), keyOnly);
    addNodeWithAttributes(QStringLiteral("y"), QStringLiteral("s1"), marked);
    // Queries the database anew on each call, so every check sees the write just before it.
    const auto marks = [&] { return runTask(staleMarksOfMap(database_, QStringLiteral("m1"))); };
    EXPECT_EQ(marks(), (QHash<QString, QSet<QString>>{{"s1", {"y"}}}));
    // Swaps the marks of x and y within one sheet, so an index that only added rows, or only
    // removed them, would give a wrong set.
    run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = 'x'"), {marked});
    run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = 'y'"), {keyOnly});
    EXPECT_EQ(marks(), (QHash<QString, QSet<QString>>{{"s1", {"x"}}}));
    // Only the sheet changes here and the attributes stay untouched, so the index has to follow
    // this column too.
    run(QStringLiteral("UPDATE nodes SET sheet_id = 's2' WHERE id = 'x'"));
    EXPECT_EQ(marks(), (QHash<QString, QSet<QString>>{{"s2", {"x"}}}));
    run(QStringLiteral("DELETE FROM nodes WHERE id = 'x'"));
    EXPECT_TRUE(marks().isEmpty());
}

TEST_F(RunStandingTest, TheSheetsRunIsItsNewestUnrevertedElseItsNewestReverted) {
    addRun(QStringLiteral("old"), QStringLiteral("s1"), AnalysisRunState::finished, 1000);
    addRun(QStringLiteral("newer-reverted"), QStringLiteral("s1"), AnalysisRunState::reverted, 2000);
    addRun(QStringLiteral("other-sheet"), QStringLiteral("s2"), AnalysisRunState::reverted, 3000);
    // Inserted after the newer run but started earlier, so picking the last inserted row would
    // give the wrong answer.
    addRun(QStringLiteral("other-sheet-older"), QStringLiteral("s2"), AnalysisRunState::reverted, 500);
    // Turns the result into an id, or into "none" when the sheet has no run at all.
    const auto runOf = [this](const char* sheet) {
        const std::optional<AnalysisRun> run = runTask(store_.runOfSheet(QStringLiteral("m1"), QString::fromUtf8(sheet)));
        return run ? run->id : QStringLiteral("none");
    };
    EXPECT_EQ(runOf("s1"), QStringLiteral("old")) << "a reverted run does not hide an earlier one";
    EXPECT_EQ(runOf("s2"), QStringLiteral("other-sheet")) << "all reverted: the newest of them";
    EXPECT_EQ(runOf("s3"), QStringLiteral("none"));
}

// Folders are compared after tidying the path, and each map appears once however many of its runs
// match. The order follows the start of each map's newest matching run, not of its newest run
// overall.
TEST_F(RunStandingTest, MapsOfAFolderMatchItsPathOrRealPathOnceEachNewestFirst) {
    addMap(QStringLiteral("m2"));
    addSheet(QStringLiteral("s3"), QStringLiteral("m2"), QStringLiteral("root3"));
    addNode(QStringLiteral("root3"), QStringLiteral("m2"), {}, QStringLiteral("s3"));
    run(QStringLiteral("UPDATE maps SET title = 'Shop' WHERE id = 'm1'"));
    run(QStringLiteral("UPDATE maps SET title = 'Shop again' WHERE id = 'm2'"));
    const auto addFolderRun = [this](const char* id, const char* mapId, const char* sheetId, const char* root,
                                     qint64 startedMs) {
        addRun(QString::fromUtf8(id), QString::fromUtf8(sheetId), AnalysisRunState::finished, startedMs,
               QStringLiteral("architecture"), {}, QString::fromUtf8(mapId), QString::fromUtf8(root));
    };
    addFolderRun("a1", "m1", "s1", "/home/u/shop", 1000);
    // Tidied, this is /home/u/shop: the doubled slash collapses, the dot goes, src/.. cancels out
    // and the final slash is dropped. It therefore matches the same folder as a1.
    addFolderRun("a2", "m1", "s2", "/home/u//shop/./src/../", 4000);
    addFolderRun("b1", "m2", "s3", "/data/shop", 3000);
    // The newest run of all, but from another folder. If it counted towards the order, m2 would
    // come first in the third check below.
    addFolderRun("c1", "m2", "s3", "/home/u/other", 5000);

    const auto titles = [this](const char* folder, std::optional<QString> realPath) {
        QStringList shown;
        for (const AnalysedMap& map :
             runTask(findMapsAnalysedFromFolder(database_, QString::fromUtf8(folder), std::move(realPath)))) {
            shown << map.title;
            EXPECT_FALSE(map.overview.mapId.isEmpty());
        }
        return shown;
    };
    EXPECT_EQ(titles("/home/u/shop/", std::nullopt), QStringList({"Shop"})) << "one entry for two runs";
    // No run was stored under the link's own path; the match comes from the real path alone,
    // through b1.
    EXPECT_EQ(titles("/home/u/link-to-shop", QStringLiteral("/data/shop")), QStringList({"Shop again"}));
    // The folder matches m1 and the real path matches m2. Their newest matching runs started at
    // 4000 and 3000, so Shop comes first.
    EXPECT_EQ(titles("/home/u/shop", QStringLiteral("/data/shop")), QStringList({"Shop", "Shop again"}))
        << "ordered by each map's newest matching run";
    EXPECT_EQ(titles("/home/U/shop", std::nullopt), QStringList()) << "paths compare case-sensitively";
}

}  // namespace
}  // namespace tarnwell
