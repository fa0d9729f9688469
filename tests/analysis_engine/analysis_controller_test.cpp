// The run controller over the application's scope: the pace it stores after a run, the sessions it
// lets go of and those it leaves alone, the notice that a session ended, and the hooks a session
// built through the scope uses to show its work.

#include "app/analysis/engine/analysis_controller.h"
#include "app/analysis/engine/analysis_providers.h"
#include "app/analysis/project/project_folder_of_map.h"
#include "app/editor/analysis_sheet_states.h"
#include "tests/analysis_engine/scope_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnwell {
namespace {

using test::LogCapture;
using test::runTask;

// Only the elapsed time is set, which is all the pace is worked out from. Zero stands for a
// request whose time was not measured.
RequestStats timed(int seconds) {
    RequestStats stats;
    stats.elapsed = std::chrono::seconds(seconds);
    return stats;
}

// A settings map in memory; counts reads and writes, and can fail them.
struct MemorySettings {
    SettingsMap map = SettingsMap::object();
    // Counted before the failure is thrown, so a failed read is counted too, while writes counts
    // only updates that were stored.
    int reads = 0;
    int writes = 0;
    bool failReads = false;
    bool failWrites = false;

    // Both functions hold a pointer to this object, so it has to outlive every store built from
    // the access and must not be moved meanwhile.
    SettingsAccess access() {
        SettingsAccess access;
        access.read = [this]() -> QCoro::Task<SettingsMap> {
            ++reads;
            // Thrown inside a coroutine, the error is carried by the task and reaches whoever
            // awaits it, not the code that merely makes the call.
            if (failReads) throw StateError(QStringLiteral("unreadable"));
            co_return SettingsMap(map);
        };
        // An update works on the map directly and not through read, so failReads does not stop it
        // and reads does not count it. This lets a test fail one side alone.
        access.update = [this](std::function<void(SettingsMap&)> change) -> QCoro::Task<SettingsMap> {
            if (failWrites) throw StateError(QStringLiteral("unwritable"));
            // The change is applied to a copy and stored only afterwards, so a change that throws
            // leaves the map as it was.
            SettingsMap next = map;
            change(next);
            map = next;
            ++writes;
            co_return SettingsMap(map);
        };
        return access;
    }
};

TEST(AnalysisPaceTest, ARunFoldsItsTimedRequestsIntoTheStoredPaceOfItsModel) {
    struct Case {
        const char* name;
        OrderedJson stored;  // under ollama|qwen3.8:27b, null for nothing
        QList<int> seconds;
        double expectedSeconds;
        qint64 expectedSamples;
    };
    // The new mean is the old mean times its weight plus the new seconds, divided by the weight
    // plus the new requests. The weight is the sample count, at most 50: 20 s from 200 samples
    // with five requests of 60 s gives (1000 + 300) / 55, about 23.6 s, and 205 samples. With 10 s
    // from 2 samples and one request of 40 s it is (20 + 40) / 3 = 20 s. A stored entry that is no
    // valid pace is dropped whole, so its samples do not count either.
    const QList<Case> cases{
        {"first run", nullptr, {30, 40, 50, 60}, 45.0, 4},
        {"old mean weighs 50", {{"seconds", 20}, {"samples", 200}}, {60, 60, 60, 60, 60}, (20.0 * 50 + 300) / 55, 205},
        {"small old mean weighs its samples", {{"seconds", 10}, {"samples", 2}}, {40}, 20.0, 3},
        {"zero seconds is no pace", {{"seconds", 0}, {"samples", 9}}, {30}, 30.0, 1},
        {"negative seconds is no pace", {{"seconds", -5}, {"samples", 9}}, {30}, 30.0, 1},
        {"no samples is no pace", {{"seconds", 12}, {"samples", 0}}, {30}, 30.0, 1},
        {"fractional samples is no pace", {{"seconds", 12}, {"samples", 1.5}}, {30}, 30.0, 1},
        {"untimed requests are no samples", nullptr, {0, 20, 0}, 20.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySettings settings;
        // An entry of another provider and model is there from the start, to show that recording
        // replaces one entry and not the whole table.
        settings.map["code_analysis_pace"] = {{"lmstudio|qwen/qwen3.8-27b", {{"seconds", 7}, {"samples", 3}}}};
        if (!c.stored.is_null()) settings.map["code_analysis_pace"]["ollama|qwen3.8:27b"] = c.stored;
        QList<RequestStats> requests;
        for (int seconds : c.seconds) requests << timed(seconds);
        LogCapture log;

        // The arguments name the model first and the provider second, the reverse of their order
        // in the stored key, provider|model.
        const std::optional<AnalysisPace> pace = runTask(recordPace(AnalysisPaceStore(settings.access()), requests,
                                                                    QStringLiteral("qwen3.8:27b"), QStringLiteral("ollama")));

        ASSERT_TRUE(pace);
        EXPECT_NEAR(pace->seconds, c.expectedSeconds, 1e-9);
        EXPECT_EQ(pace->samples, c.expectedSamples);
        const OrderedJson& table = settings.map["code_analysis_pace"];
        EXPECT_NEAR(table["ollama|qwen3.8:27b"]["seconds"].get<double>(), c.expectedSeconds, 1e-9);
        EXPECT_EQ(table["ollama|qwen3.8:27b"]["samples"].get<qint64>(), c.expectedSamples);
        EXPECT_EQ(table["lmstudio|qwen/qwen3.8-27b"]["samples"].get<qint64>(), 3) << "other models keep their pace";
        // The log line gives the number of timed requests, not of all requests: for 0, 20 and 0
        // seconds it says one.
        const qint64 timedRequests = std::count_if(c.seconds.begin(), c.seconds.end(), [](int s) { return s > 0; });
        const QStringList recorded = log.linesWith(QStringLiteral("[code-analysis] pace recorded"));
        ASSERT_EQ(recorded.size(), 1);
        EXPECT_TRUE(recorded[0].contains(QStringLiteral("requests=%1").arg(timedRequests))) << recorded[0].toStdString();
        EXPECT_TRUE(recorded[0].contains(QStringLiteral("samples=%1").arg(c.expectedSamples))) << recorded[0].toStdString();
    }
}

TEST(AnalysisPaceTest, ARunWithoutTimedRequestsNeitherReadsNorWritesNorLogs) {
    MemorySettings settings;
    LogCapture log;
    // With nothing to fold in, the task gives no pace, even if one were stored, and the settings
    // are left untouched.
    const std::optional<AnalysisPace> pace = runTask(recordPace(AnalysisPaceStore(settings.access()),
                                                                {timed(0), timed(0)}, QStringLiteral("qwen3.8:27b"),
                                                                QStringLiteral("ollama")));
    EXPECT_FALSE(pace);
    EXPECT_EQ(settings.reads, 0);
    EXPECT_EQ(settings.writes, 0);
    EXPECT_TRUE(log.linesWith(QStringLiteral("[code-analysis]")).isEmpty());
}

TEST(AnalysisPaceTest, AnUnreadablePaceCountsAsNoneAndAnUnsavablePaceIsLostWithAWarning) {
    MemorySettings settings;
    // Two faults at once: reading throws, and the value the update then finds under the key is a
    // string where a table is expected.
    settings.map["code_analysis_pace"] = "not an object";
    settings.failReads = true;
    LogCapture log;
    std::optional<AnalysisPace> pace = runTask(recordPace(AnalysisPaceStore(settings.access()), {timed(30)},
                                                          QStringLiteral("qwen3.8:27b"), QStringLiteral("ollama")));
    ASSERT_TRUE(pace);
    // The failed read does not stop the run's pace from being worked out; it starts from no old
    // pace, so the one request of 30 s is the whole mean.
    EXPECT_EQ(*pace, (AnalysisPace{30.0, 1}));
    EXPECT_EQ(log.linesWith(QStringLiteral("[code-analysis] the stored pace could not be read")).size(), 1);
    // A table that is not an object is started afresh.
    EXPECT_EQ(settings.map["code_analysis_pace"]["ollama|qwen3.8:27b"]["samples"].get<qint64>(), 1);

    // Now the read works and finds the pace just stored, and only the save fails. The error ends
    // in a warning and does not leave the task, since runTask would otherwise throw here. The
    // stored sample count is therefore still 1.
    settings.failReads = false;
    settings.failWrites = true;
    pace = runTask(recordPace(AnalysisPaceStore(settings.access()), {timed(60)}, QStringLiteral("qwen3.8:27b"),
                              QStringLiteral("ollama")));
    EXPECT_EQ(log.linesWith(QStringLiteral("[code-analysis] the pace could not be saved")).size(), 1);
    EXPECT_EQ(settings.map["code_analysis_pace"]["ollama|qwen3.8:27b"]["samples"].get<qint64>(), 1);
}

// Map m1 with the analysis root on sheet s1, and sessions of run r1 made through the controller.
class RunControllerTest : public test::AnalysisScopeFixture {
protected:
    // The scope's pace store is pointed at pace_, so what the controller records after a run can
    // be checked in pace_.map, and pace_.writes tells when it has been recorded.
    void SetUp() override {
        AnalysisScopeFixture::SetUp();
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"));
        addNode(QStringLiteral("root"), QStringLiteral("m1"));
        *scope_.read(paceReaderProvider) = AnalysisPaceStore(pace_.access());
    }

    // Builds a session of run r1 but does not start it: a test that wants it to run passes it to
    // install. The model is put in place before the configuration is prepared.
    std::shared_ptr<AnalysisSession> session(const test::PlaybookModel& model) {
        useModel(model);
        const std::shared_ptr<CodebaseAnalysisConfig> config = preparedConfig();
        AnalysisSessionSetup setup;
        setup.config = config;
        setup.database = database_;
        // The test needs the claim to be granted: std::get throws if the registry answers with
        // anything else, for instance while another activity still holds it. The claim is moved
        // into the setup, so it belongs to the session from then on.
        setup.claim = std::move(std::get<ModelClaimGranted>(registry()->tryBegin(
                                    AiActivityKind::analysis, QStringLiteral("m1"), QStringLiteral("shop")))
                                    .claim);
        setup.limits = RunLimits::forDepth(AnalysisDepth::deep, AnalysisLens::architecture);
        setup.modelLabel = QStringLiteral("Qwen");
        setup.rootNodeId = QStringLiteral("root");
        setup.settings = settings_;
        // The digest repeats the key, kind and title of the configuration's root, so the run is
        // recorded under the same root that it expands.
        const NodeSpec root = config->rootNodeSpec();
        setup.digest = AnalysisRunDigest{QStringLiteral("r1"), project_.path(),   QStringLiteral("m1"),
                                         QStringLiteral("s1"), std::nullopt,       QStringLiteral("architecture"),
                                         settings_.model,      root.key,           root.kind,
                                         root.title};
        setup.stamper = std::make_shared<EvidenceStamper>(config->project->sandbox);
        setup.startTime = Timestamp::fromMillisecondsSinceEpoch(1'700'000'000'000);
        // The setup is moved because it holds the claim, which has one owner.
        return controller()->createSession(std::move(setup));
    }

    MemorySettings pace_;
};

TEST_F(RunControllerTest, ARunningSessionIsLeftAloneAndAnEndedOneIsToldToItsWatchersAndLetGo) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    // The model withholds its answer for this key until release, which keeps the run going for as
    // long as the checks below need.
    model.hold("layer.web");
    const std::shared_ptr<AnalysisSession> running = session(model);
    controller()->install(running, settings_, project_.path());
    int notices = 0;
    // Connected after install, so the change that install itself makes is not counted and the one
    // notice expected later can only come from the run's end.
    QObject::connect(controller().get(), &NotifierBase::changed, [&notices] { ++notices; });
    // Holding the old object keeps its address in use, so the later comparison of pointers really
    // tells a recomputed live session from this one.
    const std::shared_ptr<LiveSession> before = scope_.read(liveSessionProvider);
    EXPECT_EQ(before->session, running);
    EXPECT_EQ(scope_.read(projectFolderOfMap(QStringLiteral("m1")))->state(), project_.path());
    ASSERT_TRUE(test::AnalysisScopeFixture::waitUntil([&] { return running->isRunning(); }));

    // None of these three calls may end or drop a session that is still running. The outcome below
    // is finished, which shows that the run was not cut short either.
    controller()->stopSession(running);
    controller()->forgetRun(QStringLiteral("r1"));
    controller()->dismissSession();
    EXPECT_EQ(controller()->state(), running);
    EXPECT_TRUE(running->isRunning());
    EXPECT_TRUE(isRunLive(controller()->liveSessionReader()(), QStringLiteral("r1")));

    model.release();
    ASSERT_TRUE(waitForEnd(running));
    EXPECT_EQ(running->outcome()->state, AnalysisRunState::finished);
    // The pace is stored by a task of its own after the run's end, so the end of the session alone
    // does not mean that it has been written.
    ASSERT_TRUE(test::AnalysisScopeFixture::waitUntil([&] { return pace_.writes == 1; }));
    // Same state object, and still its watchers heard of the end; the live session was recomputed.
    EXPECT_EQ(controller()->state(), running);
    // The controller's state is the same pointer before and after the end, so a notice sent only
    // on a different value would never come. Watchers depend on this explicit one to see that the
    // session ended.
    EXPECT_EQ(notices, 1);
    EXPECT_NE(scope_.read(liveSessionProvider), before);
    EXPECT_FALSE(isRunLive(controller()->liveSessionReader()(), QStringLiteral("r1")));
    // Each request of this run was timed, so the samples equal the requests; with no earlier pace
    // for this model nothing is added to them.
    EXPECT_EQ(pace_.map["code_analysis_pace"]["ollama|qwen3.8:27b"]["samples"].get<qint64>(),
              qint64(running->requestStats().size()));

    // The session is let go only if the id is that of its own run; the same call with r1 then
    // clears the state and the live session with it.
    controller()->forgetRun(QStringLiteral("another run"));
    EXPECT_EQ(controller()->state(), running);
    controller()->forgetRun(QStringLiteral("r1"));
    EXPECT_EQ(controller()->state(), nullptr);
    EXPECT_EQ(scope_.read(liveSessionProvider)->session, nullptr);
}

TEST_F(RunControllerTest, TheSessionShowsItsHighlightOnItsSheetClearsOnlyItsOwnAndNothingOnceTheControllerIsGone) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    // The session is created but not installed: its hooks to the sheet's sets work from creation
    // on and do not depend on a running pass.
    const std::shared_ptr<AnalysisSession> made = session(model);
    const std::shared_ptr<IdSetNotifier> highlight = scope_.read(analysisHighlight(QStringLiteral("s1")));
    const std::shared_ptr<IdSetNotifier> stale = scope_.read(analysisStaleNodes(QStringLiteral("s1")));

