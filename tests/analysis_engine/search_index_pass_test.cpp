// The index pass after a run on a real database: joining, sweeping again, owning the shared embedding
// status by its start time, and stopping at the next node.

#include "app/analysis/engine/search_index_pass.h"
#include "app/core/errors.h"
#include "app/db/map_database.h"
#include "app/search/semantic_index_task.h"
#include "tests/analysis_engine/analysis_db_fixture.h"
#include "tests/support/run_task.h"

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Counters shared between a test and the engines its indexer creates. Tests read them once a pass
// is over, when the engine itself may already be gone, so they live outside the engine.
struct EngineLog {
    int created = 0;
    int embedded = 0;
    int disposed = 0;
};

// Turns every text into the same four-number vector, so tests can count stored rows but not tell
// them apart by content. The answer of load() is fixed at construction.
class FakeEngine final : public EmbeddingEngine {
public:
    FakeEngine(std::shared_ptr<EngineLog> log, bool loads) : log_(std::move(log)), loads_(loads) {}
    QCoro::Task<bool> load() override { co_return loads_; }
    QCoro::Task<EmbeddingVector> embed(QString) override {
        // Lets other callers run meanwhile, as a real engine's worker would.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        // Counted after the suspension, so a pass parked in the sleep above has not yet added the
        // node it is working on.
        ++log_->embedded;
        co_return EmbeddingVector{1.0F, 0.0F, 0.0F, 0.0F};
    }
    QCoro::Task<> dispose() override {
        ++log_->disposed;
        co_return;
    }

private:
    std::shared_ptr<EngineLog> log_;
    bool loads_;
};

// Starts with map m1, sheets s1 and s2 and nodes n0 to n2, which gives a pass three nodes to
// embed: n0 and n2 on s1, n1 on s2.
class SearchIndexPassTest : public test::AnalysisDbFixture {
protected:
    SearchIndexPassTest() {
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"));
        addSheet(QStringLiteral("s2"), QStringLiteral("m1"), QStringLiteral("root2"));
        addNodes(0, 3);
    }

    // Even numbers go to s1 and odd ones to s2. For example, addNodes(3, 117) creates n3 to n119
    // and brings the map to 120 nodes. The constructor has used 0 to 2, so callers start at 3 to
    // keep ids from repeating.
    void addNodes(int from, int count) {
        for (int i = from; i < from + count; ++i)
            addNode(QStringLiteral("n%1").arg(i), QStringLiteral("m1"), std::nullopt,
                    i % 2 ? QStringLiteral("s2") : QStringLiteral("s1"));
    }

    // The service lambdas capture this and read the flags when they are called, so a test can flip
    // analysisRuns_ or settingsUnreadable_ after building the indexer. For the same reason the
    // indexer must not outlive the fixture.
    std::shared_ptr<SearchIndexer> indexer(bool loads = true) {
        SearchIndexerServices services;
        services.database = [this] { return database_; };
        services.embeddingModel = [this]() -> QCoro::Task<QString> {
            // The lambda is a coroutine, so the exception is kept in its task and comes out where
            // that task is awaited, not at the call.
            if (settingsUnreadable_) throw StateError(QStringLiteral("settings"));
            co_return QStringLiteral("local-hash-384");
        };
        services.matchIndexToModel = [this](MapDatabase&, QString modelId) -> QCoro::Task<> {
            matched_ << modelId;
            co_return;
        };
        services.createEngine = [this, loads](const QString&) {
            ++log_->created;
            return std::make_shared<FakeEngine>(log_, loads);
        };
        services.task = task_;
        services.analysisClaimsModel = [this] { return analysisRuns_; };
        return std::make_shared<SearchIndexer>(services);
    }

    // Counts over the whole nodes table rather than per map. std::get throws if scalar hands back
    // something other than a qint64.
    qint64 embeddedRows() {
        return std::get<qint64>(scalar(QStringLiteral("SELECT COUNT(*) FROM nodes WHERE embedding IS NOT NULL")));
    }

    std::shared_ptr<EngineLog> log_ = std::make_shared<EngineLog>();
    // Built on the inherited clock_, which is constructed before this member, so a test can
    // advance that clock to tell two start times apart.
    std::shared_ptr<SemanticIndexTaskNotifier> task_ = std::make_shared<SemanticIndexTaskNotifier>(clock_);
    QStringList matched_;
    bool analysisRuns_ = false;
    bool settingsUnreadable_ = false;
};

