// Beginning analyses through the controller and the actions, over the application's scope: what a
// begin writes, what each refusal leaves behind (nothing), and one action per map.

#include "app/analysis/engine/analysis_actions.h"
#include "app/analysis/engine/analysis_resume.h"
#include "app/analysis/engine/folder_relocation.h"
#include "app/analysis/engine/run_store.h"
#include "app/model/reserved_attributes.h"
#include "tests/analysis_engine/scope_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Any value that is not a string, SQL null included, reads as an empty string, so a comparison
// fails instead of throwing.
QString text(const SqlValue& value) { return std::holds_alternative<QString>(value) ? std::get<QString>(value) : QString(); }

// Gives a started outcome a text of its own, so that comparing it with an expected refusal fails
// legibly. An empty result is a real refusal without a message, not a start.
QString refusal(const ActionOutcome& outcome) {
    const auto* refused = std::get_if<ActionRefused>(&outcome);
    return refused ? refused->message : QStringLiteral("<started>");
}

class AnalysisActionsTest : public test::AnalysisScopeFixture {};

TEST_F(AnalysisActionsTest, BeginWritesTheNewMapInstallsTheSessionAndRunsItToTheEnd) {
    // The playbook supplies the model's side of the run, so the node total checked at the end
    // depends on its content.
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useModel(model);
    const ActionOutcome outcome = runTask(controller()->begin(
        preparedConfig(), QStringLiteral("English"), RunLimits::forDepth(AnalysisDepth::deep, AnalysisLens::architecture),
        settings_));
    ASSERT_TRUE(std::holds_alternative<ActionStarted>(outcome)) << refusal(outcome).toStdString();
    const ActionStarted& started = std::get<ActionStarted>(outcome);
    const QString project = QFileInfo(project_.path()).fileName();
    EXPECT_EQ(started.mapTitle, project + QStringLiteral(" — Architecture"));
    // The controller must hold the very session it handed back, not an equal copy: the pointers
    // are compared.
    EXPECT_EQ(controller()->state(), started.session);
    EXPECT_EQ(started.session->digest().language, std::nullopt) << "English needs no instruction";
    const QString mapId = started.session->mapId();
    EXPECT_EQ(scope_.read(projectFolderOfMap(mapId))->state(), project_.path());

    // Read back before the end of the run is awaited, so these checks keep to the map's title,
    // sheet, settings and first node. The node total is compared only after waitForEnd, once the
    // session can add no more.
    const MapDocument written = runTask(database_->loadMapDocument(mapId));
    EXPECT_EQ(written.title, started.mapTitle);
    ASSERT_EQ(written.sheets.size(), 1);
    EXPECT_EQ(written.sheets[0].title, QStringLiteral("Architecture"));
    EXPECT_EQ(written.settings.edgeColorConfiguration.size(), 12);
    const MapNode& root = written.nodes.first();
    EXPECT_EQ(root.text, project);
    EXPECT_EQ(analysisKeyOf(root), QStringLiteral("root"));

    ASSERT_TRUE(waitForEnd(started.session));
    EXPECT_EQ(started.session->outcome()->state, AnalysisRunState::finished);
    EXPECT_EQ(runTask(database_->loadMapDocument(mapId)).nodes.size(), 8);
    // The session's outcome and the registry's activity are two separate states, so the end of the
    // first is not taken as proof that the model is free again.
    ASSERT_TRUE(waitUntil([this] { return registry()->current().kind == AiActivityKind::none; }));
}

