// Whole analysis sessions on a real encrypted database, over a copy of the small project in
// tests/fixtures/analysis/shop, with a fake Ollama on 127.0.0.1 playing the model by node key.

#include "app/analysis/engine/analysis_session.h"
#include "app/analysis/engine/analysis_attributes.h"
#include "app/analysis/engine/evidence_stamper.h"
#include "app/analysis/engine/run_journal.h"
#include "app/analysis/project/analysis_config.h"
#include "app/analysis/project/project_file_system.h"
#include "app/db/map_database.h"
#include "app/model/reserved_attributes.h"
#include "app/llm/llm_client.h"
#include "app/search/semantic_index_task.h"
#include "tests/analysis_engine/analysis_db_fixture.h"
#include "tests/analysis_engine/playbook_model.h"
#include "tests/analysis_engine/shop_project.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <QDirIterator>
#include <QTest>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::LogCapture;
using test::PlaybookModel;
using test::PlayedChild;
using test::runTask;
using test::ScriptedModel;

// Drives analysis sessions from setup to disposal and checks what they leave behind. The fixture
// copies the project to a temporary folder, writes a map with one root node and builds sessions
// whose hooks feed counters and lists; the tests compare these with the outcome, the rows and the
// log. The played model can hold a key, which lets a test step in while a run is under way. A
// session takes the model claim when it is built, not when it starts, so an earlier session has to
// end before the next is made.
const QString kStart = formatRunTimestamp(Timestamp::fromMillisecondsSinceEpoch(1'700'000'000'000, true));

// Read by the tests and changed by none; they vary the model through holds or scripted answers
// instead.
const std::map<std::string, std::vector<PlayedChild>> kShop = test::shopPlaybook();

// Gives every text the same vector. That is enough here, since the tests check that nodes have an
// embedding and not how near they are to each other.
class FakeEmbeddings final : public EmbeddingEngine {
public:
    QCoro::Task<bool> load() override { co_return true; }
    QCoro::Task<EmbeddingVector> embed(QString) override {
        // The zero wait hands control back to the event loop, so the index pass really suspends
        // between nodes instead of running through in one go.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        co_return EmbeddingVector{1.0F, 0.0F, 0.0F, 0.0F};
    }
    QCoro::Task<> dispose() override { co_return; }
};

// Returns the first match. An empty optional tells a missing attribute from one whose value is
// empty, which the stale checks rely on.
std::optional<QString> attributeOf(const MapNode& node, const QString& key) {
    for (const NodeAttribute& attribute : node.attributes)
        if (attribute.key == key) return attribute.value;
    return std::nullopt;
}

// Any value that is not text gives a null string, so a missing row shows up as a failed comparison
// rather than an exception.
QString text(const SqlValue& value) {
    return std::holds_alternative<QString>(value) ? std::get<QString>(value) : QString();
}

struct SessionOptions {
    // The default matches the run id that the fixture's constructor stamps on the root node.
    QString runId = QStringLiteral("r1");
    bool reanalysis = false;
    QList<StoredRun> earlierRuns;
    // When set, this takes the place of the fixture's own pass, and indexPasses_ then counts
    // nothing.
    std::function<QCoro::Task<AnalysisIndexResult>(QString, IndexStopTest, IndexProgress)> indexPass;
};

// Map m1 with sheet s1, whose root node is the analysis root (key "root") as a new run writes it.
class AnalysisSessionTest : public test::AnalysisDbFixture {
protected:
    // The project is copied so that a test can delete files from it without touching the shared
    // fixture folder. The rows follow from map to sheet to node.
    AnalysisSessionTest() {
        QDirIterator files(test::shopProjectRoot(), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString from = files.next();
            const QString to = project_.filePath(QDir(test::shopProjectRoot()).relativeFilePath(from));
            // QFile::copy does not create folders. For shop/cart.py the folder shop has to exist
            // in the temporary directory first; mkpath also succeeds when it is already there.
            QDir().mkpath(QFileInfo(to).path());
            QFile::copy(from, to);
        }
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"));
        addNode(QStringLiteral("root"), QStringLiteral("m1"));
        // The inner braces make objects and the outer list an array of three, the stored form of
        // node attributes. Without the key, the tests that demand a key on each map node would
        // fail at the root.
        const OrderedJson attributes{{{"key", "twl.analysisKey"}, {"value", "root"}},
                                     {{"key", "twl.analysisRunId"}, {"value", "r1"}},
                                     {{"key", "twl.analysisRunAt"}, {"value", toUtf8(kStart)}}};
        run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = 'root'"), {fromUtf8(compactJson(attributes))});
    }

