// Reverting a run as one undoable edit on a real encrypted database: what goes, what stays, and
// that undo and redo give back exactly the map they found.

#include "app/analysis/engine/expansion_writer.h"
#include "app/analysis/engine/revert_command.h"
#include "app/core/async.h"
#include "app/model/reserved_attributes.h"
#include "tests/analysis_engine/revert_fixture.h"
#include "tests/support/log_capture.h"

#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace tarnwell {
namespace {

using test::kRevertRun;
using test::runTask;

// The detail and evidence are derived from the arguments: key "layer.ui" with title "UI" gives the
// detail "About UI." and the single evidence path "src/layer.ui". The kind is "layer" at every
// level, so only parent and level tell where a node belongs.
AnalysisRunNode runNode(const QString& key, std::optional<QString> parent, int level, const QString& title) {
    AnalysisRunNode node;
    node.key = key;
    node.parentKey = std::move(parent);
    node.kind = QStringLiteral("layer");
    node.title = title;
    node.detail = QStringLiteral("About ") + title + u'.';
    node.evidence = {QStringLiteral("src/") + key};
    node.level = level;
    node.status = AnalysisNodeStatus::expanded;
    return node;
}

// Tests get a run to revert in one of two ways: writeRun() drives the real ExpansionWriter, or the
// test puts nodes and matching journal entries itself when it needs a special shape. Either way
// the undo history works through a queue, so settle() has to come before the database is read.
class RevertCommandTest : public test::RevertFixture {
protected:
    RevertCommandTest() {
        // Gives the root the same analysis key that writeRun() passes as rootKey.
        run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = 'root'"),
            {QStringLiteral(R"([{"key":"twl.analysisKey","value":"root"}])")});
        // Results are recorded into a run that is still in progress; writeRun() sets it to
        // 'finished' only after the last one.
        run(QStringLiteral("UPDATE analysis_runs SET state = 'running' WHERE id = ?"), {kRevertRun});
    }

    // The run as the session writes it: the root gets layer.store and layer.ui, layer.store gets
    // module.rows, with their contributions and journal.
    void writeRun() {
        // The map, sheet and root ids name rows that exist already. rootKey and rootNodeId are
        // both "root" here, but the first is an analysis key and the second a row id.
        ExpansionWriterSetup setup;
        setup.database = database_;
        setup.mapId = QStringLiteral("m1");
        setup.sheetId = QStringLiteral("s1");
        setup.rootKey = QStringLiteral("root");
        setup.rootNodeId = QStringLiteral("root");
        setup.runId = kRevertRun;
        setup.runTime = QStringLiteral("T1");
        setup.projectName = QStringLiteral("shop");
        setup.modelName = QStringLiteral("model");
        setup.levelNames = {"system", "layer", "module", "unit"};
        ExpansionWriterHooks hooks;
        // Read from the database on each call, so that the second writeResult() finds the nodes
        // the first one inserted.
        hooks.loadMapIfPresent = [this]() -> QCoro::Task<std::optional<MapDocument>> {
            co_return co_await database_->loadMapDocument(QStringLiteral("m1"));
        };
        hooks.appendEvents = [this](QList<AnalysisRunEvent> events) { return store_.appendEvents(kRevertRun, events); };
        // No project files stand behind paths such as "src/layer.ui", so the stamps are empty and
        // no evidence is ever reported as unchanged.
        hooks.stampAll = [](QStringList) -> QCoro::Task<EvidenceStamps> { co_return EvidenceStamps{}; };
        hooks.unchangedSince = [](EvidenceStamps, QStringList) -> QCoro::Task<bool> { co_return false; };
        ExpansionWriter writer(setup, hooks);

        // The root's outcome is written first: layer.store must be a node of the map before
        // module.rows can go under it.
        NodeOutcome root;
        root.kind = NodeOutcomeKind::expanded;
        root.node = runNode(QStringLiteral("root"), std::nullopt, 0, QStringLiteral("Shop"));
        root.children = {runNode("layer.store", "root", 1, "Store"), runNode("layer.ui", "root", 1, "UI")};
        runTask(writer.writeResult(root, recordOf(root)));
        NodeOutcome store;
        store.kind = NodeOutcomeKind::expanded;
        // Takes the very node written as the root's child, so that key, title and evidence agree
        // between the two outcomes.
        store.node = root.children[0];
        store.children = {runNode("module.rows", "layer.store", 2, "Rows")};
        runTask(writer.writeResult(store, recordOf(store)));
        run(QStringLiteral("UPDATE analysis_runs SET state = 'finished' WHERE id = ?"), {kRevertRun});
        // The tests know the nodes by key, not by row id. The ids are collected now because a
        // revert deletes nodes or strips their attributes, after which the key no longer leads to
        // them.
        for (const MapNode& node : document().nodes) {
            const std::optional<QString> key = analysisKeyOf(node);
            if (key) idByKey_.insert(*key, node.id);
        }
    }