TEST_F(AnalysisActionsTest, ARefusedOrFailedBeginLeavesNoMapNoSessionAndNoClaim) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useModel(model);
    const std::shared_ptr<CodebaseAnalysisConfig> config = preparedConfig();
    const RunLimits limits = RunLimits::forDepth(AnalysisDepth::overview, AnalysisLens::architecture);

    {
        // The claim lasts as long as this result, so the block decides when the model is free
        // again. If it were still held below, the second begin would be refused as busy and never
        // reach the failing insert.
        ModelClaimResult chat = registry()->tryBegin(AiActivityKind::chat, QStringLiteral("other"), QStringLiteral("Notes"));
        ASSERT_TRUE(std::holds_alternative<ModelClaimGranted>(chat));
        const QString busy = refusal(runTask(controller()->begin(config, std::nullopt, limits, settings_)));
        // The expected text is built from the claim that is current now, so the check follows the
        // wording of modelBusyText.
        EXPECT_EQ(busy, modelBusyText(registry()->current(), AiActivityKind::analysis, QStringLiteral("analyse a project"))
                            ->message);
    }
    // On the file, so that the scope's own connection meets it too.
    run(QStringLiteral("CREATE TRIGGER no_new_maps BEFORE INSERT ON maps BEGIN SELECT RAISE(ABORT, 'injected failure'); END"));
    test::LogCapture log;
    // The database error itself is not shown: the user gets a general message, and the log gets
    // exactly one line.
    EXPECT_EQ(refusal(runTask(controller()->begin(config, std::nullopt, limits, settings_))),
              QStringLiteral("The analysis could not be started. Try again."));
    EXPECT_EQ(log.linesWith(QStringLiteral("[analysis] the run could not be started")).size(), 1);

    // Covers both attempts at once. A begin that fails midway must take back everything, including
    // the controller's session and the claim on the model, or the next begin would be blocked.
    EXPECT_EQ(count(QStringLiteral("maps")), 0);
    EXPECT_EQ(count(QStringLiteral("analysis_runs")), 0);
    EXPECT_EQ(controller()->state(), nullptr);
    EXPECT_EQ(registry()->current().kind, AiActivityKind::none);
}

TEST_F(AnalysisActionsTest, OneActionRunsPerMapAndAStoppedOneIsRefusedSilently) {
    test::ManualGate gate;
    // Stands in for a long action. It ignores its token and always ends in a refusal with a text,
    // which makes it visible below whether that text is passed on or dropped.
    const auto waiting = [&gate](CancelToken) -> QCoro::Task<ActionOutcome> {
        co_await gate.wait();
        co_return ActionRefused{QStringLiteral("The project folder cannot be read. Check that it still exists.")};
    };
    CancelToken token;
    // Started but not awaited: the action runs up to the closed gate and stays there, and its
    // token must already be registered for the map by then.
    auto first = actions()->runExclusive(QStringLiteral("m1"), token, waiting);
    EXPECT_EQ(scope_.read(pendingActionToken(QStringLiteral("m1")))->state(), token);
    // Must be refused before the action is entered. Otherwise this call would itself wait at the
    // gate, which is opened only further down.
    EXPECT_EQ(refusal(runTask(actions()->runExclusive(QStringLiteral("m1"), std::nullopt, waiting))),
              QStringLiteral("The analysis is still going."));

    // The token is cancelled before the gate opens, so the action comes back with its folder
    // message after the stop, and that message has to be replaced by an empty one.
    token.cancel(QStringLiteral("stopped"));
    gate.open();
    EXPECT_EQ(refusal(runTask(std::move(first))), QString()) << "the user stopped it: nothing to show";
    // The entry must go when the action ends, or the map would refuse every later action as still
    // going.
    EXPECT_EQ(scope_.read(pendingActionToken(QStringLiteral("m1")))->state(), std::nullopt);
}