    // Wires up a session that has not started: precheck, preparation, model claim, setup, then
    // hooks. The hooks write to the fixture's members, so the fixture has to outlive the session.
    std::shared_ptr<AnalysisSession> session(const PlaybookModel& model, SessionOptions options = {}) {
        const AiSettings settings = test::ollamaSettings(model.baseUrl());
        const AnalysisPrecheck precheck = precheckAnalysis(std::make_shared<LocalFileSystem>(), std::nullopt,
                                                           AnalysisLens::architecture, project_.path(), settings);
        // std::get throws if the precheck refused the project, so a broken setup stops the test
        // here.
        const std::shared_ptr<CodebaseAnalysisConfig> config = std::get<AnalysisPrecheckAccepted>(precheck).config;
        // The preparation runs to its end before the root's spec and the sandbox are read from the
        // configuration.
        runTask(config->prepared(CancelToken()));

        AnalysisSessionSetup setup;
        setup.config = config;
        setup.database = database_;
        // The claim is taken now, so the registry shows an analysis even for a session that never
        // starts. If the model is already taken, std::get throws.
        setup.claim = std::move(std::get<ModelClaimGranted>(registry_->tryBegin(AiActivityKind::analysis,
                                                                                QStringLiteral("m1"), QStringLiteral("shop")))
                                    .claim);
        setup.limits = RunLimits::forDepth(AnalysisDepth::deep, AnalysisLens::architecture);
        setup.modelLabel = QStringLiteral("Qwen");
        // Has to name the node that carries the key "root", since the digest below hands the same
        // root to the session by key.
        setup.rootNodeId = QStringLiteral("root");
        setup.settings = settings;
        const NodeSpec root = config->rootNodeSpec();
        setup.digest = AnalysisRunDigest{options.runId,  project_.path(), QStringLiteral("m1"), QStringLiteral("s1"),
                                         std::nullopt,   QStringLiteral("architecture"), settings.model,
                                         root.key,       root.kind, root.title};
        setup.stamper = std::make_shared<EvidenceStamper>(config->project->sandbox);
        // The same instant as kStart, which is why the run time on the nodes can be compared with
        // that text.
        setup.startTime = Timestamp::fromMillisecondsSinceEpoch(1'700'000'000'000);
        setup.reanalysis = options.reanalysis;
        setup.earlierRuns = options.earlierRuns;

        AnalysisSessionHooks hooks;
        auto agent = std::make_shared<CodeAgentSession>(std::make_shared<LlmClient>(), settings,
                                                        withMapLanguage(config, std::nullopt),
                                                        agentLimitsForCodebase(*config), nullptr);
        // The agent is captured by value, so it stays alive until it is closed. The lambda is a
        // coroutine and reads its captures from the closure itself, so the hook must not be
        // destroyed while a close is under way. The count goes up before the wait, so it counts
        // closes begun.
        hooks.agent = {agent, [this, agent]() -> QCoro::Task<> {
                           ++agentCloses_;
                           co_await agent->close();
                       }};
        // Each call is kept in order, so a test can ask what the last one was. An empty set means
        // the highlight was cleared.
        hooks.highlight = [this](const QSet<QString>& ids) { highlights_ << ids; };
        hooks.staleMarks = [this](const QSet<QString>& ids) { staleMarks_ << ids; };
        hooks.failureText = [settings](const RunOutcome& outcome) {
            return runFailureText(outcome, QStringLiteral("Qwen"), settings);
        };
        hooks.refreshMap = [this] { ++refreshes_; };
        // The fixture's own pass counts itself as it begins, which lets tests prove that no pass
        // was started at all.
        hooks.indexPass = options.indexPass ? options.indexPass
                                            : [this](QString mapId, IndexStopTest stop, IndexProgress progress) {
                                                  ++indexPasses_;
                                                  return indexer()->ensureIndexed(mapId, stop, progress);
                                              };
        hooks.timer = timers_.timer();
        // The setup owns the model claim, so it is moved and the claim goes over to the session.
        return AnalysisSession::create(std::move(setup), std::move(hooks));
    }

