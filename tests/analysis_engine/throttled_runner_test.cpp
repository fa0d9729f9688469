// The throttled map refresh of a run: at most one refresh per interval, the newest value applied
// when the interval ends, a waiting value applied at once on flush, nothing after dispose.

#include "app/analysis/engine/throttled_runner.h"
#include "tests/support/manual_timers.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using std::chrono::milliseconds;

TEST(MapRefreshInterval, GrowsWithTheSheetInSteps) {
    const std::vector<std::pair<int, int>> cases{{-5, 250},   {0, 250},    {499, 250},   {500, 500},
                                                 {1200, 750}, {3499, 1750}, {3500, 2000}, {2'000'000'000, 2000}};
    for (const auto& [nodes, ms] : cases) EXPECT_EQ(mapRefreshInterval(nodes), milliseconds(ms)) << nodes;
}

class ThrottledRunnerTest : public ::testing::Test {
protected:
    std::unique_ptr<ThrottledRunner> runner(int nodes) {
        return std::make_unique<ThrottledRunner>([this](int value) { applied << value; },
                                                 [nodes] { return mapRefreshInterval(nodes); }, timers.timer());
    }

    test::ManualTimers timers;
    QList<int> applied;
};

TEST_F(ThrottledRunnerTest, RefreshesAtMostOncePerIntervalWithTheNewestValue) {
    const auto throttle = runner(1200);
    throttle->submit(1);
    EXPECT_EQ(applied, QList<int>{1});
    EXPECT_EQ(timers.pending(milliseconds(750)), 1);

    throttle->submit(2);
    throttle->submit(3);
    EXPECT_EQ(applied, QList<int>{1});

    EXPECT_EQ(timers.fire(milliseconds(750)), 1);
    EXPECT_EQ(applied, (QList<int>{1, 3}));
    // The pending value opened the next interval.
    EXPECT_EQ(timers.pending(milliseconds(750)), 1);

    EXPECT_EQ(timers.fire(milliseconds(750)), 1);
    EXPECT_EQ(applied, (QList<int>{1, 3}));
    throttle->submit(4);
    EXPECT_EQ(applied, (QList<int>{1, 3, 4}));
}

TEST_F(ThrottledRunnerTest, FlushAppliesAWaitingValueAtOnceAndTheOldIntervalEndsQuietly) {
    const auto throttle = runner(1200);
    throttle->flush();
    EXPECT_TRUE(applied.isEmpty());

    throttle->submit(1);
    throttle->submit(2);
    throttle->flush();
    EXPECT_EQ(applied, (QList<int>{1, 2}));
    throttle->submit(3);
    // Both intervals run out: only the one the flush opened applies the waiting value.
    EXPECT_EQ(timers.fire(milliseconds(750)), 2);
    EXPECT_EQ(applied, (QList<int>{1, 2, 3}));
}

TEST_F(ThrottledRunnerTest, DisposeDropsTheWaitingValueAndLaterSubmits) {
    auto throttle = runner(0);
    throttle->submit(1);
    throttle->submit(2);
    throttle->dispose();
    timers.fire(milliseconds(250));
    throttle->flush();
    throttle->submit(3);
    EXPECT_EQ(applied, QList<int>{1});

    // A timer that ends after its runner is gone does nothing.
    auto other = runner(0);
    other->submit(5);
    other->submit(6);
    other.reset();
    timers.fire(milliseconds(250));
    EXPECT_EQ(applied, (QList<int>{1, 5}));
}

}  // namespace
}  // namespace tarnwell