TEST_F(SearchIndexPassTest, EmbedsEveryNodeOfEverySheetAndOwnsTheStatus) {
    QList<std::pair<int, int>> progress;
    const AnalysisIndexResult result =
        runTask(indexer()->ensureIndexed(QStringLiteral("m1"), {}, [&progress](int done, int total) {
            progress << std::pair{done, total};
        }));
    // The result holds how the pass ended, how many nodes it embedded, and how many its last sweep
    // set out to embed.
    EXPECT_EQ(result, (AnalysisIndexResult{AnalysisIndexEnd::done, 3, 3}));
    EXPECT_EQ(embeddedRows(), 3);
    // A report of 0 comes before the first node, so three nodes give four reports.
    EXPECT_EQ(progress, (QList<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(task_->state().phase, EmbeddingTaskPhase::done);
    EXPECT_EQ(matched_, QStringList{"local-hash-384"});
    EXPECT_EQ(log_->disposed, 1);
}

TEST_F(SearchIndexPassTest, AMapWithEveryVectorStoredLeavesStatusAndModelAlone) {
    // A non-null blob is enough for a node to count as embedded, so the pass finds nothing to do
    // and never asks for an engine.
    run(QStringLiteral("UPDATE nodes SET embedding = x'00000000'"));
    const AnalysisIndexResult result = runTask(indexer()->ensureIndexed(QStringLiteral("m1")));
    EXPECT_EQ(result, (AnalysisIndexResult{AnalysisIndexEnd::done, 0, 0}));
    EXPECT_EQ(task_->state().phase, EmbeddingTaskPhase::idle);
    EXPECT_EQ(log_->created, 0);
}

TEST_F(SearchIndexPassTest, ASecondRequestJoinsThePassAndMakesItSweepAgain) {
    auto shared = indexer();
    // A QCoro task runs at the call until it first suspends, here in the fake engine's sleep. By
    // then the first sweep has fixed its size at 3 and reported 0, so the nodes added next are
    // left to a second sweep.
    QCoro::Task<AnalysisIndexResult> first = shared->ensureIndexed(QStringLiteral("m1"));
    addNodes(3, 2);
    QList<std::pair<int, int>> joinedProgress;
    QCoro::Task<AnalysisIndexResult> second = shared->ensureIndexed(
        QStringLiteral("m1"), {}, [&joinedProgress](int done, int total) { joinedProgress << std::pair{done, total}; });
    // The 5 adds up both sweeps, 3 and 2, while the last number is the size of the second sweep
    // alone.
    const AnalysisIndexResult expected{AnalysisIndexEnd::done, 5, 2};
    EXPECT_EQ(runTask(std::move(first)), expected);
    EXPECT_EQ(runTask(std::move(second)), expected);
    EXPECT_EQ(embeddedRows(), 5);
    // Each sweep creates an engine of its own.
    EXPECT_EQ(log_->created, 2);
    // The joiner hears the rest of the first sweep and all of the second.
    EXPECT_EQ(joinedProgress, (QList<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}, {0, 2}, {1, 2}, {2, 2}}));
}

// The panel of a session that joined a running pass shows it, and its Skip stops it.
TEST_F(SearchIndexPassTest, AJoiningCallersStopTestEndsTheSharedPass) {
    addNodes(3, 117);
    auto shared = indexer();
    QCoro::Task<AnalysisIndexResult> first = shared->ensureIndexed(QStringLiteral("m1"));
    bool skipped = false;
    int joinedReports = 0;
    QCoro::Task<AnalysisIndexResult> second = shared->ensureIndexed(
        QStringLiteral("m1"), [&skipped] { return skipped; },
        [&](int done, int) {
            ++joinedReports;
            // Set during the report for node 30. The stop test is asked again before node 31, so
            // exactly 30 vectors are stored.
            if (done == 30) skipped = true;
        });
    const AnalysisIndexResult expected{AnalysisIndexEnd::skipped, 30, 120};
    EXPECT_EQ(runTask(std::move(second)), expected);
    EXPECT_EQ(runTask(std::move(first)), expected);
    EXPECT_EQ(embeddedRows(), 30);
    // The report of 0 went out before the second caller joined, so it hears 1 to 30.
    EXPECT_EQ(joinedReports, 30);
    EXPECT_EQ(task_->state().phase, EmbeddingTaskPhase::canceled);
}