    // Builds a real indexer around the fake engine, so the pass writes embeddings to the test
    // database without loading a model.
    std::shared_ptr<SearchIndexer> indexer() {
        SearchIndexerServices services;
        services.database = [this] { return database_; };
        services.embeddingModel = []() -> QCoro::Task<QString> { co_return QStringLiteral("local-hash-384"); };
        services.matchIndexToModel = [](MapDatabase&, QString) -> QCoro::Task<> { co_return; };
        services.createEngine = [](const QString&) { return std::make_shared<FakeEmbeddings>(); };
        services.task = std::make_shared<SemanticIndexTaskNotifier>(clock_);
        // Reports no claim by an analysis, so the indexer is not told to wait for one.
        services.analysisClaimsModel = [] { return false; };
        return std::make_shared<SearchIndexer>(services);
    }

    // Loads the map afresh on each call, so it shows what the database holds now and not what a
    // session remembers.
    QList<MapNode> sheetNodes() {
        return nodesOfSheet(runTask(database_->loadMapDocument(QStringLiteral("m1"))), QStringLiteral("s1"));
    }
    QList<SqlRow> runNodes(const QString& runId) {
        return rows(QStringLiteral("SELECT * FROM analysis_run_nodes WHERE run_id = ?"), {runId});
    }
    // A node without an analysis key compares unequal to any key. With duplicates the first node
    // is returned, so tests that care about duplicates count them themselves.
    std::optional<MapNode> nodeWithKey(const QString& key) {
        for (const MapNode& node : sheetNodes())
            if (analysisKeyOf(node) == key) return node;
        return std::nullopt;
    }
    // SQLite answers integrity_check with the single text "ok" for a sound file, and
    // foreign_key_check with one row for each broken reference, so no rows is the good result.
    void expectSound() {
        EXPECT_EQ(text(scalar(QStringLiteral("PRAGMA integrity_check"))), QStringLiteral("ok"));
        EXPECT_TRUE(rows(QStringLiteral("PRAGMA foreign_key_check")).isEmpty());
    }

    // Declared before project_, whose initializer reads its path; members are built in this order.
    // The folder is removed when the fixture goes.
    QTemporaryDir projectDir_;
    QDir project_{projectDir_.path()};
    std::shared_ptr<ModelActivityRegistry> registry_ = std::make_shared<ModelActivityRegistry>();
    test::ManualTimers timers_;
    QList<QSet<QString>> highlights_;
    QList<QSet<QString>> staleMarks_;
    int refreshes_ = 0;
    int indexPasses_ = 0;
    int agentCloses_ = 0;
};