TEST_F(AnalysisActionsTest, ReparingRefusesInOrderWithTheCallersTexts) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    struct Case {
        const char* name;
        QString root;
        bool loaded;
        std::optional<QString> storedModel;
        // Passed to useModel for the row, so the model can be missing although the settings are in
        // order.
        AnalysisModelPresence presence;
        QString expected;  // empty: prepared
    };
    const QString moved = kFolderMovedCannotCarryOn;
    const QString gone = project_.filePath(QStringLiteral("no-such-folder"));
    // The rows follow the order of the checks. The first one is wrong in every respect, with its
    // folder gone, settings not loaded, another stored model and none present, and still gets the
    // folder message. A row without a stored model has nothing to compare, which lets the missing
    // model be reached. The last row stores the same id as the settings and passes them all.
    const QList<Case> cases{
        {"moved folder before anything else", gone, false, QStringLiteral("other"), AnalysisModelPresence::missing, moved},
        {"settings still loading", project_.path(), false, std::nullopt, AnalysisModelPresence::present,
         QStringLiteral("Still reading the AI settings…")},
        {"made on LM Studio", project_.path(), true, QStringLiteral("qwen/qwen3.8-27b"), AnalysisModelPresence::present,
         modelMismatchText(QStringLiteral("qwen/qwen3.8-27b"))},
        {"model no longer used", project_.path(), true, QStringLiteral("llama-2"), AnalysisModelPresence::present,
         QStringLiteral("This analysis was made with a model that analysis no longer runs on. Analyse the project again.")},
        {"model not on the runtime", project_.path(), true, std::nullopt, AnalysisModelPresence::missing,
         QStringLiteral("<status detail>")},
        {"ready", project_.path(), true, QStringLiteral("qwen3.8:27b"), AnalysisModelPresence::present, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each row, together with the loaded flag, because both live in the fixture
        // and would otherwise carry over from the row before.
        useModel(model, c.presence);
        settings_.loaded = c.loaded;
        const Preparation preparation =
            runTask(actions()->reprepareProject(CancelToken(), moved, AnalysisLens::architecture,
                                                kCouldNotCarryOn, c.root, c.storedModel));
        if (c.expected.isEmpty()) {
            ASSERT_TRUE(std::holds_alternative<PreparedProject>(preparation));
            EXPECT_EQ(std::get<PreparedProject>(preparation).settings.model, QStringLiteral("qwen3.8:27b"));
            EXPECT_TRUE(std::get<PreparedProject>(preparation).config->project->sandbox);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ActionRefused>(preparation));
        // The marked row takes its text from analysisModelStatus at this point, since the detail
        // depends on the settings and on the row's presence value.
        const QString expected = c.expected == QStringLiteral("<status detail>")
                                     ? analysisModelStatus(settings_, c.presence, std::nullopt, false)->detail
                                     : c.expected;
        // Two empty texts would compare equal, so an empty expectation has to fail by itself.
        EXPECT_FALSE(expected.isEmpty());
        EXPECT_EQ(std::get<ActionRefused>(preparation).message, expected);
    }
}

