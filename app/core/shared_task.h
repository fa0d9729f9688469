#pragma once
// A task started once whose outcome several callers await. The work runs to its end whatever the
// waiters do: one that stops waiting (a time limit) leaves it running, a late waiter gets the same
// value or error, and a failure nobody awaits is kept here instead of reaching the unhandled-error
// handler.

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwell {

template <class T>
class SharedTask {
public:
    SharedTask() = default;
    explicit SharedTask(QCoro::Task<T> work) : state_(std::make_shared<State>()) {
        [[maybe_unused]] auto runner = run(state_, std::move(work));
    }

    bool valid() const { return state_ != nullptr; }
    bool settled() const { return state_ && state_->settled; }

    // The value, or the work's error rethrown; each call is its own wait.
    QCoro::Task<T> wait() const {
        auto state = state_;
        Wait settling{state.get()};
        co_await settling;
        if (state->error) std::rethrow_exception(state->error);
        // A copy: QCoro moves from an lvalue given to co_return, which would empty the stored value.
        T value = *state->value;
        co_return value;
    }

private:
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        bool settled = false;
        std::vector<std::coroutine_handle<>> waiters;
    };
    struct Wait {
        State* state;
        bool await_ready() const noexcept { return state->settled; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };

    static QCoro::Task<> run(std::shared_ptr<State> state, QCoro::Task<T> work) {
        try {
            T value = co_await std::move(work);
            state->value.emplace(std::move(value));
        } catch (...) {
            state->error = std::current_exception();
        }
        state->settled = true;
        for (auto waiters = std::exchange(state->waiters, {}); auto handle : waiters) handle.resume();
    }

    std::shared_ptr<State> state_;
};

}  // namespace tarnwell