    RecordStep recordOf(const NodeOutcome& outcome) {
        // Holds its own copy of the outcome, so the step does not depend on the caller's variable
        // when the writer runs it. The record is built only at that moment.
        return [this, outcome]() -> QCoro::Task<> {
            RunResultRecord record{outcome.node, outcome.children, 0, true};
            co_await store_.recordResult(kRevertRun, std::move(record));
        };
    }

    // The session callback returns nothing, which stands for no analysis running. The other two
    // only note their calls, for the tests to check.
    RevertServices services() {
        return RevertServices{database_, history_, [] { return std::optional<LiveSessionState>(); },
                              [this](const QString& runId) { forgotten_ << runId; }, [this] { ++refreshes_; }};
    }

    // Plans and reverts in one go. A test that needs something to happen between the two calls
    // buildRevertPlan() and revertAnalysis() itself, since this would plan afresh after the
    // change.
    RevertOutcome revert() {
        const std::optional<RevertPlan> plan =
            runTask(planRevert(database_, [] { return std::optional<LiveSessionState>(); }, QStringLiteral("m1"),
                               QStringLiteral("s1")));
        // ASSERT_TRUE cannot be used in a function that returns a value. A missing plan is
        // therefore reported here, and value_or() below avoids reading an empty optional.
        EXPECT_TRUE(plan);
        const RevertOutcome outcome =
            runTask(revertAnalysis(services(), plan.value_or(RevertPlan{}), [this](const QString& m) { messages_ << m; }));
        settle();
        return outcome;
    }

    // undo() and redo() of the history return without a task to await, so waiting for its work
    // queue is what makes the following reads see the finished change.
    void settle() { runTask(history_->dbWorkQueue()->settled()); }
    void undo() {
        history_->undo();
        settle();
    }
    void redo() {
        history_->redo();
        settle();
    }

    // The map's content as the user sees it: node rows without their revision stamps and change time,
    // contribution and chat rows.
    QList<SqlRow> mapContent() {
        QList<SqlRow> content;
        // Each row is a copy, and keys() gives a separate list, so columns can be removed while
        // looping over them. The three columns may differ after an undo, which is itself a write,
        // although the user sees the same map.
        for (SqlRow row : dump(QStringLiteral("nodes"))) {
            for (const QString& column : row.keys())
                if (column == QLatin1String("rev_counter") || column == QLatin1String("rev_author") ||
                    column == QLatin1String("modified_at"))
                    row.remove(column);
            content << row;
        }
        // These two tables are compared with all their columns: undo has to bring back the rows
        // themselves, not similar ones.
        content << dump(QStringLiteral("ai_contributions"));
        content << dump(QStringLiteral("node_chat_messages"));
        return content;
    }

    // Row by row and column by column, so that a difference names its place.
    static void expectSameContent(const QList<SqlRow>& actual, const QList<SqlRow>& expected) {
        // Stops before expected[i] could run past its end. It leaves only this helper, so the
        // calling test goes on after the failure.
        ASSERT_EQ(actual.size(), expected.size());
        for (qsizetype i = 0; i < actual.size(); ++i)
            for (const QString& column : expected[i].keys())
                EXPECT_EQ(actual[i].value(column), expected[i].value(column))
                    << "row " << i << " column " << column.toStdString();
    }

    QString runState() {
        return std::get<QString>(scalar(QStringLiteral("SELECT state FROM analysis_runs WHERE id = ?"), {kRevertRun}));
    }