TEST_F(SearchIndexPassTest, StoppingEndsAtTheNextNodeAndCancelsTheOwnedStatus) {
    addNodes(3, 117);
    // The test turns true once the thirtieth embed has finished. That vector is still stored, and
    // the pass ends before the next one.
    const AnalysisIndexResult result =
        runTask(indexer()->ensureIndexed(QStringLiteral("m1"), [this] { return log_->embedded >= 30; }));
    EXPECT_EQ(result, (AnalysisIndexResult{AnalysisIndexEnd::skipped, 30, 120}));
    EXPECT_EQ(embeddedRows(), 30);
    EXPECT_EQ(task_->state().phase, EmbeddingTaskPhase::canceled);
}

TEST_F(SearchIndexPassTest, AnotherTaskKeepsTheStatusWhileThePassStillEmbeds) {
    task_->preparing(9);
    const auto startedAt = task_->state().startedAt;
    // Moves the time on, so a pass that took the status over would show up as a different
    // startedAt.
    clock_->advance(std::chrono::seconds(1));
    const AnalysisIndexResult result = runTask(indexer()->ensureIndexed(QStringLiteral("m1")));
    EXPECT_EQ(result, (AnalysisIndexResult{AnalysisIndexEnd::done, 3, 3}));
    EXPECT_EQ(task_->state().phase, EmbeddingTaskPhase::preparing);
    EXPECT_EQ(task_->state().total, 9);
    EXPECT_EQ(task_->state().startedAt, startedAt);
}

TEST_F(SearchIndexPassTest, ModelThatDoesNotLoadFailsThePassAndItsStatus) {
    // The nodes are counted before the model is loaded, so the failure reports 0 of 3. The engine
    // is disposed even though it never loaded.
    const AnalysisIndexResult result = runTask(indexer(false)->ensureIndexed(QStringLiteral("m1")));
    EXPECT_EQ(result, (AnalysisIndexResult{AnalysisIndexEnd::failed, 0, 3}));
    EXPECT_EQ(task_->state().phase, EmbeddingTaskPhase::error);
    EXPECT_EQ(task_->state().message, QStringLiteral("Indexing for search failed"));
    EXPECT_EQ(log_->disposed, 1);
}

TEST_F(SearchIndexPassTest, AnAnalysisThatClaimsTheModelOrADisposedIndexerStopsThePass) {
    // The claim ends the pass before it counts its nodes, which is why the total is 0 here but 3
    // for the indexer disposed midway.
    analysisRuns_ = true;
    EXPECT_EQ(runTask(indexer()->ensureIndexed(QStringLiteral("m1"))),
              (AnalysisIndexResult{AnalysisIndexEnd::skipped, 0, 0}));
    analysisRuns_ = false;
    auto disposed = indexer();
    QCoro::Task<AnalysisIndexResult> pass = disposed->ensureIndexed(QStringLiteral("m1"));
    // Disposed while the first node is being embedded: that node is kept, the next is not started.
    disposed->dispose();
    EXPECT_EQ(runTask(std::move(pass)), (AnalysisIndexResult{AnalysisIndexEnd::skipped, 1, 3}));
    EXPECT_EQ(embeddedRows(), 1);
    // A disposed indexer leaves the status as the pass found it last.
    EXPECT_EQ(task_->state().phase, EmbeddingTaskPhase::preparing);
}

TEST_F(SearchIndexPassTest, APassThatThrowsReachesItsCallerAndTheMapCanBeIndexedLater) {
    // Both calls must go through the same indexer: the point is that the failed pass leaves
    // nothing behind for m1 that the second call would join.
    auto shared = indexer();
    settingsUnreadable_ = true;
    EXPECT_THROW(runTask(shared->ensureIndexed(QStringLiteral("m1"))), StateError);
    settingsUnreadable_ = false;
    EXPECT_EQ(runTask(shared->ensureIndexed(QStringLiteral("m1"))),
              (AnalysisIndexResult{AnalysisIndexEnd::done, 3, 3}));
}

}  // namespace
}  // namespace tarnwell
