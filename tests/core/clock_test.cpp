// The system clock's waits, which the model client's pauses between attempts use.

#include "app/core/clock.h"

#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::chrono::milliseconds pastTheSecond() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch()) % 1s;
}

// A coarse timer would wake at the next whole second of the monotonic clock when that is within
// 5 % of the delay: started 30 ms past a second, a 1 s wait would end 30 ms early. A pause that a
// server asked for (Retry-After) must not end before it.
TEST(SystemClock, ASleepNeverEndsEarly) {
    while (pastTheSecond() < 30ms || pastTheSecond() > 35ms) std::this_thread::sleep_for(200us);
    const auto start = Steady::now();
    test::runTask(SystemClock().sleep(1s));
    EXPECT_GE(Steady::now() - start, 1s);
}

}  // namespace
}  // namespace tarnwell