// The first run sets up the map, its records and its embeddings. The second runs under another id
// after a file has gone and must mark the one node that has lost its place, without deleting it.
TEST_F(AnalysisSessionTest, AWholeRunBuildsTheMapAndASecondRunMarksWhatTheProjectLost) {
    PlaybookModel model(project_.path(), kShop);
    const auto first = session(model);
    const RunOutcome outcome = runTask(first->start());

    EXPECT_EQ(outcome.state, AnalysisRunState::finished);
    EXPECT_TRUE(outcome.complete);
    ASSERT_TRUE(outcome.stalePass);
    EXPECT_TRUE(outcome.stalePass->marked.isEmpty());
    // Every run node has one map node with its key, and every map node of the run one run node.
    const QList<SqlRow> recorded = runNodes(QStringLiteral("r1"));
    EXPECT_EQ(recorded.size(), 8);
    QHash<QString, QString> nodeIdOfKey;
    for (const SqlRow& row : recorded) {
        const QString key = text(row.value(QStringLiteral("node_key")));
        QStringList ids;
        for (const MapNode& node : sheetNodes())
            if (analysisKeyOf(node) == key) ids << node.id;
        // Asserted rather than expected, because the next lines read ids[0].
        ASSERT_EQ(ids.size(), 1) << key.toStdString();
        EXPECT_EQ(text(row.value(QStringLiteral("map_node_id"))), ids[0]) << key.toStdString();
        // Kept for the second half, where the payment node must still be found under the id it got
        // from the first run.
        nodeIdOfKey.insert(key, ids[0]);
    }
    int ofRun = 0;
    for (const MapNode& node : sheetNodes()) {
        // The root already carries r1 from the fixture, so it is part of this count.
        if (attributeOf(node, QStringLiteral("twl.analysisRunId")) != QStringLiteral("r1")) continue;
        ++ofRun;
        EXPECT_TRUE(nodeIdOfKey.contains(analysisKeyOf(node).value_or(QString()))) << node.id.toStdString();
        EXPECT_EQ(attributeOf(node, QStringLiteral("twl.analysisRunAt")), kStart);
    }
    EXPECT_EQ(ofRun, recorded.size());
    // SqlValue compares the type as well as the value, so the expected count is wrapped as a
    // qint64.
    EXPECT_EQ(scalar(QStringLiteral("SELECT node_count FROM analysis_runs WHERE id = 'r1'")),
              SqlValue(qint64(recorded.size())));
    const QString stamps = text(scalar(
        QStringLiteral("SELECT evidence_stamps_json FROM analysis_run_nodes WHERE run_id = 'r1' AND node_key = 'layer.shopping'")));
    EXPECT_TRUE(stamps.contains(QStringLiteral("shop/cart.py"))) << stamps.toStdString();
    // The pass after the run embeds every node of the map.
    const std::optional<AnalysisIndexResult> indexed = runTask(first->indexPassEnded());
    ASSERT_TRUE(indexed);
    EXPECT_EQ(indexed->end, AnalysisIndexEnd::done);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM nodes WHERE embedding IS NULL")), SqlValue(qint64(0)));
    // Includes the root, which the fixture wrote and not the run, so the figure is compared with
    // the whole sheet.
    EXPECT_EQ(indexed->indexed, sheetNodes().size());
    EXPECT_TRUE(first->progress()->state().indexing == false && !first->progress()->state().indexFailed);
    // The session cleared its own highlight and let go of the model.
    ASSERT_FALSE(highlights_.isEmpty());
    EXPECT_TRUE(highlights_.last().isEmpty());
    EXPECT_EQ(registry_->current().kind, AiActivityKind::none);
    runTask(first->dispose());

    // The project loses a file; the model no longer names what lived there.
    ASSERT_TRUE(QFile::remove(project_.filePath(QStringLiteral("shop/payment.py"))));
    SessionOptions again;
    again.runId = QStringLiteral("r2");
    again.reanalysis = true;
    // Loaded back from the store, so the second run sees the first one as it was recorded. The
    // dereference needs the row of r1 to be there.
    again.earlierRuns = {*runTask(AnalysisRunStore(database_).loadRun(QStringLiteral("r1")))};
    const auto second = session(model, again);
    const RunOutcome secondOutcome = runTask(second->start());

    EXPECT_EQ(secondOutcome.state, AnalysisRunState::finished);
    EXPECT_TRUE(secondOutcome.complete);
    ASSERT_TRUE(secondOutcome.stalePass);
    const QString payment = nodeIdOfKey.value(QStringLiteral("layer.payment"));
    // Payment must be the sole node marked; anything more would mean that nodes still backed by
    // the project were taken for lost.
    EXPECT_EQ(secondOutcome.stalePass->marked, QStringList{payment});
    // Compares two truths for each node: having the stale attribute, and being the payment node. A
    // missing mark fails it just as an extra one does.
    for (const MapNode& node : sheetNodes())
        EXPECT_EQ(attributeOf(node, QStringLiteral("twl.analysisStale")).has_value(), node.id == payment)
            << analysisKeyOf(node).value_or(QString()).toStdString();
    // The mark's value is the time of the run that found the node missing.
    EXPECT_EQ(attributeOf(*nodeWithKey(QStringLiteral("layer.payment")), QStringLiteral("twl.analysisStale")),
              second->runTime());
    ASSERT_FALSE(staleMarks_.isEmpty());
    EXPECT_EQ(staleMarks_.last(), QSet<QString>{payment});
    QStringList kinds;
    for (const AnalysisRunEvent& event : runTask(AnalysisRunStore(database_).eventsOf(QStringLiteral("r2"), -1)))
        kinds << event.kind;
    // The journal has to open with the reanalysis event; the marked event may come anywhere after
    // it.
    EXPECT_EQ(kinds.first(), QString::fromLatin1(journal_kind::reanalysis));
    EXPECT_TRUE(kinds.contains(QString::fromLatin1(journal_kind::marked)));
    runTask(second->dispose());
}