    made->setHighlight({QStringLiteral("a")});
    EXPECT_EQ(highlight->state(), QSet<QString>{QStringLiteral("a")});
    made->setHighlight({});
    EXPECT_TRUE(highlight->state().isEmpty());

    // An empty highlight clears the sheet only while the set shown is still the one this session
    // put there. Here b has replaced a, so clearing would wipe out someone else's highlight, and b
    // stays.
    made->setHighlight({QStringLiteral("a")});
    highlight->set({QStringLiteral("b")});  // another writer since
    made->setHighlight({});
    EXPECT_EQ(highlight->state(), QSet<QString>{QStringLiteral("b")});

    made->showStaleMarks({QStringLiteral("s")});
    EXPECT_EQ(stale->state(), QSet<QString>{QStringLiteral("s")});

    // The controller's provider is disposed: the session no longer shows anything.
    scope_.invalidate(analysisRunControllerProvider);
    // The hooks outlive the controller, because the session still holds them, so they have to do
    // nothing once it is gone. Both notifiers are held by the test and show whether anything was
    // written to them.
    made->setHighlight({QStringLiteral("c")});
    made->showStaleMarks({QStringLiteral("t")});
    EXPECT_EQ(highlight->state(), QSet<QString>{QStringLiteral("b")});
    EXPECT_EQ(stale->state(), QSet<QString>{QStringLiteral("s")});
    runTask(made->dispose());
}