TEST_F(AnalysisActionsTest, AnotherLensIsRefusedForALensThatHasASheetAndOtherwiseGetsTheLastSheet) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useModel(model);
    const ActionOutcome begun = runTask(controller()->begin(
        preparedConfig(), std::nullopt, RunLimits::forDepth(AnalysisDepth::overview, AnalysisLens::architecture), settings_));
    ASSERT_TRUE(std::holds_alternative<ActionStarted>(begun)) << refusal(begun).toStdString();
    const std::shared_ptr<AnalysisSession> first = std::get<ActionStarted>(begun).session;
    const QString mapId = first->mapId();
    // Has to come before the wait: this refusal depends on the first run still being under way.
    EXPECT_EQ(refusal(runTask(actions()->analyseAnotherLens(mapId, AnalysisLens::features))),
              QStringLiteral("The analysis is still going."));
    ASSERT_TRUE(waitForEnd(first));
    ASSERT_TRUE(waitUntil([this] { return registry()->current().kind == AiActivityKind::none; }));
    // A sheet with a gap in the display orders.
    run(QStringLiteral("INSERT INTO sheets (id, map_id, title, root_node_id, display_order) VALUES ('s9', ?, 'Notes', 'loose', 7)"),
        {mapId});
    // Supplies the root node that the new sheet row already names.
    addNode(QStringLiteral("loose"), mapId, std::nullopt, QStringLiteral("s9"));

    // The lens already has a sheet on this map, so the answer points to analysing again instead of
    // adding a second sheet for it.
    EXPECT_EQ(refusal(runTask(actions()->analyseAnotherLens(mapId, AnalysisLens::architecture))),
              QStringLiteral("This map already has a sheet for Architecture. Analyse that one again instead."));
    const ActionOutcome another = runTask(actions()->analyseAnotherLens(mapId, AnalysisLens::features));
    ASSERT_TRUE(std::holds_alternative<ActionStarted>(another)) << refusal(another).toStdString();
    const std::shared_ptr<AnalysisSession> second = std::get<ActionStarted>(another).session;
    // The new sheet joins the same map, whose title stays that of the first lens.
    EXPECT_EQ(std::get<ActionStarted>(another).mapTitle, std::get<ActionStarted>(begun).mapTitle);
    const QList<SqlRow> sheet = rows(QStringLiteral("SELECT display_order, title FROM sheets WHERE id = ?"),
                                     {second->digest().sheetId});
    ASSERT_EQ(sheet.size(), 1);
    // The orders so far include 7. The expected 2 equals the number of sheets already there,
    // whereas one past the highest order would be 8.
    EXPECT_EQ(std::get<qint64>(sheet[0].value(QStringLiteral("display_order"))), 2);
    EXPECT_EQ(text(sheet[0].value(QStringLiteral("title"))), QStringLiteral("Features"));
    // The pending action covers only the start of a run. Its token is gone once the session has
    // been handed over, even if the session itself is still working.
    EXPECT_EQ(scope_.read(pendingActionToken(mapId))->state(), std::nullopt);
    ASSERT_TRUE(waitForEnd(second));
}