// Repeated start, close and dispose calls must join the first one or do nothing. The log lines and
// counters show that each step ran a single time.
TEST_F(AnalysisSessionTest, StartingTwiceRunsOnceAndEveryEndStepRunsOnce) {
    PlaybookModel model(project_.path(), kShop);
    const auto running = session(model);
    LogCapture log;
    // A QCoro task begins when it is called, so the second start meets a run that is already under
    // way and has to wait for the same outcome.
    auto firstWait = running->start();
    auto secondWait = running->start();
    const RunOutcome first = runTask(std::move(firstWait));
    const RunOutcome second = runTask(std::move(secondWait));
    EXPECT_EQ(first.nodeKeys, second.nodeKeys);
    EXPECT_EQ(first.state, AnalysisRunState::finished);
    // A start after the end hands back the finished outcome and asks for no new run.
    EXPECT_EQ(runTask(running->start()).nodeKeys, first.nodeKeys);
    // By now the session has ended by itself, so this close and both disposals find nothing left
    // to end.
    runTask(running->close());
    runTask(running->dispose());
    runTask(running->dispose());

    EXPECT_EQ(log.linesWith(QStringLiteral("[analysis] run started")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("[analysis] session started")).size(), 1);
    EXPECT_TRUE(log.linesWith(QStringLiteral("[analysis] session started"))[0].contains(QStringLiteral("lens=architecture")));
    EXPECT_EQ(log.linesWith(QStringLiteral("[analysis] session ended")).size(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM analysis_runs")), SqlValue(qint64(1)));
    EXPECT_EQ(indexPasses_, 1);
    EXPECT_EQ(agentCloses_, 1);
    EXPECT_TRUE(running->progress()->isDisposed());
}

// A session that is dropped before its start must still give back the claim it took when it was
// built.
TEST_F(AnalysisSessionTest, DisposingASessionThatNeverStartedClosesIt) {
    PlaybookModel model(project_.path(), kShop);
    const auto idle = session(model);
    EXPECT_EQ(registry_->current().kind, AiActivityKind::analysis);
    LogCapture log;
    runTask(idle->dispose());

    EXPECT_EQ(registry_->current().kind, AiActivityKind::none);
    const QStringList ended = log.linesWith(QStringLiteral("[analysis] session ended"));
    ASSERT_EQ(ended.size(), 1);
    // With no run the figures are those of the setup: no batches, and one node, the root.
    EXPECT_TRUE(ended[0].contains(QStringLiteral("batches=0 nodes=1 incomplete=0 mapGone=false"))) << ended[0].toStdString();
    EXPECT_TRUE(idle->hasEnded());
    EXPECT_FALSE(idle->hasStarted());
    // Starting after the end is an error, because the claim is gone and the agent is closed.
    EXPECT_THROW(runTask(idle->start()), StateError);
    EXPECT_TRUE(model.asked().empty());
    EXPECT_EQ(indexPasses_, 0);
}

// Disposal of a running session has to cancel the run, wait for it to wind up and dispose of the
// progress last.
TEST_F(AnalysisSessionTest, DisposingARunningSessionStopsItAndWaitsForItsEnd) {
    PlaybookModel model(project_.path(), kShop);
    // Keeps the run waiting on an answer. The test never releases it, so the disposal has to break
    // off the open request itself.
    model.hold("layer.shopping");
    const auto running = session(model);
    bool disposedBeforeEnd = false;
    // Looks at the progress at the moment it reports the end. If it were disposed of by then,
    // listeners would have lost the object before learning how the run ended.
    QObject::connect(running->progress().get(), &NotifierBase::changed, [&] {
        if (running->progress()->state().phase == AnalysisPanelPhase::ended)
            disposedBeforeEnd = running->progress()->isDisposed();
    });
    // The task is kept and awaited at the very end, so the run is still open when the session is
    // disposed of.
    auto started = running->start();
    // qWaitFor keeps the event loop turning, which the session needs to get this far. It gives up
    // after 20000 milliseconds and then returns false.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto asked = model.asked();
        return std::find(asked.begin(), asked.end(), "layer.shopping") != asked.end();
    }, 20000));
    EXPECT_TRUE(running->isRunning());

    runTask(running->dispose());

    EXPECT_FALSE(disposedBeforeEnd);
    EXPECT_TRUE(running->hasEnded());
    ASSERT_TRUE(running->outcome());
    EXPECT_EQ(running->outcome()->state, AnalysisRunState::cancelled);
    EXPECT_EQ(running->progress()->state().phase, AnalysisPanelPhase::ended);
    EXPECT_TRUE(running->progress()->isDisposed());
    EXPECT_EQ(text(scalar(QStringLiteral("SELECT state FROM analysis_runs WHERE id = 'r1'"))), QStringLiteral("cancelled"));
    // A disposed session starts no index pass.
    EXPECT_EQ(indexPasses_, 0);
    EXPECT_EQ(registry_->current().kind, AiActivityKind::none);
    // Whoever waited on the start gets the cancelled outcome too, and is not left hanging by the
    // disposal.
    EXPECT_EQ(runTask(std::move(started)).state, AnalysisRunState::cancelled);
}