// The summaries and the overview are read afresh after each change of the live session and after an
// action's refresh; between those they keep the value they read.
TEST_F(RunControllerTest, SummariesAndTheOverviewAreRecomputedWhenTheLiveSessionChangesOrAnActionRefreshes) {
    const QString m1 = QStringLiteral("m1");
    // The provider is read anew on each call, so a call after a refresh gets the recomputed
    // future. Keeping the future itself would pin the old value.
    const auto summaryOf = [this](const ProviderFamily<RunSummaryFuture, QString>& family, const QString& mapId) {
        return runTask(scope_.read(family(mapId))->value());
    };
    const auto sheetSummary = [this](const std::optional<QString>& sheetId) {
        return runTask(scope_.read(sheetRunSummaryProvider(RunSheetKey{QStringLiteral("m1"), sheetId}))->value());
    };
    // Before any run there is neither a summary nor an overview. These reads also fill the
    // providers, so the values found later prove that they were computed again.
    EXPECT_EQ(summaryOf(mapRunSummaryProvider, m1), std::nullopt);
    EXPECT_EQ(runTask(scope_.read(mapOverviewProvider(m1))->value()), std::nullopt);

    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    model.hold("layer.web");
    const std::shared_ptr<AnalysisSession> running = session(model);
    controller()->install(running, settings_, project_.path());
    // More than one question asked means that the run is past its first request before its summary
    // is read.
    ASSERT_TRUE(test::AnalysisScopeFixture::waitUntil([&] { return model.asked().size() > 1; }));
    // Between changes of the live session the value read stands.
    const std::shared_ptr<RunSummaryFuture> whileRunning = scope_.read(mapRunSummaryProvider(m1));
    EXPECT_EQ(runTask(whileRunning->value())->standing, AnalysisRunStanding::going);
    // The stop is asked for while the model still withholds an answer, and the release then lets
    // the run come to its end. In the other order the run could finish first and would not count
    // as stopped by the user.
    running->progress()->stop();
    model.release();
    ASSERT_TRUE(waitForEnd(running));
    // The registry becomes free only once the session has given back its claim, so this waits for
    // the whole end and not just for the outcome.
    ASSERT_TRUE(test::AnalysisScopeFixture::waitUntil([&] { return registry()->current().kind == AiActivityKind::none; }));
    EXPECT_NE(scope_.read(mapRunSummaryProvider(m1)), whileRunning);

    // The session's end was a change of the live session: everything is read again.
    const std::optional<AnalysisRunSummary> ended = summaryOf(mapRunSummaryProvider, m1);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->run.run.id, QStringLiteral("r1"));
    EXPECT_EQ(ended->standing, AnalysisRunStanding::stoppedByUser);
    EXPECT_FALSE(ended->bannerDismissed);
    const std::optional<AnalysisMapOverview> overview = runTask(scope_.read(mapOverviewProvider(m1))->value());
    ASSERT_TRUE(overview);
    EXPECT_EQ(overview->newestRun.id, QStringLiteral("r1"));
    const std::optional<AnalysisRunSummary> ofSheet = sheetSummary(QStringLiteral("s1"));
    ASSERT_TRUE(ofSheet);
    EXPECT_EQ(ofSheet->run.run.id, QStringLiteral("r1"));
    // No run belongs to s2, so the summary falls back to the newest run of the map instead of
    // being empty.
    ASSERT_TRUE(sheetSummary(QStringLiteral("s2")));
    EXPECT_EQ(sheetSummary(QStringLiteral("s2"))->run.run.id, QStringLiteral("r1")) << "a sheet without runs shows the map's";

    // An action's change of the run is seen only once the action refreshes the map.
    runTask(actions()->dismissBanner(m1, QStringLiteral("s1")));
    // Dismissing the banner refreshes by itself: both the summary of the map and that of the sheet
    // show it without a further call.
    EXPECT_TRUE(summaryOf(mapRunSummaryProvider, m1)->bannerDismissed);
    EXPECT_TRUE(sheetSummary(QStringLiteral("s1"))->bannerDismissed);
    // Written straight into the database, past the actions, so no provider hears of it. The
    // summary keeps saying stopped by the user until refreshSummary, which reaches the map's
    // summary and those of its sheets.
    run(QStringLiteral("UPDATE analysis_runs SET state = 'reverted' WHERE id = 'r1'"));
    EXPECT_EQ(summaryOf(mapRunSummaryProvider, m1)->standing, AnalysisRunStanding::stoppedByUser);
    actions()->refreshSummary(m1);
    EXPECT_EQ(summaryOf(mapRunSummaryProvider, m1)->standing, AnalysisRunStanding::reverted);
    EXPECT_EQ(sheetSummary(QStringLiteral("s1"))->standing, AnalysisRunStanding::reverted);
}

