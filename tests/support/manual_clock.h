#pragma once
// A clock the test sets or moves by hand; its waits are the base class's real ones.

#include "app/core/clock.h"

#include <chrono>

namespace tarnwell::test {

class ManualClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return time; }
    void advance(std::chrono::milliseconds by) { time += by; }
    void setMilliseconds(qint64 milliseconds) {
        time = std::chrono::system_clock::time_point(std::chrono::milliseconds(milliseconds));
    }
    std::chrono::system_clock::time_point time{std::chrono::seconds(1'700'000'000)};
};

}  // namespace tarnwell::test