    // database_ belongs to the base fixture, so it is already set when this initialiser runs.
    std::shared_ptr<UndoHistory> history_ = makeMapUndoHistory(database_, QStringLiteral("m1"));
    QHash<QString, QString> idByKey_;
    QStringList forgotten_;
    // Receives what revertAnalysis() tells the user, including later refusals of an undo. A
    // revert, undo and redo that all go through leave it empty.
    QStringList messages_;
    int refreshes_ = 0;
};

TEST_F(RevertCommandTest, RevertUndoAndRedoGiveBackExactlyTheMapTheyFound) {
    writeRun();
    const QString store = idByKey_.value("layer.store");
    const QString ui = idByKey_.value("layer.ui");
    const QString module = idByKey_.value("module.rows");
    // An empty id would match no node, and the checks that these nodes are gone would then pass
    // without proving anything.
    ASSERT_FALSE(store.isEmpty());
    ASSERT_FALSE(module.isEmpty());
    // The user makes layer.ui their own and talks about the root.
    run(QStringLiteral("UPDATE nodes SET node_text = 'My UI' WHERE id = ?"), {ui});
    addChatMessage(QStringLiteral("root"));
    // Taken after the user's edits, so undo has to give back "My UI" and the chat message along
    // with the run's nodes.
    const QList<SqlRow> beforeRevert = mapContent();
    // Without contributions to begin with, the later check that none are left for the removed
    // nodes would be empty.
    ASSERT_GT(count(QStringLiteral("ai_contributions")), 0);

    test::LogCapture log;
    ASSERT_TRUE(std::holds_alternative<RevertDone>(revert()));
    EXPECT_EQ(forgotten_, QStringList{kRevertRun});
    EXPECT_EQ(history_->undoActionText(), QStringLiteral("Undo: Revert analysis of shop"));
    EXPECT_FALSE(nodeOf(store));
    EXPECT_FALSE(nodeOf(module));
    const MapNode kept = *nodeOf(ui);
    EXPECT_EQ(kept.text, QStringLiteral("My UI"));
    // A kept node becomes an ordinary one: the user's text stays, but the attributes the run gave
    // it, its analysis key among them, are gone.
    EXPECT_TRUE(kept.attributes.isEmpty());
    EXPECT_TRUE(rows(QStringLiteral("SELECT id FROM ai_contributions WHERE node_id IN (?, ?)"), {store, module}).isEmpty());
    EXPECT_EQ(runState(), QStringLiteral("reverted"));
    const QStringList reverted = log.linesWith(QStringLiteral("[analysis] run reverted"));
    ASSERT_EQ(reverted.size(), 1);
    EXPECT_TRUE(reverted[0].contains(QStringLiteral("removed=2 kept=1")));
    const QList<SqlRow> afterRevert = mapContent();
    // The number of refreshes per step is not fixed, so undo is only required to add to the count
    // reached here.
    const int refreshesAfterRevert = refreshes_;
    EXPECT_GE(refreshesAfterRevert, 1);

    undo();
    expectSameContent(mapContent(), beforeRevert);
    EXPECT_EQ(runState(), QStringLiteral("finished"));
    EXPECT_GT(refreshes_, refreshesAfterRevert);

    redo();
    expectSameContent(mapContent(), afterRevert);
    EXPECT_EQ(runState(), QStringLiteral("reverted"));

    // A second undo shows that the redo, too, kept everything needed to go back.
    undo();
    expectSameContent(mapContent(), beforeRevert);
    EXPECT_TRUE(messages_.isEmpty());
}

TEST_F(RevertCommandTest, AMoveGoesBackToAutomaticLayoutAndUndoPutsThePositionBack) {
    put(plain("oldParent", QStringLiteral("root")));
    MapNode moved = plain("moved", QStringLiteral("root"));
    // The position is set by hand so that the revert has something to clear; undo must then
    // restore 40, 50 and the manual flag.
    moved.positionX = 40;
    moved.positionY = 50;
    moved.positionManual = true;
    put(moved);
    // The entry names the old parent, then the new one. The node still stands under the new one,
    // the root, as the run left it.
    journal({nodeMovedEntry("k", "moved", QStringLiteral("oldParent"), "root")});
    const QList<SqlRow> before = mapContent();

    revert();
    // Read as a raw row to tell a NULL position from one of 0.
    const SqlRow row = rows(QStringLiteral("SELECT * FROM nodes WHERE id = 'moved'")).first();
    EXPECT_EQ(row.value("parent_id"), SqlValue(QStringLiteral("oldParent")));
    EXPECT_TRUE(isNull(row.value("position_x")));
    EXPECT_TRUE(isNull(row.value("position_y")));
    EXPECT_EQ(row.value("position_manual"), SqlValue(qint64(0)));

    undo();
    expectSameContent(mapContent(), before);
}