// Analyse again keeps the sheet's three newest runs (and any still running) and passes those not
// reverted to the new run as earlier runs; the older ones go with their nodes and events.
TEST_F(AnalysisActionsTest, AnalysingAgainPrunesTheOlderRunsOfTheSheetAndPassesTheRestNotReverted) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useModel(model);
    const ActionOutcome begun = runTask(controller()->begin(
        preparedConfig(), std::nullopt, RunLimits::forDepth(AnalysisDepth::deep, AnalysisLens::architecture), settings_));
    ASSERT_TRUE(std::holds_alternative<ActionStarted>(begun)) << refusal(begun).toStdString();
    const std::shared_ptr<AnalysisSession> first = std::get<ActionStarted>(begun).session;
    ASSERT_TRUE(waitForEnd(first));
    ASSERT_TRUE(waitUntil([this] { return registry()->current().kind == AiActivityKind::none; }));
    const QString mapId = first->mapId();
    const QString sheetId = first->digest().sheetId;

    // Five older runs of the sheet, oldest last: the second of them reverted.
    const AnalysisRunStore store(database_);
    // The stored start time is the base for the made-up runs, so they are older than the real one
    // whatever the clock says.
    const qint64 firstStarted =
        std::get<qint64>(scalar(QStringLiteral("SELECT started_at_ms FROM analysis_runs WHERE id = ?"), {first->digest().runId}));
    // older-1 starts one minute before the real run and older-5 five minutes before it. Together
    // with the real one the sheet then has six runs, which sort clearly by start time.
    for (int i = 1; i <= 5; ++i) {
        AnalysisRun older;
        older.id = QStringLiteral("older-%1").arg(i);
        older.mapId = mapId;
        older.sheetId = sheetId;
        older.rootPath = project_.path();
        older.lens = QStringLiteral("architecture");
        older.modelId = settings_.model;
        older.maxLevel = 3;
        // Goes in as running and is ended through the store below, after its event has been added.
        older.state = AnalysisRunState::running;
        older.startedAt = Timestamp::fromMillisecondsSinceEpoch(firstStarted - i * 60'000);
        AnalysisRunNode root;
        root.key = QStringLiteral("root");
        root.status = AnalysisNodeStatus::expanded;
        runTask(store.insertRun(older, root));
        // One root node and one event per run give both child tables exactly one row to look for
        // later.
        AnalysisRunEvent dismissed;
        dismissed.kind = QStringLiteral("bannerDismissed");
        runTask(store.appendEvents(older.id, {dismissed}));
        // Only older-2 ends as reverted. It lies among the three newest, so it is kept but must
        // not be passed on.
        runTask(store.endRun(older.id, i == 2 ? AnalysisRunState::reverted : AnalysisRunState::finished, true,
                             std::nullopt));
    }
    // A table name cannot be bound as an SQL parameter, so it is put into the text, while the run
    // id is bound.
    const auto rowsOf = [this](const char* table, const QString& runId) {
        return std::get<qint64>(scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE run_id = ?").arg(QLatin1String(table)),
                                       {runId}));
    };

    test::LogCapture log;
    const ActionOutcome again = runTask(actions()->reanalyse(mapId, std::nullopt, false, sheetId));
    ASSERT_TRUE(std::holds_alternative<ActionStarted>(again)) << refusal(again).toStdString();
    const std::shared_ptr<AnalysisSession> second = std::get<ActionStarted>(again).session;
    const QStringList line = log.linesWith(QStringLiteral("[analysis] run begun again"));
    // Of the six runs the three newest stay: the real one, older-1 and older-2. That makes three
    // pruned. The reverted older-2 uses up one of the kept places but is left out of the earlier
    // runs, which gives two.
    ASSERT_EQ(line.size(), 1);
    EXPECT_TRUE(line[0].contains(QStringLiteral("pruned=3"))) << line[0].toStdString();
    EXPECT_TRUE(line[0].contains(QStringLiteral("earlierRuns=2"))) << "the newest and older-1; older-2 was reverted: "
                                                                    << line[0].toStdString();
    EXPECT_TRUE(line[0].contains(QStringLiteral("everything=false"))) << line[0].toStdString();
    for (const char* gone : {"older-3", "older-4", "older-5"}) {
        SCOPED_TRACE(gone);
        // Nodes and events are counted apart from the run row, because rows left behind in either
        // table would not show in a count of analysis_runs.
        EXPECT_EQ(rowsOf("analysis_run_nodes", QString::fromLatin1(gone)), 0);
        EXPECT_EQ(rowsOf("analysis_run_events", QString::fromLatin1(gone)), 0);
        EXPECT_EQ(std::get<qint64>(scalar(QStringLiteral("SELECT COUNT(*) FROM analysis_runs WHERE id = ?"),
                                          {QString::fromLatin1(gone)})),
                  0);
    }
    for (const char* kept : {"older-1", "older-2"}) {
        SCOPED_TRACE(kept);
        // Being reverted does not cost older-2 its rows: it is kept as completely as older-1.
        EXPECT_EQ(rowsOf("analysis_run_nodes", QString::fromLatin1(kept)), 1);
        EXPECT_EQ(rowsOf("analysis_run_events", QString::fromLatin1(kept)), 1);
    }
    ASSERT_TRUE(waitForEnd(second));
    EXPECT_EQ(second->outcome()->state, AnalysisRunState::finished);
    // The next refusal has to come from the missing root node, not from a run or a claim that is
    // still active.
    ASSERT_TRUE(waitUntil([this] { return registry()->current().kind == AiActivityKind::none; }));

    // Without the sheet's root node there is nothing to analyse again, and nothing is pruned.
    const qint64 runsBefore = count(QStringLiteral("analysis_runs"));
    run(QStringLiteral("DELETE FROM nodes WHERE id = (SELECT root_node_id FROM sheets WHERE id = ?)"), {sheetId});
    EXPECT_EQ(refusal(runTask(actions()->reanalyse(mapId, std::nullopt, false, sheetId))),
              QStringLiteral("The sheet this analysis built is gone, so there is nothing to analyse again."));
    EXPECT_EQ(count(QStringLiteral("analysis_runs")), runsBefore);
    // A refusal at this stage must not leave the model claimed.
    EXPECT_EQ(registry()->current().kind, AiActivityKind::none);
}

}  // namespace
}  // namespace tarnwell