// When a result cannot be written, the run must end as failed, with the map and the run's records
// still in step.
TEST_F(AnalysisSessionTest, AWriteThatFailsIsAFailureAndNeverASuccess) {
    PlaybookModel model(project_.path(), kShop);
    const auto failing = session(model);
    const qint64 before = count(QStringLiteral("nodes"));
    // Blocks inserts into nodes alone. The run's own tables stay writable, so the pending root and
    // the failed state can still be recorded.
    failOn(QStringLiteral("INSERT"), QStringLiteral("nodes"), QStringLiteral("1"));
    LogCapture log;

    const RunOutcome outcome = runTask(failing->start());

    EXPECT_EQ(outcome.state, AnalysisRunState::failed);
    // A run that broke off has not seen the whole project, so it cannot tell which nodes are lost.
    // Marking from it would brand good nodes as stale.
    EXPECT_FALSE(outcome.stalePass);
    EXPECT_EQ(failing->progress()->state().failureText,
              QStringLiteral("The map could not be updated. What was built so far is kept."));
    // The root is still the sole node: no half of a batch was left behind.
    EXPECT_EQ(count(QStringLiteral("nodes")), before);
    // The result that could not be written was not recorded either.
    EXPECT_EQ(text(scalar(QStringLiteral("SELECT status FROM analysis_run_nodes WHERE run_id = 'r1' AND node_key = 'root'"))),
              QStringLiteral("pending"));
    EXPECT_EQ(text(scalar(QStringLiteral("SELECT state FROM analysis_runs WHERE id = 'r1'"))), QStringLiteral("failed"));
    EXPECT_TRUE(log.linesWith(QStringLiteral("[analysis] stale pass")).isEmpty());
    runTask(failing->dispose());
    expectSound();
}