TEST_F(RunControllerTest, StaleMarksOfAMapAreLoadedIntoEverySheetButThatOfARunStillGoing) {
    // A second sheet on the same map, with a root node of its own, on which no run is going.
    addSheet(QStringLiteral("s2"), QStringLiteral("m1"), QStringLiteral("root2"));
    addNode(QStringLiteral("root2"), QStringLiteral("m1"), std::nullopt, QStringLiteral("s2"));
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    model.hold("layer.web");
    const std::shared_ptr<AnalysisSession> running = session(model);
    controller()->install(running, settings_, project_.path());
    ASSERT_TRUE(waitUntil([&] { return running->isRunning(); }));
    const std::shared_ptr<IdSetNotifier> first = scope_.read(analysisStaleNodes(QStringLiteral("s1")));
    const std::shared_ptr<IdSetNotifier> second = scope_.read(analysisStaleNodes(QStringLiteral("s2")));
    // Both sets are filled by hand with ids the database knows nothing of. A sheet that is loaded
    // therefore turns empty, and one that is skipped keeps its entry.
    first->set({QStringLiteral("the run's own")});
    second->set({QStringLiteral("left over")});

    // The session's run belongs to s1 and is still going, so s1 is passed over; loading it would
    // overwrite the marks that the run itself shows.
    runTask(loadStaleMarks(&scope_, QStringLiteral("m1")));
    EXPECT_EQ(first->state(), QSet<QString>{QStringLiteral("the run's own")}) << "the running pass keeps its set";
    EXPECT_TRUE(second->state().isEmpty()) << "no node of s2 carries a stale mark";

    model.release();
    ASSERT_TRUE(waitForEnd(running));
    // The same entry that would have survived during the run is now replaced by what the database
    // holds for s1, which is nothing.
    first->set({QStringLiteral("left over")});
    runTask(loadStaleMarks(&scope_, QStringLiteral("m1")));
    EXPECT_TRUE(first->state().isEmpty()) << "once the run ended its sheet is read too";
}

}  // namespace
}  // namespace tarnwell