// Between the plan and the revert the map may change, through this connection or another: a node
// of the user's put under a node the revert takes, a node of the branch moved or renamed. The revert
// takes the branch as the file holds it then (the plan's read of the links serves only while the
// file is as the plan found it), and undo gives all of it back as the revert found it.
TEST_F(RevertCommandTest, TheRevertTakesTheBranchAsTheFileHoldsItWhenItRuns) {
    const MapNode addedNode = analysed("added", "root");
    const MapNode childNode = analysed("child", "added");
    put(addedNode);
    put(childNode);
    journal({added({addedNode, childNode})});
    const QString lateId = QStringLiteral("late");
    // Built once and inserted again in each case that needs it, which works because the end of the
    // loop deletes the row.
    const NodesCompanion late = nodesCompanionFromNode(plain(lateId, QStringLiteral("added")));
    const QString rename = QStringLiteral("UPDATE nodes SET node_text = 'Renamed' WHERE id = 'child'");
    // Writes through a second connection to the same file and closes it before returning, so the
    // change is in the file before the revert starts.
    const auto elsewhere = [this](const std::function<void(MapDatabase&)>& write) {
        const std::shared_ptr<MapDatabase> other = test::openTestDatabase(directory_.path(), clock_);
        write(*other);
        other->close();
    };
    struct Meanwhile {
        const char* name;
        std::function<void()> write;
        bool addsLate = false;
    };
    const Meanwhile cases[] = {
        {"nothing", [] {}},
        {"this connection adds under the branch", [&] { runTask(database_->insertNode(late)); }, true},
        {"another connection adds under the branch",
         [&] { elsewhere([&](MapDatabase& other) { runTask(other.insertNode(late)); }); }, true},
        {"this connection moves a node of the branch",
         [&] {
             runTask(database_->updateNodePositions({{QStringLiteral("child"), NodePosition{7.5, -2.25}}}));
         }},
        {"another connection renames a node of the branch",
         [&] { elsewhere([&](MapDatabase& other) { runTask(other.runStatement(rename)); }); }},
    };
    for (const Meanwhile& meanwhile : cases) {
        SCOPED_TRACE(meanwhile.name);
        const std::optional<RevertPlan> plan = runTask(buildRevertPlan(database_, kRevertRun));
        ASSERT_TRUE(plan);
        // Only the top of the branch is listed; child goes because it lies beneath it.
        ASSERT_EQ(plan->removalRoots, QStringList{"added"});
        EXPECT_TRUE(plan->tableLinks);
        meanwhile.write();
        // Taken after the change made meanwhile, so undo must give back that change too, not the
        // map as it was planned.
        const QList<SqlRow> before = mapContent();

        // Uses the plan made before the change. revert() would plan again and hide the difference.
        ASSERT_TRUE(std::holds_alternative<RevertDone>(runTask(revertAnalysis(services(), *plan, {}))));
        settle();
        EXPECT_FALSE(nodeOf("added"));
        EXPECT_FALSE(nodeOf("child"));
        // The late node goes with the branch although it did not exist when the plan was made.
        if (meanwhile.addsLate) { EXPECT_FALSE(nodeOf(lateId)); }
        undo();
        expectSameContent(mapContent(), before);
        // The next case starts from the map as the run wrote it: the user's node under a run node
        // would keep that node.
        run(QStringLiteral("DELETE FROM nodes WHERE id = ?"), {lateId});
        run(QStringLiteral("UPDATE nodes SET node_text = ?, position_x = NULL, position_y = NULL WHERE id = 'child'"),
            {childNode.text});
    }
}

