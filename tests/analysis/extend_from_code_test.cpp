/*
 * Runs ExtendFromCodeState against a shared model registry, a manual clock and scripted coroutines
 * for preparing and expanding. A run claims the model, prepares, expands while counting tool calls
 * from the events it receives, and then leaves an outcome, a failure or a busy notice. Many checks
 * sit inside the coroutines because the claim, the counters and the running flag have to be seen
 * in the middle of a run. Two smaller tests cover the folder name taken from a path and the
 * one-second ticker, which is driven by hand-fired timers.
 */
#include "app/analysis/project/extend_from_code.h"

#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// The default preparation: nullopt lets the run go on to the expansion, while a string would
// refuse it and become the failure text.
QCoro::Task<std::optional<QString>> ready(CancelToken) { co_return std::nullopt; }

// Holds one state with the registry and clock it shares with the test. Both are declared before
// state because its initializer uses them.
struct Screen {
    std::shared_ptr<ModelActivityRegistry> registry = std::make_shared<ModelActivityRegistry>();
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    ExtendFromCodeState state{registry, clock, "map-1", "node-1", QStringLiteral("/work/shop/")};

    // Takes the expansion first so that the preparation can be left out, then hands them to the
    // state in the opposite order.
    void run(std::function<QCoro::Task<std::any>(CancelToken, std::function<void(const AgentEvent&)>)> expand,
             std::function<QCoro::Task<std::optional<QString>>(CancelToken)> prepare = ready) {
        runTask(state.run({std::move(prepare), std::move(expand)}));
    }
    bool modelFree() const { return registry->current().kind == AiActivityKind::none; }
};

TEST(ExtendFromCode, AHeldAnalysisGivesTheBusyTextWithItsStopAction) {
    Screen screen;
    int stopped = 0;
    ModelClaimResult other = screen.registry->tryBegin(AiActivityKind::analysis, "map-2", "billing");
    // A reference into the variant, so other has to outlive every use of claim.
    auto& claim = std::get<ModelClaimGranted>(other).claim;
    claim.onStopRequested([&] { ++stopped; });
    bool expanded = false;
    screen.run([&](CancelToken, auto) -> QCoro::Task<std::any> {
        expanded = true;
        co_return std::any();
    });
    EXPECT_FALSE(expanded);
    ASSERT_TRUE(screen.state.busyNotice);
    EXPECT_EQ(screen.state.busyNotice->message,
              QStringLiteral("Analysis of billing is using the model. Stop it to extend from code."));
    ASSERT_TRUE(screen.state.busyNotice->stop);
    // The notice's action reaches the handler that the holder registered above. It only asks: the
    // test still has to release the claim itself before the chat can take the model.
    screen.state.busyNotice->stop();
    EXPECT_EQ(stopped, 1);
    EXPECT_FALSE(screen.state.running);

    claim.release();
    ModelClaimResult chat = screen.registry->tryBegin(AiActivityKind::chat, "map-2", "");
    screen.run([](CancelToken, auto) -> QCoro::Task<std::any> { co_return std::any(); });
    EXPECT_EQ(screen.state.busyNotice->message,
              QStringLiteral("A chat reply is using the model. Wait for it to finish to extend from code."));
}

