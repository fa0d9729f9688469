#include "app/core/elapsed_ticker.h"

#include "tests/support/manual_clock.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationHms, HoursThenTwoDigitMinutesAndSeconds) {
    EXPECT_EQ(formatDurationHms(65min + 3s), QStringLiteral("1:05:03"));
    EXPECT_EQ(formatDurationHms(65s + 999ms), QStringLiteral("0:01:05"));
    EXPECT_EQ(formatDurationHms(-5s), QStringLiteral("0:00:00"));
    EXPECT_EQ(formatDurationHms(100h), QStringLiteral("100:00:00"));
}

TEST(ElapsedTickerState, FollowsTheClockFromItsStartAndStopsWhenTold) {
    auto clock = std::make_shared<test::ManualClock>();
    ElapsedTickerState ticker(clock, clock->now() - 3s);
    EXPECT_EQ(ticker.elapsed(), 3s) << "the first value is there before the first tick";
    QSignalSpy changes(&ticker, &ElapsedTickerState::changed);
    ticker.start();
    EXPECT_TRUE(ticker.isRunning());
    EXPECT_EQ(changes.count(), 0) << "an unchanged time is not announced";
    clock->advance(1s);
    ticker.tick();
    EXPECT_EQ(ticker.elapsed(), 4s);
    EXPECT_EQ(changes.count(), 1);
    ticker.stop();
    EXPECT_FALSE(ticker.isRunning());
}

}  // namespace
}  // namespace tarnwell