TEST_F(RevertCommandTest, UndoKeepsTheUsersNewestVisibleAttributesAndRestoresOnlyTheReservedOnes) {
    MapNode marked = plain("marked", QStringLiteral("root"));
    marked.attributes = {{"owner", "me"}, {"twl.analysisKey", "unit.m"}, {"twl.analysisStale", "T"}};
    put(marked);
    // The entry says that the run set the stale mark, absent before, to "T". Reverting removes
    // that mark alone; the analysis key is not in the entry and stays.
    journal({markedEntry({{"twl.analysisStale", std::nullopt}}, "unit.m", "marked",
                         {{"twl.analysisStale", QStringLiteral("T")}})});
    // Between the plan and the revert, the user changes a visible attribute.
    const std::optional<RevertPlan> plan = runTask(buildRevertPlan(database_, kRevertRun));
    // Writing back the attributes as they were at planning time would turn the owner from "you" to
    // "me" again.
    run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = 'marked'"),
        {QStringLiteral(R"([{"key":"owner","value":"you"},{"key":"twl.analysisKey","value":"unit.m"},)"
                        R"({"key":"twl.analysisStale","value":"T"}])")});
    runTask(revertAnalysis(services(), *plan, {}));
    settle();
    EXPECT_EQ(storedJsonText(nodeOf("marked")->attributes),
              QStringLiteral(R"([{"key":"owner","value":"you"},{"key":"twl.analysisKey","value":"unit.m"}])"));

    // The same trap for undo: it must add the stale mark to the attributes as they are now, with
    // owner "them", instead of restoring the older list.
    run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = 'marked'"),
        {QStringLiteral(R"([{"key":"owner","value":"them"},{"key":"twl.analysisKey","value":"unit.m"}])")});
    undo();
    EXPECT_EQ(storedJsonText(nodeOf("marked")->attributes),
              QStringLiteral(R"([{"key":"owner","value":"them"},{"key":"twl.analysisKey","value":"unit.m"},)"
                             R"({"key":"twl.analysisStale","value":"T"}])"));
}

