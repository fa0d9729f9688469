/*
 * Checks that several waiters, early and late, get one task's outcome, and that a waiter that
 * gives up does not take the work with it. A gate opened by hand holds the work back and manual
 * timers make a time limit pass on command, so the test itself fixes the order of events.
 */
#include "app/core/async.h"
#include "app/core/errors.h"
#include "app/core/shared_task.h"
#include "app/core/time_limit.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <QString>

#include <gtest/gtest.h>

namespace tarnwell::test {
namespace {

using namespace std::chrono_literals;

// Settles when the test releases it. The awaiter holds the gate by pointer: the compiler may await
// a copy of the awaiter, which must still reach the gate that release() opens.
struct Gate {
    std::coroutine_handle<> waiting;
    bool open = false;
    struct Awaiter {
        Gate* gate;
        bool await_ready() const noexcept { return gate->open; }
        void await_suspend(std::coroutine_handle<> handle) { gate->waiting = handle; }
        void await_resume() const noexcept {}
    };
    void release() {
        open = true;
        // The handle is taken out before it is resumed, so a second release() finds none and
        // resumes nothing.
        if (auto handle = std::exchange(waiting, {})) handle.resume();
    }
};

QCoro::Task<QString> gated(Gate& gate, QString value, bool fail) {
    Gate::Awaiter opening{&gate};
    co_await opening;
    if (fail) throw Error(value);
    co_return value;
}

TEST(SharedTask, EveryWaiterEarlyOrLateGetsTheSameValue) {
    Gate gate;
    SharedTask<QString> shared(gated(gate, QStringLiteral("value"), false));
    auto early = shared.wait();
    gate.release();
    EXPECT_EQ(runTask(std::move(early)), QStringLiteral("value"));
    EXPECT_EQ(runTask(shared.wait()), QStringLiteral("value"));
    EXPECT_EQ(runTask(shared.wait()), QStringLiteral("value"));
}

TEST(SharedTask, AWaiterThatGivesUpLeavesTheWorkRunningAndAFailureUnreported) {
    bool unhandled = false;
    // The handler refers to a local variable, so an empty one replaces it before the test returns.
    setUnhandledAsyncErrorHandler([&](std::exception_ptr) { unhandled = true; });
    ManualTimers timers;
    Gate gate;
    SharedTask<QString> shared(gated(gate, QStringLiteral("broken"), true));
    auto limited = withinTimeLimit(shared.wait(), timers.timer(), 10ms);
    // The limit passes while the gate is still shut: the limited wait ends with nullopt, the work
    // stays unsettled.
    timers.fire(10ms);
    EXPECT_EQ(runTask(std::move(limited)), std::nullopt);
    EXPECT_FALSE(shared.settled());
    gate.release();
    EXPECT_TRUE(shared.settled());
    EXPECT_THROW(runTask(shared.wait()), Error);
    EXPECT_FALSE(unhandled);
    setUnhandledAsyncErrorHandler({});
}

}  // namespace
}  // namespace tarnwell::test
