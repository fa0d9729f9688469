#pragma once
// Timers that run out only when a test fires them, for code that takes a Timer.

#include "app/core/time_limit.h"

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <vector>

namespace tarnwell::test {

class ManualTimers {
public:
    Timer timer() {
        return [this](std::chrono::milliseconds duration) { return wait(duration); };
    }
    // Every timer of that duration started so far runs out; returns how many did.
    int fire(std::chrono::milliseconds duration) {
        return fireWhere([duration](const Pending& timer) { return timer.duration == duration; });
    }
    // Every timer started so far runs out, whatever its duration; returns how many did.
    int fireAll() {
        return fireWhere([](const Pending&) { return true; });
    }
    int pending(std::chrono::milliseconds duration) const {
        return static_cast<int>(std::count_if(pending_.begin(), pending_.end(),
                                              [&](const Pending& timer) { return timer.duration == duration; }));
    }

private:
    struct Pending {
        std::chrono::milliseconds duration;
        std::coroutine_handle<> handle;
    };
    struct Wait {
        ManualTimers* timers;
        std::chrono::milliseconds duration;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { timers->pending_.push_back({duration, handle}); }
        void await_resume() const noexcept {}
    };
    QCoro::Task<> wait(std::chrono::milliseconds duration) { co_await Wait{this, duration}; }
    template <class Due>
    int fireWhere(Due isDue) {
        std::vector<std::coroutine_handle<>> due;
        std::erase_if(pending_, [&](const Pending& timer) {
            if (!isDue(timer)) return false;
            due.push_back(timer.handle);
            return true;
        });
        for (std::coroutine_handle<> handle : due) handle.resume();
        return static_cast<int>(due.size());
    }

    std::vector<Pending> pending_;
};

}  // namespace tarnwell::test