TEST(ExtendFromCode, CountsToolCallsPerRunAndReleasesTheClaim) {
    Screen screen;
    const auto twoCalls = [&](CancelToken, std::function<void(const AgentEvent&)> onEvent) -> QCoro::Task<std::any> {
        // Checked during the expansion, since the claim is gone again by the time run returns. The
        // subject "shop" is the last folder of "/work/shop/".
        EXPECT_EQ(screen.registry->current().kind, AiActivityKind::analysis);
        EXPECT_EQ(screen.registry->current().subject, QStringLiteral("shop"));
        // Of these four events only the two toolCalled ones count, which gives 2, and the last of
        // them names the last tool.
        onEvent({AgentEventKind::turnStarted, {}});
        onEvent({AgentEventKind::toolCalled, QStringLiteral("code_manifest")});
        onEvent({AgentEventKind::toolSucceeded, QStringLiteral("code_manifest")});
        onEvent({AgentEventKind::toolCalled, QStringLiteral("code_search")});
        co_return std::any(QStringLiteral("proposal"));
    };
    // Set before the run because the start time is read from this clock: 100,000 milliseconds
    // become 100 seconds after the epoch.
    screen.clock->setMilliseconds(100'000);
    screen.run(twoCalls);
    EXPECT_EQ(screen.state.toolCallCount, 2);
    EXPECT_EQ(screen.state.lastTool, QStringLiteral("code_search"));
    EXPECT_EQ(screen.state.startedAt, std::chrono::system_clock::time_point(std::chrono::seconds(100)));
    ASSERT_TRUE(screen.state.outcome);
    EXPECT_FALSE(screen.state.outcome->stopped);
    EXPECT_EQ(std::any_cast<QString>(screen.state.outcome->result), QStringLiteral("proposal"));
    EXPECT_TRUE(screen.state.prepared);
    EXPECT_FALSE(screen.state.running);
    EXPECT_TRUE(screen.modelFree());

    // The next run starts from zero and clears the earlier outcome.
    screen.run([&](CancelToken, std::function<void(const AgentEvent&)> onEvent) -> QCoro::Task<std::any> {
        EXPECT_EQ(screen.state.toolCallCount, 0);
        EXPECT_FALSE(screen.state.outcome);
        EXPECT_TRUE(screen.state.running);
        onEvent({AgentEventKind::toolCalled, QStringLiteral("map_add_nodes")});
        co_return std::any();
    });
    // One and not three: the two calls of the earlier run are not carried over.
    EXPECT_EQ(screen.state.toolCallCount, 1);
    EXPECT_TRUE(screen.modelFree());
}

TEST(ExtendFromCode, RefusalsAndErrorsEndTheRunAndReleaseTheClaim) {
    Screen refused;
    // The refusal text is shown word for word, and prepared stays false because the preparation
    // did not succeed.
    refused.run([](CancelToken, auto) -> QCoro::Task<std::any> { co_return std::any(); },
                [](CancelToken) -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("No folder."); });
    EXPECT_EQ(refused.state.failure, QStringLiteral("No folder."));
    EXPECT_FALSE(refused.state.prepared);
    EXPECT_TRUE(refused.modelFree());

    Screen failing;
    test::LogCapture log;
    failing.run([](CancelToken, auto) -> QCoro::Task<std::any> {
        throw std::runtime_error("boom");
        // Never reached, but a co_return is what makes this lambda a coroutine. Without it the
        // exception would leave the plain call instead of arriving through the task.
        co_return std::any();
    });
    // The user gets a fixed sentence without the exception's "boom", and the log gets exactly one
    // line.
    EXPECT_EQ(failing.state.failure, QStringLiteral("Extending from code could not be started. Try again."));
    EXPECT_EQ(log.linesWith("[analysis] a manual expansion could not be run").size(), 1);
    EXPECT_FALSE(failing.state.running);
    EXPECT_TRUE(failing.modelFree());
}

TEST(ExtendFromCode, StopFromTheClaimCancelsAndKeepsTheStoppedResult) {
    Screen screen;
    CancelToken seen;
    screen.run([&](CancelToken cancel, auto) -> QCoro::Task<std::any> {
        // The copy is taken before the stop and still reports the cancellation afterwards, so
        // copies of a token share their state.
        seen = cancel;
        screen.registry->current().stop();  // another feature's busy notice offers it
        // Cancelling does not interrupt the coroutine. It still returns normally, and the outcome
        // is marked as stopped all the same.
        co_return std::any(QStringLiteral("late"));
    });
    EXPECT_TRUE(seen.isCanceled());
    EXPECT_EQ(seen.reason(), QStringLiteral("user"));
    ASSERT_TRUE(screen.state.outcome);
    EXPECT_TRUE(screen.state.outcome->stopped);
    EXPECT_TRUE(screen.modelFree());

    Screen idle;
    // Stopping with no run under way also leaves a stopped outcome.
    idle.state.stop();
    ASSERT_TRUE(idle.state.outcome);
    EXPECT_TRUE(idle.state.outcome->stopped);
}

