/*
 * Limits how often an action runs by keeping one shared State with a running flag, a generation
 * number and a single waiting value. submit either starts the action through runNow or overwrites
 * the waiting value. runNow also starts a detached endOfInterval coroutine, which later hands a
 * waiting value back to runNow; with nothing waiting, the chain stops until the next submit.
 */
#include "app/analysis/engine/throttled_runner.h"

#include "app/core/async.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace tarnwell {

// 1,200 nodes make 2 steps and 750 ms; from 3,500 on it stays at 2,000 ms.
std::chrono::milliseconds mapRefreshInterval(int nodes) {
    const int steps = nodes > 0 ? nodes / 500 : 0;
    // Capped before multiplying, so a huge count cannot overflow.
    return std::chrono::milliseconds(250 * std::min(steps, 7) + 250);
}

struct ThrottledRunner::State {
    Action action;
    IntervalSource interval;
    Timer timer;
    // A timer is not cancelled: a cancelled one finds its generation outdated when it ends.
    bool timerRunning = false;
    quint64 generation = 0;
    std::optional<int> pending;
    bool disposed = false;
};

// Holds the state weakly, so a timer still running does not keep a destroyed runner's state alive.
QCoro::Task<> ThrottledRunner::endOfInterval(std::weak_ptr<State> weak, quint64 generation, QCoro::Task<> elapsed) {
    co_await std::move(elapsed);
    const std::shared_ptr<State> state = weak.lock();
    if (!state || !state->timerRunning || state->generation != generation) co_return;
    state->timerRunning = false;
    if (state->disposed || !state->pending) co_return;
    runNow(state, *std::exchange(state->pending, std::nullopt));
}

// The interval opens before the action is called, so a submit from inside the action waits instead
// of recursing.
void ThrottledRunner::runNow(const std::shared_ptr<State>& state, int value) {
    state->timerRunning = true;
    const quint64 generation = ++state->generation;
    detach(endOfInterval(state, generation, state->timer(state->interval())));
    state->action(value);
}

ThrottledRunner::ThrottledRunner(Action action, IntervalSource interval, Timer timer)
    : state_(std::make_shared<State>()) {
    state_->action = std::move(action);
    state_->interval = std::move(interval);
    state_->timer = std::move(timer);
}

ThrottledRunner::~ThrottledRunner() { dispose(); }

void ThrottledRunner::submit(int value) {
    if (state_->disposed) return;
    if (state_->timerRunning) {
        state_->pending = value;
        return;
    }
    runNow(state_, value);
}

void ThrottledRunner::flush() {
    if (state_->disposed || !state_->pending) return;
    // runNow raises the generation, so the old interval's coroutine finds a mismatch and leaves
    // the new interval alone.
    state_->timerRunning = false;
    runNow(state_, *std::exchange(state_->pending, std::nullopt));
}

void ThrottledRunner::dispose() {
    state_->disposed = true;
    state_->timerRunning = false;
    state_->pending.reset();
}

}  // namespace tarnwell