// The map goes while the model's answer is outstanding. The run must take this as a cancellation,
// not as a failed write, and must not bring rows back.
TEST_F(AnalysisSessionTest, AMapDeletedWhileTheRunWritesEndsItCancelledWithNothingLeftBehind) {
    PlaybookModel model(project_.path(), kShop);
    model.hold("layer.shopping");
    const auto running = session(model);
    LogCapture log;
    auto started = running->start();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto asked = model.asked();
        return std::find(asked.begin(), asked.end(), "layer.shopping") != asked.end();
    }, 20000));
    // Deletes the map while the request is held; releasing it afterwards makes the answer arrive
    // for a map that no longer exists.
    runTask(database_->deleteMapAndRows(QStringLiteral("m1")));
    model.release();

    const RunOutcome outcome = runTask(std::move(started));

    EXPECT_EQ(outcome.state, AnalysisRunState::cancelled);
    EXPECT_FALSE(outcome.stalePass);
    EXPECT_TRUE(running->isMapGone());
    EXPECT_EQ(log.linesWith(QStringLiteral("[analysis] the map is gone; the run stops")).size(), 1);
    EXPECT_TRUE(log.linesWith(QStringLiteral("[analysis] stale pass")).isEmpty());
    const QStringList ended = log.linesWith(QStringLiteral("[analysis] session ended"));
    ASSERT_EQ(ended.size(), 1);
    EXPECT_TRUE(ended[0].contains(QStringLiteral("mapGone=true"))) << ended[0].toStdString();
    // An empty result means that no pass ran, which fits a map with nothing left to embed.
    EXPECT_FALSE(runTask(running->indexPassEnded()));
    EXPECT_EQ(indexPasses_, 0);
    // The late answer and the session's closing steps must not write run rows again after the
    // deletion took them away.
    for (const char* table : {"analysis_runs", "analysis_run_nodes", "analysis_run_events"})
        EXPECT_EQ(count(QString::fromLatin1(table)), 0) << table;
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM nodes WHERE map_id = 'm1'")), SqlValue(qint64(0)));
    runTask(running->dispose());
    expectSound();
}

