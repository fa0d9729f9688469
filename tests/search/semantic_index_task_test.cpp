/*
 * Drives the notifier that tracks a semantic indexing run through its phases and checks the state
 * it publishes after each step. Every call builds on the state left by the one before, so the
 * order of calls inside a test matters. Time comes from a manual clock shared with the notifier,
 * which makes start times and remaining-time estimates exact.
 */
#include "app/search/semantic_index_task.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;

class IndexTaskTest : public ::testing::Test {
protected:
    // Declared ahead of the notifier because members are initialised in this order and the
    // notifier takes the clock.
    std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
    SemanticIndexTaskNotifier task_{clock_};
};

TEST_F(IndexTaskTest, EachOperationSetsItsPhaseLabelAndCancelability) {
    task_.preparing(40);
    // Kept as a copy, to show later that indexing does not restart the timer.
    const auto started = task_.state().startedAt;
    EXPECT_EQ(task_.state().phase, EmbeddingTaskPhase::preparing);
    EXPECT_EQ(task_.state().label, QStringLiteral("Preparing semantic index…"));
    EXPECT_EQ(task_.state().total, 40);
    EXPECT_TRUE(task_.state().cancelable);
    EXPECT_EQ(started, clock_->now());

    // Moving the clock separates the two times: the update time follows, the start time stays.
    clock_->advance(5s);
    task_.indexing(3, 40);
    EXPECT_EQ(task_.state().label, QStringLiteral("Indexing nodes 3/40…"));
    EXPECT_EQ(task_.state().startedAt, started);
    EXPECT_EQ(task_.state().updatedAt, clock_->now());
    task_.indexing(4, 40, QStringLiteral("custom"));
    EXPECT_EQ(task_.state().label, QStringLiteral("custom"));

    task_.ranking();
    EXPECT_EQ(task_.state().phase, EmbeddingTaskPhase::ranking);
    EXPECT_EQ(task_.state().label, QStringLiteral("Ranking results…"));
    EXPECT_FALSE(task_.state().cancelable);
    // Ranking takes no counts, so the 4 from the last indexing call is carried over.
    EXPECT_EQ(task_.state().done, 4);

    task_.fail(QStringLiteral("broken"));
    EXPECT_EQ(task_.state().phase, EmbeddingTaskPhase::error);
    EXPECT_EQ(task_.state().message, QStringLiteral("broken"));
    // The failure text goes into its own field, and the label still tells which step was under
    // way.
    EXPECT_EQ(task_.state().label, QStringLiteral("Ranking results…"));

    task_.preparing(2);
    task_.indexing(1, 2);
    task_.markCanceled();
    EXPECT_EQ(task_.state().phase, EmbeddingTaskPhase::canceled);
    EXPECT_EQ(task_.state().label, QStringLiteral("Operation canceled"));
    EXPECT_EQ(task_.state().done, 1);
    EXPECT_EQ(task_.state().total, 2);

    task_.done();
    EXPECT_EQ(task_.state().label, QStringLiteral("Semantic index ready"));
    task_.reset();
    EXPECT_EQ(task_.state().phase, EmbeddingTaskPhase::idle);
    EXPECT_FALSE(task_.state().startedAt);
    EXPECT_FALSE(task_.state().label);
    EXPECT_EQ(toString(EmbeddingTaskPhase::canceled), QStringLiteral("EmbeddingTaskPhase.canceled"));
    EXPECT_EQ(phaseLabel(EmbeddingTaskPhase::ranking), QStringLiteral("Ranking"));
}

// The estimate is elapsed time times items left over items done. With 10 of 40 done after 20 s, 30
// items at 2 s each give 60 s. The clock stands still here; later moments are passed in as
// arguments.
TEST_F(IndexTaskTest, RemainingTimeFollowsThePaceSoFar) {
    task_.preparing(40);
    EXPECT_EQ(task_.state().remainingText(clock_->now() + 20s), QString());  // nothing done yet
    task_.indexing(10, 40);
    EXPECT_EQ(task_.state().remainingText(clock_->now()), QString());  // no whole millisecond yet
    EXPECT_EQ(task_.state().remainingText(clock_->now() + 20s), QStringLiteral("~0:01:00 left"));
    // One millisecond for 10 items predicts 3 ms for the other 30, which is 0 in whole seconds.
    EXPECT_EQ(task_.state().remainingSeconds(clock_->now() + 1ms), 0);
    task_.indexing(1, 3);
    // One of 3 items took 3723 s, so two more need 7446 s, which is 2 h 4 min 6 s.
    EXPECT_EQ(task_.state().remainingText(clock_->now() + 3723s), QStringLiteral("~2:04:06 left"));

    // Two of 4 items after 10 s would give an estimate, so the empty text comes from the phase
    // having ended.
    for (const auto end : {&SemanticIndexTaskNotifier::done, &SemanticIndexTaskNotifier::markCanceled}) {
        task_.preparing(4);
        task_.indexing(2, 4);
        (task_.*end)();
        EXPECT_EQ(task_.state().remainingText(clock_->now() + 10s), QString());
    }
    task_.fail(QStringLiteral("x"));
    EXPECT_EQ(task_.state().remainingText(clock_->now() + 10s), QString());
    // Counts and phase would allow an estimate, but without a start time there is no elapsed time
    // to work from.
    EmbeddingTaskStatus unstarted;
    unstarted.phase = EmbeddingTaskPhase::indexing;
    unstarted.done = 1;
    unstarted.total = 2;
    EXPECT_EQ(unstarted.remainingText(clock_->now()), QString());
}

}  // namespace
}  // namespace tarnwell