TEST(ExtendFromCode, ClosingTheScreenCancelsTheWorkAndLetsTheModelGoOnTheNextTurn) {
    Screen screen;
    bool freeInClose = true;
    CancelToken seen;
    screen.run([&](CancelToken cancel, std::function<void(const AgentEvent&)> onEvent) -> QCoro::Task<std::any> {
        seen = cancel;
        // Closing cancels the token at once, with a reason different from a user's stop, but the
        // claim is given back later. The events and the result that still arrive from this
        // coroutine must leave no trace in the state.
        screen.state.close();
        EXPECT_TRUE(cancel.isCanceled());
        EXPECT_EQ(cancel.reason(), QStringLiteral("sheet_closed"));
        freeInClose = screen.modelFree();
        onEvent({AgentEventKind::toolCalled, QStringLiteral("code_manifest")});
        co_return std::any();
    });
    EXPECT_FALSE(freeInClose) << "nothing waiting for the model starts inside the close";
    // Lets the event loop take the turn in which the claim is released.
    QCoreApplication::processEvents();
    EXPECT_TRUE(screen.modelFree());
    EXPECT_EQ(screen.state.toolCallCount, 0);
    EXPECT_FALSE(screen.state.outcome);
}

TEST(ExtendFromCode, ARunDoesNotStartTwiceNorExpandOnceStoppedWhileThePreparationRan) {
    Screen screen;
    int expansions = 0;
    const auto expand = [&](CancelToken, auto) -> QCoro::Task<std::any> {
        ++expansions;
        co_return std::any();
    };
    bool nestedRunReturned = false;
    // Stop and a second run arrive while the project is being prepared.
    screen.run(expand, [&](CancelToken) -> QCoro::Task<std::optional<QString>> {
        // The inner run has to return while the outer one is still inside its preparation. If it
        // waited for the outer run, neither could go on.
        runTask(screen.state.run({ready, expand}));
        nestedRunReturned = true;
        screen.state.stop();
        // The preparation reports success, yet the stop just before it wins: the expansion is
        // skipped and prepared stays false.
        co_return std::nullopt;
    });
    EXPECT_TRUE(nestedRunReturned);
    EXPECT_EQ(expansions, 0);
    ASSERT_TRUE(screen.state.outcome);
    EXPECT_TRUE(screen.state.outcome->stopped);
    EXPECT_FALSE(screen.state.prepared);
    EXPECT_FALSE(screen.state.running);
    EXPECT_TRUE(screen.modelFree());

    // "Try again" then runs in full.
    screen.run(expand);
    EXPECT_EQ(expansions, 1);
    EXPECT_FALSE(screen.state.outcome->stopped);

    // Unlike a stop, after which a new run is allowed, closing is final, so the count stays at 1.
    screen.state.close();
    screen.run(expand);
    EXPECT_EQ(expansions, 1) << "a closed screen starts nothing";
    EXPECT_TRUE(screen.modelFree());
}

TEST(FolderNameOfMap, LastComponentOrEmpty) {
    // A trailing slash must not yield an empty name, and a map without a folder gives an empty
    // string.
    EXPECT_EQ(folderNameOfMap(QStringLiteral("/work/shop/")), QStringLiteral("shop"));
    EXPECT_EQ(folderNameOfMap(QStringLiteral("/work/shop")), QStringLiteral("shop"));
    EXPECT_EQ(folderNameOfMap(std::nullopt), QString());
}

TEST(RunElapsedClock, TicksEverySecondOnlyBeforeTheRunEnded) {
    test::ManualTimers timers;
    bool ended = false;
    // The clock asks the callback whether the run has ended, so changing the flag is followed by
    // syncTicker to make it take notice.
    RunElapsedClockState clock([&] { return ended; }, timers.timer());
    int ticks = 0;
    QObject::connect(&clock, &RunElapsedClockState::tick, [&] { ++ticks; });
    clock.syncTicker();
    clock.syncTicker();
    EXPECT_EQ(timers.pending(std::chrono::seconds(1)), 1) << "one ticker however often it is synced";
    timers.fire(std::chrono::seconds(1));
    timers.fire(std::chrono::seconds(1));
    EXPECT_EQ(ticks, 2);
    ended = true;
    clock.syncTicker();
    EXPECT_FALSE(clock.ticking());
    // Firing after the end shows that the ticker was really removed: the count stays at 2 and no
    // timer is left waiting.
    timers.fire(std::chrono::seconds(1));
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(timers.pending(std::chrono::seconds(1)), 0);

    // A run that is already over when first synced never gets a ticker.
    bool endedAtOnce = true;
    RunElapsedClockState still([&] { return endedAtOnce; }, timers.timer());
    still.syncTicker();
    EXPECT_FALSE(still.ticking());
    EXPECT_EQ(timers.pending(std::chrono::seconds(1)), 0);
}

}  // namespace
}  // namespace tarnwell