// Each hostile answer is given to the request about "layer.shopping" for as long as it asks.
TEST_F(AnalysisSessionTest, AHostileModelEndsTheRunWithinItsLimitsAndLeavesTheMapSound) {
    // Wraps a list of nodes in a single map_add_nodes call, the way the model hands over children.
    const auto added = [](OrderedJson nodes) {
        return test::ollamaCalls(OrderedJson::array({{{"name", "map_add_nodes"}, {"arguments", {{"nodes", nodes}}}}}));
    };
    // The evidence names a real file, so a child is not turned away for its evidence and the key
    // or title under test decides.
    const auto child = [](const std::string& key, const std::string& title) {
        return OrderedJson{{"key", key}, {"title", title}, {"detail", "What it does."}, {"evidence", {"shop/cart.py"}}};
    };
    // Played on the first turn, so the file that the children cite has been read before they are
    // offered.
    const auto reads = test::ollamaCalls(
        OrderedJson::array({{{"name", "code_read_file"}, {"arguments", {{"path", "shop/cart.py"}}}}}));
    OrderedJson thousand = OrderedJson::array();
    // Keys run from module.n0 to module.n999 and are all distinct, so duplicates cannot be what
    // cuts the list down.
    for (int i = 0; i < 1000; ++i) thousand.push_back(child("module.n" + std::to_string(i), "Part " + std::to_string(i)));
    // Put together by hand as raw bytes: 0xff and 0xfe never occur in UTF-8, and 0xc3 lacks the
    // byte that must follow it. A JSON writer would refuse such a title. The newline ends the
    // line, since Ollama streams one JSON object per line.
    const std::string brokenBytes =
        std::string(R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"map_add_nodes",)") +
        R"("arguments":{"nodes":[{"key":"module.x","title":"Bad )" + std::string("\xff\xfe\xc3") +
        R"(","evidence":["shop/cart.py"]}]}}}]},"done":false})" + "\n";
    struct Case {
        const char* name;
        ScriptedModel::Reply answer;
    };
    // The ancestor case offers the root's key, the node's own key and the key of a sibling, so
    // accepting any of them would put one key on two nodes. The last case answers in plain text
    // and never calls a tool.
    const std::vector<Case> cases{
        {"ancestor keys", added(OrderedJson::array({child("root", "Again"), child("layer.shopping", "Itself"),
                                                     child("layer.web", "A sibling")}))},
        {"repeated keys", added(OrderedJson::array({child("module.same", "One"), child("module.same", "Two"),
                                                     child("module.same", "Three")}))},
        {"a thousand children", added(thousand)},
        {"blank titles", added(OrderedJson::array({child("module.blank", "   "), child("module.empty", "")}))},
        {"invalid UTF-8", ScriptedModel::Reply{{brokenBytes}}},
        {"no answer", test::ollamaText("I would rather not use tools.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the bare root. The run rows go as well, because every case
        // uses the id r1; events and nodes are cleared before the run they belong to.
        run(QStringLiteral("DELETE FROM nodes WHERE id <> 'root'"));
        for (const char* table : {"analysis_run_events", "analysis_run_nodes", "analysis_runs"})
            run(QStringLiteral("DELETE FROM ") + QLatin1String(table));
        // An empty result leaves the answer to the playbook, so the other nodes are built as
        // usual. For layer.shopping, turn 0 reads the file and every later turn repeats the
        // hostile answer.
        PlaybookModel model(project_.path(), kShop, [&](const std::string& key, int turn) -> std::optional<ScriptedModel::Reply> {
            if (key != "layer.shopping") return std::nullopt;
            return turn == 0 ? reads : c.answer;
        });
        const auto hostile = session(model);

        const RunOutcome outcome = runTask(hostile->start());

        // Bad answers about one node cost that node its children, but not the run its end.
        EXPECT_EQ(outcome.state, AnalysisRunState::finished);
        const QList<SqlRow> recorded = runNodes(QStringLiteral("r1"));
        QSet<QString> keys;
        for (const SqlRow& row : recorded) {
            const QString key = text(row.value(QStringLiteral("node_key")));
            EXPECT_FALSE(keys.contains(key)) << key.toStdString();
            keys.insert(key);
        }
        int beneath = 0;
        QSet<QString> mapKeys;
        for (const MapNode& node : sheetNodes()) {
            const std::optional<QString> key = analysisKeyOf(node);
            // The root has its key from the fixture and the others get theirs from the run, so a
            // node without one was written wrongly.
            ASSERT_TRUE(key) << node.id.toStdString();
            EXPECT_FALSE(mapKeys.contains(*key)) << key->toStdString();
            mapKeys.insert(*key);
            EXPECT_TRUE(keys.contains(*key)) << key->toStdString();
            // Counts direct children only. The lookup is dereferenced, so the shopping layer
            // itself has to be on the map in every case.
            if (node.parentId == nodeWithKey(QStringLiteral("layer.shopping"))->id) ++beneath;
        }
        // The case with a thousand children is the one that presses on this bound; the surplus
        // must be dropped, not written.
        EXPECT_LE(beneath, RunLimits().maxChildrenPerNode);
        EXPECT_EQ(scalar(QStringLiteral("SELECT node_count FROM analysis_runs WHERE id = 'r1'")),
                  SqlValue(qint64(recorded.size())));
        // The bound grows with the agent's own setting: if maxTurns were 10, it would be 2 × (10 +
        // 2) = 24 requests about this one node.
        const auto asked = model.asked();
        // Two attempts of at most the agent's turns and two closing turns each.
        EXPECT_LE(std::count(asked.begin(), asked.end(), "layer.shopping"),
                  2 * (agentLimitsForCodebase(*CodebaseAnalysisConfig::initDefaults()).maxTurns + 2));
        runTask(hostile->dispose());
        // Comes after the disposal, so the session has finished its writing when the database is
        // checked.
        expectSound();
    }
}

}  // namespace
}  // namespace tarnwell
