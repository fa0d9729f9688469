#pragma once
// A clock for code that waits on it while a real server or thread works: its time stands still and
// its waits end only when the test fires them, so a limit runs out at an event the test chose
// (an answer's headers having come, say), never by how long a busy machine took.

#include "app/core/clock.h"
#include "tests/support/manual_timers.h"

#include <chrono>

namespace tarnwell::test {

class HeldClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return time; }
    QCoro::Task<> sleep(std::chrono::milliseconds delay) const override { return timers_.timer()(delay); }
    // Every wait begun so far ends; returns how many did.
    int fireAll() const { return timers_.fireAll(); }

    std::chrono::system_clock::time_point time{std::chrono::seconds(1'700'000'000)};

private:
    mutable ManualTimers timers_;
};

}  // namespace tarnwell::test
