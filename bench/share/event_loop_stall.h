#pragma once
// The longest time the event loop went without a turn while this lives: a timer that should fire
// every millisecond notes the gaps between its firings, the first counted from construction.

#include <QTimer>

#include <algorithm>
#include <chrono>

namespace tarnwell {

class EventLoopStall {
public:
    EventLoopStall() {
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] { note(); });
        timer_.start();
    }

    // Counts the gap up to now too, so work still blocking at the end is not missed.
    double longestSeconds() {
        note();
        return longest_;
    }

private:
    void note() {
        const auto now = std::chrono::steady_clock::now();
        longest_ = std::max(longest_, std::chrono::duration<double>(now - last_).count());
        last_ = now;
    }

    QTimer timer_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    double longest_ = 0;
};

}  // namespace tarnwell