TEST_F(RevertCommandTest, UndoIsRefusedForGoodOnceTheSheetWasAnalysedAgain) {
    struct Case {
        const char* name;
        QString newerSheet;
        AnalysisRunState newerState;
        bool refused;
    };
    // Only a newer run of the same sheet that still stands blocks the undo. One that was itself
    // reverted, or that belongs to another sheet, does not.
    const QList<Case> cases{
        {"a newer finished run of the sheet", "s1", AnalysisRunState::finished, true},
        {"a newer run of the sheet, itself reverted", "s1", AnalysisRunState::reverted, false},
        {"a newer run of another sheet", "s2", AnalysisRunState::finished, false},
    };
    addSheet(QStringLiteral("s2"), QStringLiteral("m1"), QStringLiteral("root2"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The newer run goes first, so the update after it concerns the reverted run and not a
        // leftover of the previous case.
        runTask(store_.deleteRun(QStringLiteral("newer")));
        run(QStringLiteral("UPDATE analysis_runs SET state = 'finished'"));
        run(QStringLiteral("DELETE FROM nodes WHERE id <> 'root'"));
        // Drops the previous case's command, which an undo in this case could otherwise reach.
        history_->clear();
        messages_.clear();
        const MapNode addedNode = analysed("added", "root");
        put(addedNode);
        journal({added({addedNode})});

        ASSERT_TRUE(std::holds_alternative<RevertDone>(revert()));
        ASSERT_FALSE(nodeOf("added"));
        // Added after the revert succeeded, so it is the undo that has to notice it.
        addRun(QStringLiteral("newer"), c.newerSheet, c.newerState, 200'000);
        undo();
        EXPECT_EQ(nodeOf("added").has_value(), !c.refused);
        if (!c.refused) {
            EXPECT_TRUE(messages_.isEmpty());
            EXPECT_EQ(runState(), QStringLiteral("finished"));
            continue;
        }
        const QString refusal =
            QStringLiteral("This revert can no longer be undone: the sheet was analysed again since.");
        EXPECT_EQ(messages_, QStringList{refusal});
        EXPECT_EQ(runState(), QStringLiteral("reverted"));
        // Redo does nothing; a second undo says it again.
        redo();
        EXPECT_FALSE(nodeOf("added"));
        undo();
        // The extra parentheses are needed: the preprocessor would take the comma inside the
        // braces as separating macro arguments.
        EXPECT_EQ(messages_, (QStringList{refusal, refusal}));
        EXPECT_FALSE(nodeOf("added"));
    }
}

TEST_F(RevertCommandTest, ARevertOfARunNoLongerTheLatestOrNoLongerRevertableIsRefused) {
    const std::optional<RevertPlan> plan = runTask(buildRevertPlan(database_, kRevertRun));
    ASSERT_TRUE(plan);
    // The plan was made while its run was still the latest, so the refusal shows that
    // revertAnalysis() checks again for itself.
    addRun(QStringLiteral("newer"), QStringLiteral("s1"), AnalysisRunState::finished, 200'000);
    const RevertOutcome outcome = runTask(revertAnalysis(services(), *plan, {}));
    ASSERT_TRUE(std::holds_alternative<RevertRefused>(outcome));
    EXPECT_EQ(std::get<RevertRefused>(outcome).message,
              QStringLiteral("This is no longer the latest analysis of the map."));

    // With the newer run gone this one is the latest again, leaving its state as the only ground
    // for the second refusal.
    runTask(store_.deleteRun(QStringLiteral("newer")));
    run(QStringLiteral("UPDATE analysis_runs SET state = 'reverted'"));
    const RevertOutcome again = runTask(revertAnalysis(services(), *plan, {}));
    ASSERT_TRUE(std::holds_alternative<RevertRefused>(again));
    EXPECT_EQ(std::get<RevertRefused>(again).message, QStringLiteral("This analysis was already reverted."));
    // A refused revert leaves nothing on the undo history and does not have the run forgotten.
    EXPECT_FALSE(history_->canUndo());
    EXPECT_TRUE(forgotten_.isEmpty());
}

// The user renames the map while a revert runs that then fails: the revert leaves nothing, the
// user's rename stays (the revert job never waits inside its transaction, so the rename cannot land
// in it).
TEST_F(RevertCommandTest, AUserEditMadeWhileARevertRollsBackSurvivesIt) {
    writeRun();
    const QList<SqlRow> beforeRevert = mapContent();
    // Fails just the update that marks the run as reverted. Setting the state to 'finished' does
    // not meet the condition.
    failOn(QStringLiteral("UPDATE"), QStringLiteral("analysis_runs"), QStringLiteral("NEW.state = 'reverted'"));
    // Due at the first turn of the event loop, which is where a job that waited would let it in.
    bool renamed = false;
    QTimer::singleShot(0, [&] {
        // The coroutine gets what it needs as parameters, which live in its frame; captures would
        // be lost with the temporary lambda once it suspends.
        detach([](std::shared_ptr<MapDatabase> database, bool& done) -> QCoro::Task<> {
            co_await database->renameMap(QStringLiteral("m1"), QStringLiteral("Mine"));
            done = true;
        }(database_, renamed));
    });

    revert();
    // Also keeps the local flag alive until the detached coroutine has written to it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return renamed; }));
    EXPECT_EQ(runState(), QStringLiteral("finished"));
    expectSameContent(mapContent(), beforeRevert);
    // The title is in the maps table, which mapContent() does not cover, so it is checked
    // separately.
    EXPECT_EQ(scalar(QStringLiteral("SELECT title FROM maps WHERE id = 'm1'")), SqlValue(QStringLiteral("Mine")));
}

TEST_F(RevertCommandTest, AJobOnAMapDeletedMeanwhileDoesNothingButStillRefreshes) {
    const MapNode addedNode = analysed("added", "root");
    put(addedNode);
    journal({added({addedNode})});
    const std::optional<RevertPlan> plan = runTask(buildRevertPlan(database_, kRevertRun));
    // Made directly rather than through revertAnalysis(), so that the map can be deleted between
    // building the command and pushing it, and done() can be awaited.
    auto command = std::make_shared<RevertAnalysisCommand>(database_, *history_, [this] { ++refreshes_; },
                                                           [](const QString&) {}, *plan);
    runTask(database_->deleteMapAndRows(QStringLiteral("m1")));
    history_->push(command);
    runTask(command->done());
    EXPECT_EQ(refreshes_, 1);
    // The command stays on the history although its job found no map to change.
    EXPECT_TRUE(history_->canUndo());
    EXPECT_EQ(count(QStringLiteral("nodes")), 0);
}

}  // namespace
}  // namespace tarnwell
